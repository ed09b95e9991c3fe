// What one fuzz input showed: the invariants it broke, each worded, and the checks
// that several decoders share (accepted JSON texts, reader messages, error positions).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/records/error.hpp"

namespace kiv::fuzz {

class Findings {
 public:
  // Notes `what` as broken unless `holds`.
  void expect(bool holds, std::string_view what);
  void broke(std::string what);

  bool clean() const { return broken_.empty(); }
  const std::vector<std::string>& broken() const { return broken_; }

 private:
  std::vector<std::string> broken_;
};

// A reader message is one short line: longer than this, it carries input whole.
inline constexpr std::size_t kMaxMessageBytes = 1024;

// A JSON text that a reader accepted is UTF-8 and holds no control byte other than
// what JSON allows between tokens (tab, line feed, carriage return): a raw NUL or
// other control byte can stand neither between tokens nor inside a string.
void check_accepted_json(Findings& findings, std::string_view text, std::string_view what);

// A reader message is UTF-8, holds no control character raw and is short.
void check_message(Findings& findings, std::string_view message, std::string_view what);

// The position of an error, when it has one, lies inside the text: its line is one of
// the text's lines and its column at most one past that line's last byte, or names
// the end of a text whose last byte is a line feed as the TOML reader does.
void check_position(Findings& findings, std::string_view text, const std::optional<records::Position>& position,
                    std::string_view what);

// check_message and check_position of one reader error.
void check_read_error(Findings& findings, std::string_view text, const records::ReadError& error,
                      std::string_view what);

// Whether the text holds a C0 or C1 control character, or DEL.
bool holds_control_character(std::string_view text);

}  // namespace kiv::fuzz
