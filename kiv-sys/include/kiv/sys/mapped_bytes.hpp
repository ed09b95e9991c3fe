// Large buffers in mappings of their own, handed back to the system when dropped.
#pragma once

#include <cstddef>
#include <utility>

namespace kiv::sys {

// Bytes mapped straight from the system rather than taken from the allocator: what
// the allocator is handed back it keeps resident for later blocks, in an arena of
// the thread that freed it, so a buffer as large as a frame, grown and freed by
// many connections' threads, would stay resident once for each of them. A mapping
// is gone once dropped, and grows without copying. Pages never written take no memory.
class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  MappedBytes(MappedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        mapped_(std::exchange(other.mapped_, 0)) {}
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  ~MappedBytes() { reset(); }

  // Room for `size` bytes, of which the first `kept` (at most the bytes held) stay
  // as they were, though they may move; nothing else is copied or touched. Throws
  // std::bad_alloc when the system has no room, as new does; the bytes held stay then.
  void resize(std::size_t size, std::size_t kept);
  // Hands the mapping back.
  void reset() noexcept;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;    // asked for; under AddressSanitizer the rest of the mapping is poisoned
  std::size_t mapped_ = 0;  // whole pages
};

}  // namespace kiv::sys
