// A strict scanner for valid JSON texts. It accepts only what the JSON grammar accepts
// and hands every error (nesting past the limit included) back to the JSON library, so
// error texts are the library's own. Its events, values and offsets are those the
// library gives, with one exception: a number no double holds, which the library
// refuses, is kept as a NumberOutOfRange event that fails only where it is read.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "kiv/records/json.hpp"
#include "kiv/sys/text.hpp"
#include "tape_writer.hpp"

namespace kiv::records {

class FastJsonScanner {
 public:
  FastJsonScanner(JsonTape& tape, std::string_view text)
      : tape_(tape), out_(tape, true), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
    tape_.text_ = text;
    tape_.own_words_.clear();
    tape_.own_strings_.clear();
    tape_.ends_.clear();
    tape_.syntax_error_.reset();
    tape_.has_offsets_ = true;
  }

  bool run() {
    out_.root();
    skip_space();
    if (!value(0)) return false;
    skip_space();
    if (p_ != end_) return false;
    out_.finish_root(offset(p_));
    tape_.settle_own_words();
    return true;
  }

 private:
  using Kind = JsonTape::Kind;

  // Offsets as the library reports them: where the token ends, and for a number one
  // byte later (the library reads one byte ahead to see that a number has ended).
  std::uint32_t offset(const char* at) const { return static_cast<std::uint32_t>(at - begin_); }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(false);
      case 't': return literal("true", 4) && (out_.scalar(JsonTape::True, offset(p_)), true);
      case 'f': return literal("false", 5) && (out_.scalar(JsonTape::False, offset(p_)), true);
      case 'n': return literal("null", 4) && (out_.scalar(JsonTape::Null, offset(p_)), true);
      default: return number();
    }
  }

  bool literal(const char* word, std::size_t size) {
    if (static_cast<std::size_t>(end_ - p_) < size || std::string_view(p_, size) != std::string_view(word, size)) return false;
    p_ += size;
    return true;
  }

  void begin_container(Kind kind) {
    ++p_;
    out_.open(kind, offset(p_));
    skip_space();
  }

  void end_container() {
    ++p_;
    out_.close(offset(p_));
  }

  bool object(std::size_t depth) {
    if (depth >= kMaxJsonDepth) return false;
    begin_container(JsonTape::BeginObject);
    if (p_ != end_ && *p_ == '}') return end_container(), true;
    for (;;) {
      if (p_ == end_ || *p_ != '"' || !string(true)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') return end_container(), true;
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool array(std::size_t depth) {
    if (depth >= kMaxJsonDepth) return false;
    begin_container(JsonTape::BeginArray);
    if (p_ != end_ && *p_ == ']') return end_container(), true;
    for (;;) {
      if (!value(depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') return end_container(), true;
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

  bool string(bool is_key) {
    ++p_;  // the opening quote
    std::string& arena = out_.strings();
    const std::size_t start = out_.begin_string();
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
    out_.end_string(start);
    out_.string(start, is_key, offset(p_));
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  const char* number_end() const { return p_ == end_ ? p_ : p_ + 1; }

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
    if (!is_float && integer(start, negative, integer_end)) return true;
    // As the library reads it: a float, and so is an integer beyond 64 bits.
    double value = 0;
    const auto result = std::from_chars(start, p_, value);
    if (result.ptr != p_) return false;
    if (result.ec == std::errc::result_out_of_range) {
      if (beyond_double(start)) {
        out_.out_of_range(offset(p_));  // the library refuses it where the number ends
        return true;
      }
      value = negative ? -0.0 : 0.0;  // too small: the library reads zero
    } else if (result.ec != std::errc()) {
      return false;
    }
    out_.number(JsonTape::Double, __builtin_bit_cast(std::uint64_t, value), offset(number_end()));
    return true;
  }

  // A number written without fraction or exponent, when it fits 64 bits.
  bool integer(const char* start, bool negative, const char* integer_end) {
    const char* digits = negative ? start + 1 : start;
    std::uint64_t magnitude = 0;
    const auto result = std::from_chars(digits, integer_end, magnitude);
    if (result.ec != std::errc() || result.ptr != integer_end) return false;
    constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint32_t end = offset(number_end());
    if (!negative) {
      // As the fast path writes them: the unsigned kind only past the signed range.
      out_.number(magnitude <= kMaxSigned ? JsonTape::Int64 : JsonTape::UInt64, magnitude, end);
      return true;
    }
    if (magnitude == 0) {
      out_.number(JsonTape::Double, __builtin_bit_cast(std::uint64_t, -0.0), end);  // as the library path reads "-0"
      return true;
    }
    if (magnitude > kMaxSigned + 1) return false;
    out_.number(JsonTape::Int64, ~magnitude + 1, end);  // two's complement: INT64_MIN included
    return true;
  }

  // For a number [start, p_) that no double holds: whether it is too large (at least 1
  // in size) rather than too small. The power of ten of its first significant digit,
  // plus its exponent, decides.
  bool beyond_double(const char* start) const {
    const char* at = *start == '-' ? start + 1 : start;
    std::int64_t integer_digits = 0;
    std::int64_t leading_zeros = 0;  // zero digits before the first significant one
    bool past_point = false;
    bool significant = false;
    for (; at != p_ && *at != 'e' && *at != 'E'; ++at) {
      if (*at == '.') {
        past_point = true;
        continue;
      }
      if (!past_point) ++integer_digits;
      if (significant) continue;
      if (*at == '0') {
        ++leading_zeros;
      } else {
        significant = true;
      }
    }
    if (!significant) return false;  // zero is no number out of range
    constexpr std::int64_t kLimit = 1'000'000'000;  // far beyond any double, and no overflow below
    std::int64_t exponent = 0;
    if (at != p_) {
      ++at;
      const bool minus = *at == '-';
      if (*at == '+' || *at == '-') ++at;
      for (; at != p_; ++at) exponent = std::min(kLimit, exponent * 10 + (*at - '0'));
      if (minus) exponent = -exponent;
    }
    return integer_digits - 1 - leading_zeros + exponent >= 0;
  }

  JsonTape& tape_;
  TapeWriter out_;
  const char* begin_;
  const char* p_;
  const char* end_;
};

namespace detail {
bool scan_plain_json(JsonTape& tape, std::string_view text) { return FastJsonScanner(tape, text).run(); }
}  // namespace detail

}  // namespace kiv::records
