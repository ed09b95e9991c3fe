// UTF-8 and Unicode helpers shared by every component: validation, code points,
// the White_Space property, trimming and the quoting used in debug texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::sys {

bool is_valid_utf8(std::string_view bytes);

// Checks text that arrives in pieces, as it arrives, so that no pass over the whole
// is left for its end; a character may be cut between two pieces.
class Utf8Check {
 public:
  void add(std::string_view piece);
  // Whether everything added so far, taken as one text, is valid UTF-8.
  bool valid() const { return !broken_ && held_size_ == 0; }

 private:
  char held_[4] = {};  // the start of a character cut at the end of the last piece
  std::size_t held_size_ = 0;
  bool broken_ = false;
};

// Length of the valid UTF-8 sequence that starts at text[pos], or 0 when none does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Decodes the code point starting at text[pos] and advances pos past it; a byte that
// starts no valid sequence gives U+FFFD and advances by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t code_point);

// Number of code points of valid UTF-8 text.
std::size_t count_code_points(std::string_view text);

// Byte length of the first `count` code points (the whole text when it has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t count);

// The first `count` code points of valid UTF-8 text (all of it when it has fewer).
std::string_view first_code_points(std::string_view text, std::size_t count);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t code_point);

// Valid UTF-8 text with White_Space code points removed from both ends.
std::string_view trim_white_space(std::string_view text);

// True when valid UTF-8 text is empty or White_Space only.
bool is_blank(std::string_view text);

// The lines of a text, split at each line feed: one carriage return right before a
// line feed belongs to the line end; the last line needs no line feed, and a line
// feed at the very end starts no further line.
std::vector<std::string_view> split_lines(std::string_view text);

// Calls f(line) for each line of split_lines(text) in order, without making the list.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    std::string_view line = text.substr(start, feed - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    start = feed + 1;
  }
}

// Bytes as text, each invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The text in double quotes, as debug texts show it: \" \\ \n \r \t \0 escaped,
// other characters that do not print on their own as \u{hex}; invalid bytes as \x{hex}.
std::string debug_quote(std::string_view text);

// The text with the escapes of debug_quote, but neither quoted nor with its double
// quotes escaped: for messages that set a text between marks of their own.
std::string debug_escape(std::string_view text);

// The text with its control characters (U+0000..U+001F, U+007F..U+009F) written as
// debug_quote writes them, without quotes; text without any comes back unchanged.
// For names put into one-line diagnostics.
std::string escape_controls(std::string_view text);

}  // namespace kiv::sys
