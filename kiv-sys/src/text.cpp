/*
 * Checks, decodes, measures, trims and escapes UTF-8 text. valid_sequence_length is the strict
 * validator: it rejects overlong forms, surrogates and values above U+10FFFF. The decoder, the
 * lossy converter and the escaper all step through text with it, and each treats a byte it rejects
 * as a single unit. Utf8Check validates a stream fed in arbitrary pieces by holding back a
 * character cut at a piece's end until its remaining bytes arrive.
 */
#include "kiv/sys/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kiv::sys {
namespace {

// Returns the byte count of the well-formed character at pos, or 0 if it is malformed or cut short
// by the end of text; pos must lie inside text. Example: E2 82 AC gives 3, while E0 80 80 gives 0
// because an E0 lead needs a second byte of at least A0.
std::size_t valid_sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  const std::size_t left = text.size() - pos;
  if (lead < 0x80) return 1;
  const auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && cont(pos + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !cont(pos + 1) || !cont(pos + 2)) return 0;
    const unsigned char second = byte(pos + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3)) return 0;
    const unsigned char second = byte(pos + 1);
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

struct Range {
  char32_t first;
  char32_t last;
};

// Code points that a debug text shows escaped: controls, format characters,
// separators, combining marks, private use and noncharacters.
constexpr std::array kEscapedRanges{
    Range{0x0000, 0x001F}, Range{0x007F, 0x009F}, Range{0x00AD, 0x00AD}, Range{0x0300, 0x036F},
    Range{0x0483, 0x0489}, Range{0x0591, 0x05BD}, Range{0x0600, 0x0605}, Range{0x0610, 0x061A},
    Range{0x061C, 0x061C}, Range{0x064B, 0x065F}, Range{0x0670, 0x0670}, Range{0x06DD, 0x06DD},
    Range{0x070F, 0x070F}, Range{0x180E, 0x180E}, Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF},
    Range{0x200B, 0x200F}, Range{0x2028, 0x202E}, Range{0x2060, 0x206F}, Range{0x20D0, 0x20FF},
    Range{0xE000, 0xF8FF}, Range{0xFDD0, 0xFDEF}, Range{0xFE00, 0xFE0F}, Range{0xFE20, 0xFE2F},
    Range{0xFEFF, 0xFEFF}, Range{0xFFF9, 0xFFFB}, Range{0xFFFE, 0xFFFF}, Range{0xE0000, 0xE01EF},
    Range{0xF0000, 0x10FFFF},
};

// Relies on kEscapedRanges being sorted and disjoint: the scan stops at the first range that
// starts above cp. Example: 0x0400 passes 0x0300–0x036F, then is below 0x0483 and returns false.
bool shows_escaped(char32_t cp) {
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // noncharacters of every plane
  for (const Range& r : kEscapedRanges) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

// Length of the character that starts with `lead`, as the lead byte announces it.
std::size_t announced_length(unsigned char lead) {
  // Only the lead byte's high bits count; whether the bytes after it are valid is left to
  // is_valid_utf8.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Writes value in lowercase hex without leading zeros but with at least one digit: digits are
// gathered lowest first, then pushed in reverse, and eight slots hold any 32-bit value. Example:
// 0x2028 gives 2028, and 0 gives 0.
void append_hex(std::string& out, std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  char buffer[8];
  int n = 0;
  do {
    buffer[n++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(buffer[--n]);
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) { return valid_sequence_length(text, pos); }

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII are the common case: eight bytes at a time while they last, then
    // byte by byte, without the full check.
    if (bytes.size() - pos >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + pos, 8);
      // A zero result means none of the eight bytes has its high bit set, so all of them are
      // ASCII.
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t len = valid_sequence_length(bytes, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

// Once broken_ is set every later piece is ignored, so one bad byte marks the whole stream. At
// most three bytes are ever held, and they are checked together once the length their lead
// announces is reached.
void Utf8Check::add(std::string_view piece) {
  if (broken_) return;
  if (held_size_ > 0) {
    // Whatever follows belongs to the held character, even a byte that breaks it.
    const std::size_t length = announced_length(static_cast<unsigned char>(held_[0]));
    while (held_size_ < length && !piece.empty()) {
      held_[held_size_++] = piece.front();
      piece.remove_prefix(1);
    }
    // Still short: this whole piece went into the held character, which waits for the next call.
    if (held_size_ < length) return;
    if (!is_valid_utf8(std::string_view(held_, length))) {
      broken_ = true;
      return;
    }
    held_size_ = 0;
  }
  // A character whose lead byte is among the last three may go on in the next piece;
  // it is held back whole, so that every piece checked ends at a character boundary.
  std::size_t whole = piece.size();
  // Example: a piece ending in E2 82 sees 82 as a continuation at back 1, then lead E2 at back 2
  // announcing 3, so whole drops by 2 and both bytes are held. An ASCII last byte, or a lead whose
  // length already fits, leaves whole unchanged.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, piece.size()); ++back) {
    const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    if (announced_length(byte) > back) whole = piece.size() - back;
    break;
  }
  if (!is_valid_utf8(piece.substr(0, whole))) {
    broken_ = true;
    return;
  }
  // held_ keeps the cut character's bytes so that the next call completes it before checking
  // anything else.
  held_size_ = piece.size() - whole;
  std::memcpy(held_, piece.data() + whole, held_size_);
}

// Decodes the character at pos and moves pos past it; pos must be below text.size(). Example: C3
// A9 gives (0x03 << 6) | 0x29 = 0xE9, and pos moves by 2.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  const char32_t lead = byte(pos);
  if (lead < 0x80) {
    pos += 1;
    return lead;
  }
  // A broken sequence counts as one U+FFFD of one byte, so no caller reads past the end.
  const std::size_t len = valid_sequence_length(text, pos);
  if (len == 0) {
    pos += 1;
    return 0xFFFD;
  }
  char32_t cp = len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (byte(pos + i) & 0x3F);
  pos += len;
  return cp;
}

// The byte count follows from the size of cp alone. Example: 0xFFFD is below 0x10000, giving
// E0|0xF = EF, 80|0x3F = BF and 80|0x3D = BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Counts every byte that is not a continuation byte, which on valid UTF-8 is the character count;
// on malformed input it can differ from the steps next_code_point takes, for instance a cut E2 82
// counts 1 but decodes as two U+FFFD.
std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Steps through at most count characters with next_code_point, so a malformed byte counts as one,
// and stops early at the end of text. Example: héllo with count 2 gives 3 bytes.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; seen < count && pos < text.size(); ++seen) next_code_point(text, pos);
  return pos;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  return text.substr(0, prefix_bytes(text, count));
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// First skips leading white space, then scans the rest once while end keeps the position just past
// the last character that is not white space, so trailing white space is cut without stepping
// backward through UTF-8. Example: " a b " gives begin 1 and end 4, hence "a b"; all white space
// gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (!is_white_space(cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  // Stops at the first character that is not white space, so a long line costs little.
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_white_space(next_code_point(text, pos))) return false;
  }
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

// Each byte that does not start a valid character becomes one U+FFFD, and scanning resumes at the
// very next byte, so a cut E2 82 yields two replacement characters.
std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t len = valid_sequence_length(bytes, pos);
    if (len == 0) {
      append_utf8(out, 0xFFFD);
      ++pos;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

namespace {

enum class Escapes { Debug, DebugUnquoted, ControlsOnly };

// The escapes of debug texts (DebugUnquoted leaves double quotes as they are); with
// ControlsOnly just control characters change, so that text without them comes out
// byte for byte.
void append_escaped(std::string& out, std::string_view text, Escapes escapes) {
  const bool debug = escapes != Escapes::ControlsOnly;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t len = valid_sequence_length(text, pos);
    if (len == 0) {
      if (debug) {
        out += "\\x{";
        append_hex(out, static_cast<unsigned char>(text[pos]));
        out.push_back('}');
      } else {
        out.push_back(text[pos]);
      }
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    // The short escapes for newline, carriage return, tab and NUL apply in every mode; quotes gain
    // a backslash only in Debug and backslashes only in the two debug modes.
    switch (cp) {
      case '"':
        out += escapes == Escapes::Debug ? "\\\"" : "\"";
        continue;
      case '\\':
        out += debug ? "\\\\" : "\\";
        continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (debug ? shows_escaped(cp) : control) {
      out += "\\u{";
      append_hex(out, static_cast<std::uint32_t>(cp));
      out.push_back('}');
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  // Reserves the input length plus the two quotes; escapes can only make the result longer.
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_escaped(out, text, Escapes::Debug);
  out.push_back('"');
  return out;
}

std::string debug_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, Escapes::DebugUnquoted);
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, Escapes::ControlsOnly);
  return out;
}

}  // namespace kiv::sys
