// A strict scanner for valid JSON texts. It accepts only what the JSON grammar accepts
// and hands back every doubtful case (errors, integers beyond 64 bits, numbers out of
// range, nesting past the limit) to the JSON library, so results and error texts are
// the library's own.
#include <charconv>
#include <cstdint>
#include <limits>

#include "kiv/records/json.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::records {

class FastJsonScanner {
 public:
  FastJsonScanner(JsonTape& tape, std::string_view text)
      : tape_(tape), p_(text.data()), end_(text.data() + text.size()) {
    tape_.text_ = text;
    tape_.events_.clear();
    tape_.arena_.clear();
    tape_.syntax_error_.reset();
  }

  bool run() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  using Op = JsonTape::Op;

  JsonTape::Event& push(Op op) {
    JsonTape::Event& e = tape_.events_.emplace_back();
    e.op = op;
    return e;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(Op::String);
      case 't': return literal("true", 4) && (push(Op::Bool).boolean = true, true);
      case 'f': return literal("false", 5) && (push(Op::Bool).boolean = false, true);
      case 'n': return literal("null", 4) && (push(Op::Null), true);
      default: return number();
    }
  }

  bool literal(const char* word, std::size_t size) {
    if (static_cast<std::size_t>(end_ - p_) < size || std::string_view(p_, size) != std::string_view(word, size)) return false;
    p_ += size;
    return true;
  }

  std::size_t begin_container(Op op) {
    const std::size_t index = tape_.events_.size();
    push(op).link = JsonTape::kOpen;
    ++p_;
    skip_space();
    return index;
  }

  void end_container(std::size_t start, Op op) {
    tape_.events_[start].link = static_cast<std::uint32_t>(tape_.events_.size());
    push(op);
    ++p_;
  }

  bool object(std::size_t depth) {
    if (depth >= kMaxJsonDepth) return false;
    const std::size_t start = begin_container(Op::BeginObject);
    if (p_ != end_ && *p_ == '}') return end_container(start, Op::EndObject), true;
    for (;;) {
      if (p_ == end_ || *p_ != '"' || !string(Op::Key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') return end_container(start, Op::EndObject), true;
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool array(std::size_t depth) {
    if (depth >= kMaxJsonDepth) return false;
    const std::size_t start = begin_container(Op::BeginArray);
    if (p_ != end_ && *p_ == ']') return end_container(start, Op::EndArray), true;
    for (;;) {
      if (!value(depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') return end_container(start, Op::EndArray), true;
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return false;
      unit = (unit << 4) | static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  bool string(Op op) {
    ++p_;  // the opening quote
    std::string& arena = tape_.arena_;
    const std::size_t start = arena.size();
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t len = sys::utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (len == 0) return false;
        p_ += len;
        continue;
      }
      // An escape: keep the plain run before it, then its decoded character.
      arena.append(run, p_);
      ++p_;
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': arena.push_back('"'); break;
        case '\\': arena.push_back('\\'); break;
        case '/': arena.push_back('/'); break;
        case 'b': arena.push_back('\b'); break;
        case 'f': arena.push_back('\f'); break;
        case 'n': arena.push_back('\n'); break;
        case 'r': arena.push_back('\r'); break;
        case 't': arena.push_back('\t'); break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          sys::append_utf8(arena, unit);
          break;
        }
        default: return false;
      }
      run = p_;
    }
    arena.append(run, p_);
    ++p_;  // the closing quote
    JsonTape::Event& event = push(op);
    event.link = static_cast<std::uint32_t>(start);
    event.length = arena.size() - start;
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const char* integer_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (is_float) {
      double value = 0;
      const auto result = std::from_chars(start, p_, value);
      if (result.ec != std::errc() || result.ptr != p_) return false;
      push(Op::Float).f = value;
      return true;
    }
    const char* digits = negative ? start + 1 : start;
    std::uint64_t magnitude = 0;
    const auto result = std::from_chars(digits, integer_end, magnitude);
    if (result.ec != std::errc() || result.ptr != integer_end) return false;  // beyond 64 bits: the library's float
    if (!negative) {
      push(Op::UInt).u = magnitude;
      return true;
    }
    if (magnitude == 0) {
      push(Op::Float).f = -0.0;  // as the library path reads "-0"
      return true;
    }
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude > kMinMagnitude) return false;
    push(Op::Int).i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
    return true;
  }

  JsonTape& tape_;
  const char* p_;
  const char* end_;
};

namespace detail {
bool scan_plain_json(JsonTape& tape, std::string_view text) { return FastJsonScanner(tape, text).run(); }
}  // namespace detail

}  // namespace kiv::records
