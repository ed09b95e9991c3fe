// Errors of the record readers and writers, and the one builder of each message frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::records {

// A place in a text, both counted from 1.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  bool operator==(const Position&) const = default;
};

struct ReadError {
  std::string message;
  std::optional<Position> position;  // only when the value was read from a text

  // The message, followed by " at line L column C" when there is a position.
  std::string to_string() const;
  std::string debug() const;
  bool operator==(const ReadError&) const = default;
};

struct WriteError {
  std::string message;
  std::string to_string() const { return message; }
  std::string debug() const;
  bool operator==(const WriteError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
template <class T>
using WriteResult = std::expected<T, WriteError>;

// The message frames shared by every reader.
namespace msg {
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"; the
// value found is cut and escaped as found strings are.
std::string unknown_variant(std::string_view value, std::span<const std::string_view> spellings);
// The same without the value found: "unknown variant, expected ...".
std::string unknown_variant(std::span<const std::string_view> spellings);
// A found string as messages show it: its first 64 code points, then U+2026 when it is
// longer, with the escapes of debug texts; `quoted` sets it in double quotes.
std::string found_string(std::string_view value, bool quoted);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "struct Name with N elements", or "element" when N is 1.
std::string struct_with_elements(std::string_view name, std::size_t count);
// The expected part of an overlong positional array.
inline constexpr std::string_view kFewerElements = "fewer elements in array";
inline constexpr std::string_view kSingleKeyMap = "map with a single key";
}  // namespace msg

}  // namespace kiv::records
