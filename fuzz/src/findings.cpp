/*
 * Collects each broken invariant as one worded string in Findings, and holds the checks several
 * decoders share: what bytes an accepted JSON text may hold, what a reader's message may look like
 * and where an error's position may point. check_read_error runs the message and position checks
 * on one ReadError, both writing into the same Findings.
 */
#include "kiv/fuzz/findings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kiv/sys/text.hpp"

namespace kiv::fuzz {

void Findings::expect(bool holds, std::string_view what) {
  if (!holds) broken_.emplace_back(what);
}

void Findings::broke(std::string what) { broken_.push_back(std::move(what)); }

bool holds_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = sys::next_code_point(text, pos);
    // Compares decoded code points, not bytes: below 0x20 is C0, 0x7F is DEL and 0x80 to 0x9F is
    // C1.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

void check_accepted_json(Findings& findings, std::string_view text, std::string_view what) {
  // A NUL is told apart: a reader that takes it for the end of the text accepts
  // whatever follows it, UTF-8 or not.
  if (text.find('\0') != std::string_view::npos) {
    findings.broke(fmt::format("{}: accepted a JSON text holding a raw NUL", what));
    return;
  }
  findings.expect(sys::is_valid_utf8(text), fmt::format("{}: accepted a JSON text that is not UTF-8", what));
  const bool raw_control = std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
  });
  findings.expect(!raw_control, fmt::format("{}: accepted a JSON text holding a raw control byte", what));
}

void check_message(Findings& findings, std::string_view message, std::string_view what) {
  // Returns early, so the control and size checks only see text that decodes as UTF-8.
  if (!sys::is_valid_utf8(message)) {
    findings.broke(fmt::format("{}: message is not UTF-8: {}", what, sys::debug_quote(message)));
    return;
  }
  if (holds_control_character(message)) {
    findings.broke(fmt::format("{}: message holds a raw control character: {}", what, sys::debug_quote(message)));
  }
  if (message.size() > kMaxMessageBytes) {
    // Only the first 200 bytes are quoted, keeping the finding itself short.
    findings.broke(fmt::format("{}: message of {} bytes carries input whole: {}", what, message.size(),
                               sys::debug_quote(message.substr(0, 200))));
  }
}

void check_position(Findings& findings, std::string_view text, const std::optional<records::Position>& position,
                    std::string_view what) {
  if (!position) return;
  std::size_t line_start = 0;
  for (std::uint32_t line = 1; line < position->line; ++line) {
    const std::size_t feed = text.find('\n', line_start);
    if (feed == std::string_view::npos) {
      findings.broke(fmt::format("{}: error at line {}, past the text's last line {}", what, position->line, line));
      return;
    }
    line_start = feed + 1;
  }
  const std::size_t feed = text.find('\n', line_start);
  const std::size_t line_length = (feed == std::string_view::npos ? text.size() : feed) - line_start;
  // The end of the text is where a reader that ran out of it points; the TOML
  // reader names it past the last line feed, on the line that feed ends.
  const bool ends_text = feed != std::string_view::npos && feed + 1 == text.size();
  const std::size_t last_column = line_length + (ends_text ? 2 : 1);
  if (position->line == 0 || position->column > last_column) {
    findings.broke(fmt::format("{}: error at line {} column {}, outside that line of {} bytes", what, position->line,
                               position->column, line_length));
  }
}

void check_read_error(Findings& findings, std::string_view text, const records::ReadError& error,
                      std::string_view what) {
  check_message(findings, error.message, what);
  check_position(findings, text, error.position, what);
}

}  // namespace kiv::fuzz
