/*
 * Builds envelopes and hellos stamped with this side's protocol version and checks a peer's hello.
 * It also turns record and handshake failures into InvalidData I/O errors that carry their text.
 */
#include "kiv/daemon/frame.hpp"

#include <fmt/format.h>

#include "kiv/records/codec.hpp"

namespace kiv::daemon {

Envelope Envelope::make(std::string kind, Json payload) {
  return Envelope{PROTOCOL_VERSION, std::move(kind), std::move(payload)};
}

Hello Hello::make(Role role) { return Hello{PROTOCOL_VERSION, role}; }

std::string HandshakeError::message() const {
  if (const auto* version = std::get_if<IncompatibleVersion>(this)) {
    return fmt::format("peer protocol version {} below minimum supported {}", version->peer, version->min_supported);
  }
  const auto& role = std::get<UnexpectedRole>(*this);
  return fmt::format("expected peer role {}, got {}", records::debug_name(role.expected), records::debug_name(role.got));
}

// The version is checked before the role, so a peer that is wrong in both is reported as
// incompatible. A peer below MIN_PROTOCOL_VERSION is refused even when its role matches.
std::expected<void, HandshakeError> check_hello(const Hello& hello, Role expected) {
  if (hello.protocol_version < MIN_PROTOCOL_VERSION) {
    return std::unexpected(HandshakeError(IncompatibleVersion{hello.protocol_version, MIN_PROTOCOL_VERSION}));
  }
  if (hello.role != expected) return std::unexpected(HandshakeError(UnexpectedRole{expected, hello.role}));
  return {};
}

sys::IoError frame_invalid_data(const records::ReadError& error) {
  return sys::IoError::custom(sys::IoErrorKind::InvalidData, error.to_string());
}

sys::IoError frame_invalid_data(const records::WriteError& error) {
  return sys::IoError::custom(sys::IoErrorKind::InvalidData, error.to_string());
}

sys::IoError handshake_invalid_data(const HandshakeError& error) {
  return sys::IoError::custom(sys::IoErrorKind::InvalidData, error.message());
}

}  // namespace kiv::daemon
