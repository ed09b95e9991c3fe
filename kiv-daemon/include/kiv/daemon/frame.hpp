// The wire envelope, the peer's hello with its role, the handshake test and the
// conversions of JSON and handshake failures into input/output errors.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "kiv/records/error.hpp"
#include "kiv/records/instantiate.hpp"
#include "kiv/records/json.hpp"
#include "kiv/records/schema.hpp"
#include "kiv/sys/io_error.hpp"

namespace kiv::daemon {

using records::Json;

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
inline constexpr std::uint32_t MIN_PROTOCOL_VERSION = 1;

// One message on the wire: its kind and its record as a generic JSON value.
struct Envelope {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  Json payload;

  // The envelope of this side's protocol version.
  static Envelope make(std::string kind, Json payload);
  bool operator==(const Envelope&) const = default;
};

enum class Role : std::uint8_t { Broker, Brain };

struct Hello {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;

  static Hello make(Role role);
  bool operator==(const Hello&) const = default;
};

struct IncompatibleVersion {
  std::uint32_t peer = 0;
  std::uint32_t min_supported = MIN_PROTOCOL_VERSION;
  bool operator==(const IncompatibleVersion&) const = default;
};

struct UnexpectedRole {
  Role expected = Role::Brain;
  Role got = Role::Brain;
  bool operator==(const UnexpectedRole&) const = default;
};

// Why a hello was refused.
struct HandshakeError : std::variant<IncompatibleVersion, UnexpectedRole> {
  using std::variant<IncompatibleVersion, UnexpectedRole>::variant;
  std::string message() const;
};

// The version is tested before the role, so a hello wrong in both reports the version.
std::expected<void, HandshakeError> check_hello(const Hello& hello, Role expected);

// The one way a JSON failure on the wire becomes an error: invalid data with its message.
sys::IoError frame_invalid_data(const records::ReadError& error);
sys::IoError frame_invalid_data(const records::WriteError& error);

sys::IoError handshake_invalid_data(const HandshakeError& error);

}  // namespace kiv::daemon

namespace kiv::records {

template <>
struct RecordSchema<daemon::Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::make_tuple(required("protocol_version", &daemon::Envelope::protocol_version),
                                                 required("kind", &daemon::Envelope::kind),
                                                 defaulted("payload", &daemon::Envelope::payload));
};

template <>
struct EnumSchema<daemon::Role> {
  static constexpr std::array<std::string_view, 2> spellings{"broker", "brain"};
  static constexpr std::array<std::string_view, 2> debug_names{"Broker", "Brain"};
  static constexpr std::string_view expecting = "enum Role";
};

template <>
struct RecordSchema<daemon::Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields =
      std::make_tuple(required("protocol_version", &daemon::Hello::protocol_version),
                      required("role", &daemon::Hello::role));
};

// Compiled once, in this component's records_instances.cpp.
KIV_EXTERN_JSON_RECORD(daemon::Envelope);
KIV_EXTERN_JSON_RECORD(daemon::Hello);

}  // namespace kiv::records
