// One pass over TOML text that follows just enough of its syntax to tell how deep
// each table, array and value lies, so that text too deep for the parser (which
// recurses over what it built) never reaches it.
#include <map>
#include <memory>
#include <string>

#include "kiv/records/toml.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::records {
namespace {

// The tables that headers have named so far. A key that `[[...]]` made an array of
// tables adds two levels to a header that passes through it (the array and its
// latest element); its children are those of that latest element.
struct HeaderNode {
  bool array_of_tables = false;
  std::map<std::string, std::unique_ptr<HeaderNode>, std::less<>> children;
};

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The characters that end a scalar: what may follow a value, and what starts
// another. Blanks do not end one, so "1979-05-27 07:32:00Z" stays one scalar.
bool ends_scalar(char c) {
  switch (c) {
    case '\n': case '\r': case '#': case ',': case ']': case '}': case '[': case '{': case '"': case '\'':
      return true;
    default:
      return false;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Depths are counted as nesting_exceeds counts them on the parsed table: the root
// table is level 1 and every value one level below its table or array. Each step
// returns false when the scan ends early: with `too_deep_` set at the first place
// past the limit, or without it where the text breaks TOML's syntax, which the
// parser then reports (it stops there too, having built only what was scanned).
// Leniency elsewhere only matters for text the parser refuses anyway.
// The recursion over arrays and inline tables ends at the limit.
class NestingScan {
 public:
  NestingScan(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  std::optional<Position> run() {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;  // the parser skips a byte order mark uncounted
    std::size_t table_depth = 1;
    for (;;) {
      skip_spaces();
      if (at_end()) return std::nullopt;
      const char c = peek();
      bool more = true;
      if (c == '\n' || c == '\r') {
        advance();
      } else if (c == '#') {
        skip_comment();
      } else if (c == '[') {
        more = header(table_depth) && line_end();
      } else if (is_bare_key_char(c) || c == '"' || c == '\'') {
        more = key_value(table_depth) && line_end();
      } else {
        more = false;
      }
      if (!more) return too_deep_;
    }
  }

 private:
  bool at_end() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }
  bool peek_is(char c) const { return !at_end() && peek() == c; }
  Position here() const { return Position{line_, column_}; }

  // Columns count code points, as the parser's do: a UTF-8 continuation byte adds none.
  void advance() {
    const auto c = static_cast<unsigned char>(text_[at_++]);
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column_;
    }
  }

  bool skip_spaces() {
    const std::size_t from = at_;
    while (!at_end() && (peek() == ' ' || peek() == '\t')) advance();
    return at_ != from;
  }

  void skip_comment() {
    while (!at_end() && peek() != '\n') advance();
  }

  // Inside arrays (and, leniently, inline tables): blanks, line ends and comments.
  void skip_blanks() {
    for (;;) {
      skip_spaces();
      if (at_end()) return;
      if (peek() == '\n' || peek() == '\r') {
        advance();
      } else if (peek() == '#') {
        skip_comment();
      } else {
        return;
      }
    }
  }

  bool too_deep(Position at) {
    too_deep_ = at;
    return false;
  }

  // After a header or a key-value pair only a comment may share the line.
  bool line_end() {
    skip_spaces();
    return at_end() || peek() == '\n' || peek() == '\r' || peek() == '#';
  }

  // `[a.b]` or `[[a.b]]`; table_depth becomes the depth of the table it opens.
  bool header(std::size_t& table_depth) {
    advance();
    const bool spaced = skip_spaces();
    bool array = false;
    if (peek_is('[')) {
      if (spaced) return false;
      array = true;
      advance();
      skip_spaces();
    }
    HeaderNode* node = &headers_;
    std::size_t depth = 1;
    std::string name;
    for (;;) {
      const Position at = here();
      name.clear();
      if (!simple_key(&name)) return false;
      skip_spaces();
      const bool last = !peek_is('.');
      auto& slot = node->children[name];
      const bool seen = slot != nullptr;
      if (!seen) slot = std::make_unique<HeaderNode>();
      HeaderNode* child = slot.get();
      if (last && array) {
        if (seen && child->array_of_tables) child->children.clear();  // a new element begins
        child->array_of_tables = true;
      }
      depth += child->array_of_tables ? 2 : 1;
      if (depth > limit_) return too_deep(at);
      node = child;
      if (last) break;
      advance();
      skip_spaces();
    }
    if (!peek_is(']')) return false;
    advance();
    if (array) {
      if (!peek_is(']')) return false;
      advance();
    }
    table_depth = depth;
    return true;
  }

  // `a.b.c = value` in a table at table_depth: each key adds a level, the last one
  // naming the value itself.
  bool key_value(std::size_t table_depth) {
    std::size_t depth = table_depth;
    for (;;) {
      const Position at = here();
      if (!simple_key(nullptr)) return false;
      if (++depth > limit_) return too_deep(at);
      skip_spaces();
      if (!peek_is('.')) break;
      advance();
      skip_spaces();
    }
    if (!peek_is('=')) return false;
    advance();
    skip_spaces();
    return value(depth);
  }

  // A bare or quoted key; `name` receives it decoded (header keys are compared).
  bool simple_key(std::string* name) {
    if (at_end()) return false;
    if (peek() == '"' || peek() == '\'') return string(name, true);
    if (!is_bare_key_char(peek())) return false;
    while (!at_end() && is_bare_key_char(peek())) {
      if (name != nullptr) name->push_back(peek());
      advance();
    }
    return true;
  }

  // A value at `depth`, which the caller has checked.
  bool value(std::size_t depth) {
    if (at_end()) return false;
    switch (peek()) {
      case '"':
      case '\'': return string(nullptr, false);
      case '[': return array(depth);
      case '{': return inline_table(depth);
      default: break;
    }
    if (ends_scalar(peek())) return false;
    while (!at_end() && !ends_scalar(peek())) advance();
    return true;
  }

  bool array(std::size_t depth) {
    return items(']', [&] { return depth + 1 > limit_ ? too_deep(here()) : value(depth + 1); });
  }

  bool inline_table(std::size_t depth) {
    return items('}', [&] { return key_value(depth); });
  }

  // The elements of an array or the pairs of an inline table, up to `close`; commas
  // are taken wherever they stand.
  template <class Item>
  bool items(char close, Item item) {
    advance();
    for (;;) {
      skip_blanks();
      if (at_end()) return false;
      if (peek() == close) {
        advance();
        return true;
      }
      if (peek() == ',') {
        advance();
      } else if (!item()) {
        return false;
      }
    }
  }

  // A basic or literal string, single- or multi-line; a key is single-line and is
  // decoded into `name` when one is given.
  bool string(std::string* name, bool key) {
    const char quote = peek();
    const bool escapes = quote == '"';
    if (text_.substr(at_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''")) {
      if (key) return false;
      for (int i = 0; i < 3; ++i) advance();
      for (;;) {
        if (at_end()) return false;
        if (escapes && peek() == '\\') {
          advance();
          if (!at_end()) advance();
        } else if (peek() == quote) {
          // Up to two quotes right before the closing three belong to the text.
          int run = 0;
          while (peek_is(quote)) {
            advance();
            ++run;
          }
          if (run >= 3) return true;
        } else {
          advance();
        }
      }
    }
    advance();
    for (;;) {
      if (at_end() || peek() == '\n') return false;
      const char c = peek();
      advance();
      if (c == quote) return true;
      if (escapes && c == '\\') {
        if (at_end()) return false;
        if (name != nullptr) {
          unescape(*name);
        } else {
          advance();
        }
      } else if (name != nullptr) {
        name->push_back(c);
      }
    }
  }

  // The escape after a backslash in a basic-string key, so that "\u0061" and a
  // name the same key.
  void unescape(std::string& name) {
    const char c = peek();
    advance();
    switch (c) {
      case 'b': name.push_back('\b'); return;
      case 't': name.push_back('\t'); return;
      case 'n': name.push_back('\n'); return;
      case 'f': name.push_back('\f'); return;
      case 'r': name.push_back('\r'); return;
      case 'u':
      case 'U': {
        char32_t code_point = 0;
        for (int i = 0, digits = c == 'u' ? 4 : 8; i < digits && !at_end() && hex_digit(peek()) >= 0; ++i) {
          code_point = code_point * 16 + static_cast<char32_t>(hex_digit(peek()));
          advance();
        }
        sys::append_utf8(name, code_point);
        return;
      }
      default: name.push_back(c); return;  // \" and \\, and what the parser refuses
    }
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t at_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
  HeaderNode headers_;
  std::optional<Position> too_deep_;
};

}  // namespace

std::optional<Position> text_nesting_exceeds(std::string_view text, std::size_t limit) {
  return NestingScan(text, limit).run();
}

}  // namespace kiv::records
