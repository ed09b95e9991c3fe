/*
 * Thin wrappers over descriptor calls: closing an owned descriptor, reads and writes that retry on
 * EINTR, and a pipe whose ends close on exec.
 */
#include "kiv/sys/fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kiv::sys {

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    // 0 means end of input and is returned, not retried.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return io_fail_errno();
  }
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno();
    }
    // A short write is no error: the rest goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return io_fail_errno();
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

}  // namespace kiv::sys
