/*
 * Connects processes through Linux abstract-namespace Unix stream sockets. Names are checked and
 * turned into an address that starts with a NUL byte, then bound and listened on by LocalListener
 * or connected to by connect_local. LocalStream wraps a connected descriptor with reads and writes
 * that retry on EINTR, and can ask which user the peer runs as. Every descriptor here is opened
 * close-on-exec.
 */
#include "kiv/sys/local_socket.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kiv::sys {
namespace {

struct AbstractAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The address of the exact length: a shorter or padded one would name another socket.
AbstractAddress abstract_address(std::string_view name) {
  AbstractAddress out;
  out.address.sun_family = AF_UNIX;
  out.address.sun_path[0] = '\0';
  // Both callers check the name first, which bounds its size by kMaxLocalSocketName; no NUL is
  // written after it, since its length alone ends the name.
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  // For the name "kiv": the offset of sun_path, plus 1 for the leading NUL, plus 3.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

IoResult<OwnedFd> stream_socket() {
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return io_fail_errno();
  return fd;
}

}  // namespace

IoResult<void> check_local_socket_name(std::string_view name) {
  if (name.empty()) return io_fail(IoError::custom(IoErrorKind::InvalidInput, "local socket name is empty"));
  if (name.find('\0') != std::string_view::npos) {
    return io_fail(IoError::custom(IoErrorKind::InvalidInput, "local socket name holds a NUL byte"));
  }
  if (name.size() > kMaxLocalSocketName) {
    return io_fail(IoError::custom(IoErrorKind::InvalidInput,
                                   "local socket name longer than " + std::to_string(kMaxLocalSocketName) + " bytes"));
  }
  return {};
}

IoResult<std::size_t> LocalStream::read_some(char* buffer, std::size_t size) {
  return sys::read_some(fd_.get(), buffer, size);
}

IoResult<std::size_t> LocalStream::write_some(std::string_view bytes) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; a partial count
    // goes back to the caller to carry on.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return io_fail_errno();
  }
}

IoResult<uid_t> LocalStream::peer_uid() const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // SO_PEERCRED gives the credentials the peer had when the connection was made.
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return io_fail_errno();
  return credentials.uid;
}

bool LocalStream::peer_is_own_user() const {
  const auto uid = peer_uid();
  // A failed lookup counts as another user.
  return uid && *uid == ::geteuid();
}

IoResult<LocalListener> LocalListener::bind(std::string_view name) {
  if (auto ok = check_local_socket_name(name); !ok) return io_fail(ok.error());
  auto fd = stream_socket();
  if (!fd) return io_fail(fd.error());
  const AbstractAddress at = abstract_address(name);
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&at.address), at.length) != 0) return io_fail_errno();
  // An abstract name creates no file, so nothing is left to remove once the socket closes.
  if (::listen(fd->get(), SOMAXCONN) != 0) return io_fail_errno();
  return LocalListener(std::move(*fd));
}

IoResult<LocalStream> LocalListener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return LocalStream(OwnedFd(fd));
    if (errno != EINTR) return io_fail_errno();
  }
}

IoResult<LocalStream> connect_local(std::string_view name) {
  if (auto ok = check_local_socket_name(name); !ok) return io_fail(ok.error());
  auto fd = stream_socket();
  if (!fd) return io_fail(fd.error());
  const AbstractAddress at = abstract_address(name);
  for (;;) {
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&at.address), at.length) == 0) {
      return LocalStream(std::move(*fd));
    }
    // An interrupted connect goes on in the background; waiting for it is a retry
    // that reports EISCONN once it has completed.
    if (errno == EINTR) continue;
    if (errno == EISCONN) return LocalStream(std::move(*fd));
    return io_fail_errno();
  }
}

}  // namespace kiv::sys
