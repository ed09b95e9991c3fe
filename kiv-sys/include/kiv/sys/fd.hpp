// Owned file descriptors (move-only, always close-on-exec) and whole-buffer I/O on them.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "kiv/sys/io_error.hpp"

namespace kiv::sys {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// One read, repeated when interrupted; 0 means end of stream.
IoResult<std::size_t> read_some(int fd, char* buffer, std::size_t size);

// Writes every byte, repeating interrupted and partial writes.
IoResult<void> write_all(int fd, std::string_view bytes);

struct Pipe {
  OwnedFd read_end;
  OwnedFd write_end;
};

// A pipe whose both ends are close-on-exec.
IoResult<Pipe> make_pipe();

}  // namespace kiv::sys
