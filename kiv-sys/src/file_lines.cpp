/*
 * Reads a file line by line into one buffer and hands out views into it, not strings. Each thread
 * keeps one block, borrowed by the first reader open on it; a reader opened meanwhile gets its
 * own, and a line longer than the buffer moves to a bigger one the reader owns. next() searches
 * for feeds from scanned_ on; when the bytes run out without one, it moves the unfinished line to
 * the front and reads more. A returned view therefore holds only until the next call.
 */
#include "kiv/sys/file_lines.hpp"

#include <cstring>
#include <new>
#include <utility>

#include "kiv/sys/file.hpp"

namespace kiv::sys {
namespace {

struct KeptBlock {
  std::unique_ptr<char[]> bytes;
  bool lent = false;
};

KeptBlock& kept_block() {
  thread_local KeptBlock block;
  return block;
}

}  // namespace

IoResult<FileLines> FileLines::open(const std::filesystem::path& path) {
  auto opened = open_for_reading(path);
  if (!opened) return io_fail(std::move(opened.error()));
  FileLines lines(std::move(opened->fd));
  lines.file_size_ = opened->size;
  KeptBlock& block = kept_block();
  if (!block.lent) {
    if (!block.bytes) block.bytes.reset(new char[kBlock + kPadding]);
    block.lent = true;
    lines.lent_ = true;
    lines.buffer_ = block.bytes.get();
  } else {
    // Another file's lines are being read on this thread: this one has a block of its own.
    lines.own_.reset(new char[kBlock + kPadding]);
    lines.buffer_ = lines.own_.get();
  }
  lines.capacity_ = kBlock;
  return lines;
}

FileLines::FileLines(OwnedFd fd) : fd_(std::move(fd)) {}

// lent_ moves as well, so only the new object hands the block back when destroyed.
FileLines::FileLines(FileLines&& other) noexcept
    : fd_(std::move(other.fd_)),
      buffer_(std::exchange(other.buffer_, nullptr)),
      capacity_(other.capacity_),
      lent_(std::exchange(other.lent_, false)),
      own_(std::move(other.own_)),
      begin_(other.begin_),
      end_(other.end_),
      scanned_(other.scanned_),
      at_end_(other.at_end_),
      file_size_(other.file_size_),
      read_so_far_(other.read_so_far_) {}

FileLines::~FileLines() {
  if (lent_) kept_block().lent = false;
}

IoResult<void> FileLines::make_room(std::size_t wanted) {
  const std::size_t held = end_ - begin_;
  if (wanted > capacity_) {
    // Doubling, but never past what the rest of a regular file can hold.
    std::size_t grown = std::max(wanted, 2 * capacity_);
    // For a regular file the growth stops at the unread rest plus one byte: capacity 100, held
    // 100, a 150-byte file with 120 read gives max(101, min(200, 131)) = 131.
    if (file_size_ && *file_size_ > read_so_far_) grown = std::max(wanted, std::min(grown, held + (*file_size_ - read_so_far_) + 1));
    std::unique_ptr<char[]> bigger(new char[grown + kPadding]);
    std::memcpy(bigger.get(), buffer_ + begin_, held);
    own_ = std::move(bigger);
    buffer_ = own_.get();
    capacity_ = grown;
  } else if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, held);
  }
  // All offsets stay relative to the line's start, which is now at 0.
  scanned_ -= begin_;
  begin_ = 0;
  end_ = held;
  return {};
}

IoResult<std::optional<std::string_view>> FileLines::next() {
  for (;;) {
    if (const void* feed = std::memchr(buffer_ + scanned_, '\n', end_ - scanned_)) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer_);
      std::string_view line(buffer_ + begin_, at - begin_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      begin_ = scanned_ = at + 1;
      return line;
    }
    scanned_ = end_;
    if (at_end_) {
      // No bytes after the last feed: a feed at the very end starts no further line.
      if (begin_ == end_) return std::optional<std::string_view>();
      const std::string_view last(buffer_ + begin_, end_ - begin_);
      begin_ = scanned_ = end_;
      return last;
    }
    // The line goes on past the bytes read: it moves to the front, with room for more.
    const std::size_t held = end_ - begin_;
    // A buffer filled by one line asks for one byte more, which forces growth; otherwise the line
    // only moves to the front.
    if (auto room = make_room(held == capacity_ ? held + 1 : held); !room) return io_fail(std::move(room.error()));
    auto n = read_some(fd_.get(), buffer_ + end_, capacity_ - end_);
    if (!n) return io_fail(std::move(n.error()));
    if (*n == 0) at_end_ = true;
    end_ += *n;
    read_so_far_ += *n;
  }
}

}  // namespace kiv::sys
