/*
 * Thin wrappers over the sys layer for the daemon's local socket, plus the hello handshake.
 * send_hello writes one "hello" envelope for a role. read_hello reads one frame and accepts it
 * only if it is a hello that parses and passes check_hello against the expected role.
 */
#include "kiv/daemon/transport.hpp"

#include <fmt/format.h>

#include "kiv/daemon/codec.hpp"

namespace kiv::daemon {

sys::IoResult<sys::LocalListener> listen(std::string_view endpoint) { return sys::LocalListener::bind(endpoint); }

sys::IoResult<sys::LocalStream> connect_stream(std::string_view endpoint) { return sys::connect_local(endpoint); }

sys::IoResult<void> send_hello(sys::ByteWriter& stream, Role role) {
  return write_frame(stream, Envelope::make("hello", records::to_json_value(Hello::make(role))));
}

// Read errors pass through unchanged. A first frame of any other kind fails as InvalidData. A
// payload that won't parse is wrapped by frame_invalid_data, and one that check_hello rejects is
// wrapped by handshake_invalid_data.
sys::IoResult<Hello> read_hello(sys::ByteReader& stream, Role expected) {
  auto envelope = read_frame(stream);
  if (!envelope) return sys::io_fail(std::move(envelope.error()));
  if (envelope->kind != "hello") {
    return sys::io_fail(sys::IoError::custom(sys::IoErrorKind::InvalidData,
                                             fmt::format("expected hello frame, got kind {}", envelope->kind)));
  }
  auto hello = records::read_json_value<Hello>(envelope->payload);
  if (!hello) return sys::io_fail(frame_invalid_data(hello.error()));
  if (auto ok = check_hello(*hello, expected); !ok) return sys::io_fail(handshake_invalid_data(ok.error()));
  return *hello;
}

}  // namespace kiv::daemon
