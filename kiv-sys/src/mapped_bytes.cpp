#include "kiv/sys/mapped_bytes.hpp"

#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kiv::sys {
namespace {

std::size_t whole_pages(std::size_t size) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (size > SIZE_MAX - page) throw std::bad_alloc();
  return (size + page - 1) / page * page;
}

// The bytes past those asked for are poisoned, so that AddressSanitizer still catches
// a read past the end, as it would in a block of the allocator; they are made
// readable again before the mapping moves or is handed back.
#if defined(__SANITIZE_ADDRESS__)
void poison_past(char* data, std::size_t size, std::size_t mapped) { ASAN_POISON_MEMORY_REGION(data + size, mapped - size); }
void unpoison_past(char* data, std::size_t size, std::size_t mapped) { ASAN_UNPOISON_MEMORY_REGION(data + size, mapped - size); }
#else
void poison_past(char*, std::size_t, std::size_t) {}
void unpoison_past(char*, std::size_t, std::size_t) {}
#endif

}  // namespace

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void MappedBytes::resize(std::size_t size, std::size_t kept) {
  if (size == 0) {
    reset();
    return;
  }
  const std::size_t mapped = whole_pages(size);
  if (data_ == nullptr || kept == 0) {
    // Nothing to keep: the old mapping goes first, so that the two are never held at once.
    reset();
    void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(at);
  } else if (mapped != mapped_) {
    unpoison_past(data_, size_, mapped_);
    void* at = ::mremap(data_, mapped_, mapped, MREMAP_MAYMOVE);
    if (at == MAP_FAILED) {
      poison_past(data_, size_, mapped_);
      throw std::bad_alloc();
    }
    data_ = static_cast<char*>(at);
  } else {
    unpoison_past(data_, size_, mapped_);
  }
  size_ = size;
  mapped_ = mapped;
  poison_past(data_, size_, mapped_);
}

void MappedBytes::reset() noexcept {
  if (data_ == nullptr) return;
  unpoison_past(data_, size_, mapped_);
  ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace kiv::sys
