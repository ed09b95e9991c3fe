// Local sockets named by plain text: abstract-namespace Unix stream sockets,
// a listener handing out one blocking stream per client, and the peer's user id.
#pragma once

#include <cstddef>
#include <string_view>
#include <sys/types.h>

#include "kiv/sys/byte_stream.hpp"
#include "kiv/sys/fd.hpp"
#include "kiv/sys/io_error.hpp"

namespace kiv::sys {

// The longest name: the address holds a leading NUL and then the name's bytes.
inline constexpr std::size_t kMaxLocalSocketName = 107;

// Refuses (InvalidInput) a name that is empty, holds a NUL or is too long. The name
// is never cut or padded, so two names never meet at one address.
IoResult<void> check_local_socket_name(std::string_view name);

// A connected, blocking, bidirectional byte stream. Sends never raise SIGPIPE: a
// departed peer is a BrokenPipe error.
class LocalStream final : public ByteStream {
 public:
  explicit LocalStream(OwnedFd fd) : fd_(std::move(fd)) {}
  LocalStream(LocalStream&&) noexcept = default;
  LocalStream& operator=(LocalStream&&) noexcept = default;

  IoResult<std::size_t> read_some(char* buffer, std::size_t size) override;
  IoResult<std::size_t> write_some(std::string_view bytes) override;
  // Bytes go straight to the socket: there is nothing to flush.
  IoResult<void> flush() override { return {}; }

  // The effective user id of the process at the other end, as the kernel saw it.
  IoResult<uid_t> peer_uid() const;
  // True only when the peer is known to run as this process's effective user.
  bool peer_is_own_user() const;

  int fd() const { return fd_.get(); }

 private:
  OwnedFd fd_;
};

class LocalListener {
 public:
  // Binds and listens on the name; a name in use gives AddrInUse.
  static IoResult<LocalListener> bind(std::string_view name);

  LocalListener(LocalListener&&) noexcept = default;
  LocalListener& operator=(LocalListener&&) noexcept = default;

  // Waits for the next client; interrupted waits are repeated.
  IoResult<LocalStream> accept();

  int fd() const { return fd_.get(); }

 private:
  explicit LocalListener(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

// Connects to the listener of that name; fails at once when nobody listens.
IoResult<LocalStream> connect_local(std::string_view name);

}  // namespace kiv::sys
