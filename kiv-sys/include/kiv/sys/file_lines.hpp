// A file's lines, read once from start to end in blocks through a buffer the thread
// keeps, so that a long file costs neither a copy of itself nor fresh memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "kiv/sys/fd.hpp"
#include "kiv/sys/io_error.hpp"

namespace kiv::sys {

class FileLines {
 public:
  // Bytes that may be read past the end of every line handed out, whatever they hold.
  static constexpr std::size_t kPadding = 64;
  // The buffer each thread keeps, small enough to stay in the cache while its lines
  // are read; a line longer than it gets a buffer of its own while it is read.
  static constexpr std::size_t kBlock = std::size_t{256} << 10;

  // Opened by open_for_reading: only a regular file is read.
  static IoResult<FileLines> open(const std::filesystem::path& path);
  FileLines(FileLines&& other) noexcept;
  FileLines& operator=(FileLines&&) = delete;
  ~FileLines();

  // The next line, cut as split_lines cuts a text (at each line feed, a carriage
  // return right before it going with it; no line after a final line feed); none
  // once the file has ended. It stays valid until the next call.
  IoResult<std::optional<std::string_view>> next();

  // The file's size when it was opened.
  std::optional<std::size_t> file_size() const { return file_size_; }

 private:
  explicit FileLines(OwnedFd fd);
  // Room for at least `wanted` bytes of line at the front of the buffer.
  IoResult<void> make_room(std::size_t wanted);

  OwnedFd fd_;
  char* buffer_ = nullptr;       // kBlock (or own_capacity_) bytes and kPadding more
  std::size_t capacity_ = 0;
  bool lent_ = false;            // buffer_ is the thread's kept block
  std::unique_ptr<char[]> own_;  // a longer line's buffer
  std::size_t begin_ = 0;        // the unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;      // no line feed in [begin_, scanned_)
  bool at_end_ = false;
  std::optional<std::size_t> file_size_;  // at opening: bounds a long line's buffer
  std::size_t read_so_far_ = 0;
};

}  // namespace kiv::sys
