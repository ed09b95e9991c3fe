/*
 * Builds the readable text of read and write errors. A read error appends its line and column when
 * it has a position, and the debug forms wrap the text, quoted, in "Error(...)". The msg helpers
 * compose fixed phrasings for wrong types, values, lengths, variants and fields, and cut any
 * quoted input to 64 code points. detail::found_scalar_text names a found value by its kind,
 * spelling out numbers, and strings unless they are withheld.
 */
#include "kiv/records/error.hpp"

#include <charconv>
#include <cmath>

#include "kiv/records/codec.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::records {

std::string ReadError::to_string() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

std::string ReadError::debug() const { return "Error(" + sys::debug_quote(to_string()) + ")"; }

std::string WriteError::debug() const { return "Error(" + sys::debug_quote(message) + ")"; }

namespace msg {

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

namespace {

// Found strings in messages are kept short: a message must never carry a whole input line.
constexpr std::size_t kQuotedCodePoints = 64;

std::string expected_spellings(std::span<const std::string_view> spellings) {
  std::string out = "expected ";
  const auto ticked = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  // One spelling gives "expected `a`", two give "expected `a` or `b`", and three or more give
  // "expected one of `a`, `b`, `c`". An empty span falls to the last branch and leaves "expected
  // one of ".
  if (spellings.size() == 1) {
    out += ticked(spellings[0]);
  } else if (spellings.size() == 2) {
    out += ticked(spellings[0]) + " or " + ticked(spellings[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      if (i > 0) out += ", ";
      out += ticked(spellings[i]);
    }
  }
  return out;
}

}  // namespace

std::string found_string(std::string_view value, bool quoted) {
  std::string cut(sys::first_code_points(value, kQuotedCodePoints));
  // A cut shorter than the input means code points were dropped, so an ellipsis marks the gap. A
  // quoted result adds quotes, and an unquoted one only escapes.
  if (cut.size() < value.size()) cut += "\u2026";
  return quoted ? sys::debug_quote(cut) : sys::debug_escape(cut);
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> spellings) {
  return "unknown variant `" + found_string(value, false) + "`, " + expected_spellings(spellings);
}

// The form used when the found value is not shown, only the spellings accepted.
std::string unknown_variant(std::span<const std::string_view> spellings) {
  return "unknown variant, " + expected_spellings(spellings);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string struct_with_elements(std::string_view name, std::size_t count) {
  // A count of 1 gives "struct P with 1 element", and any other count gives "elements".
  return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace msg

namespace detail {

std::string integer_text(std::int64_t value) { return std::to_string(value); }
std::string unsigned_text(std::uint64_t value) { return std::to_string(value); }

namespace {

// Shortest text that reads back as the same number, with ".0" on integral values.
std::string float_text(double value) {
  // NaN and the infinities get fixed words, since they have no digits for the ".0" check below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // to_chars gives "3" for 3.0, which becomes "3.0". "1e+20" already has an exponent and stays as
  // it is.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string found_scalar_text(ValueKind kind, bool boolean, std::int64_t i, std::uint64_t u, double f,
                              std::string_view s, FoundStrings found) {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case ValueKind::Int: return "integer `" + std::to_string(i) + "`";
    case ValueKind::UInt: return "integer `" + std::to_string(u) + "`";
    case ValueKind::Float: return "floating point `" + float_text(f) + "`";
    // A withheld string is named only by its kind, so no input text reaches the message.
    case ValueKind::String: return found == FoundStrings::Withheld ? "string" : "string " + msg::found_string(s, true);
    case ValueKind::Array: return "sequence";
    case ValueKind::Object: return "map";
    case ValueKind::DateTime: return "datetime";
    case ValueKind::Truncated: return "end of input";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "value";
}

}  // namespace detail

}  // namespace kiv::records

#include "kiv/records/debug.hpp"

namespace kiv::records::detail {

std::string double_debug(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // NaN and infinities are not special-cased here; the 'n' in the set keeps to_chars' "nan" and
  // "inf" from gaining ".0".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace kiv::records::detail
