#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "kiv/records/json.hpp"
#include "kiv/sys/text.hpp"

namespace {

using kiv::records::JsonTape;

// The words of a tape before index `count` as text (the root's left out), with their
// offsets unless `offsets` is false, to compare two readings; `links` leaves out where
// containers close and how much they hold (unknown in a partial tape).
std::string events_text(const JsonTape& tape, std::size_t count, bool links, bool offsets = true) {
  std::string out;
  for (std::size_t i = JsonTape::kRootIndex; i < count && i < tape.size(); ++i) {
    const char kind = tape.kind_at(i);
    if (kind == JsonTape::Root) break;
    out += kind;
    const std::size_t first = i;
    switch (kind) {
      case JsonTape::Int64:
      case JsonTape::UInt64:
      case JsonTape::Double: out += std::to_string(tape.word(++i)); break;
      case JsonTape::String: out += "\"" + std::string(tape.string_at(i)) + "\""; break;
      case JsonTape::BeginArray:
      case JsonTape::BeginObject:
      case JsonTape::EndArray:
      case JsonTape::EndObject:
        if (links) out += ">" + std::to_string(tape.payload_at(i));
        break;
      default: break;
    }
    if (offsets) out += "@" + std::to_string(tape.end_at(first));
    out += ' ';
  }
  return out;
}

// The index of the first word that holds a number no double holds; size() when none does.
std::size_t out_of_range_marker(const JsonTape& tape) {
  for (std::size_t i = JsonTape::kRootIndex; i < tape.size(); ++i) {
    const char kind = tape.kind_at(i);
    if (kind == JsonTape::NumberOutOfRange) return i;
    if (kind == JsonTape::Int64 || kind == JsonTape::UInt64 || kind == JsonTape::Double) ++i;  // past the value's word
  }
  return tape.size();
}

// Our scanner takes a text exactly when the library does, and reads the same events
// with the same offsets; where the scanner kept a number too large for a double, the
// library refuses the text there, having read the same events before it. A NUL
// outside a string never ends a text early: no reader takes a text holding one.
void expect_same_as_library(const std::string& text) {
  JsonTape fast;
  const bool taken = kiv::records::detail::scan_plain_json(fast, text);
  JsonTape library;
  library.parse_with_library(text, JsonTape::Offsets::Counted);
  if (text.find('\0') != std::string::npos) {
    EXPECT_FALSE(taken) << kiv::sys::debug_quote(text);
    EXPECT_TRUE(library.syntax_error().has_value()) << kiv::sys::debug_quote(text);
    return;
  }
  // Every valid text is the scanner's, so that a number beyond a double is kept the
  // same way in every text that holds one.
  if (!taken) {
    EXPECT_TRUE(library.syntax_error().has_value()) << "valid but left to the library: " << text;
    return;
  }
  const std::size_t marker = out_of_range_marker(fast);
  if (marker == fast.size()) {
    ASSERT_FALSE(library.syntax_error().has_value()) << "taken but invalid: " << text;
    EXPECT_EQ(events_text(fast, fast.size(), true), events_text(library, fast.size(), true)) << text;
    EXPECT_EQ(fast.size(), library.size()) << text;
    return;
  }
  ASSERT_TRUE(library.syntax_error().has_value()) << text;
  EXPECT_EQ(library.syntax_error()->message, "number out of range") << text;
  EXPECT_EQ(library.syntax_error()->position, fast.position_at(fast.end_at(marker))) << text;
  EXPECT_EQ(library.size(), marker) << text;
  EXPECT_EQ(events_text(fast, marker, false), events_text(library, marker, false)) << text;
}

TEST(PlainJsonScanner, AgreesWithTheLibraryOnChosenTexts) {
  const std::vector<std::string> texts = {
      R"({"role":"agent","text":"on it"})", R"( [1, -2, 3.5, -0, 0, 1e3, 1E-2, -9223372036854775808, 18446744073709551615] )",
      R"({"a":{"b":[true,false,null,{}],"c":[]},"d":""})", R"("\" \\ \/ \b \f \n \r \t \u00e9 \u20AC \ud83d\ude00 \u0000")",
      "\"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80\x7F\"", R"({"k":1,"k":2})", "\n\t\r 7 \n",
      // Invalid texts, and texts at the edges of numbers and of the nesting limit.
      "01", "1.", "-", "1e", "+1", ".5", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "tru", "nul", "truex", "[1 2]",
      "\"\xC3\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xC0\xAF\"", "\"a\x01\"", R"("\ud83d")", R"("\ude00")",
      R"("\ud83d\u0041")", R"("\x")", R"("\u12G4")", "1e400", "-1e400", "1e-400", "18446744073709551616",
      "-9223372036854775809", "", " ", "{}x", "[]]", std::string(200, '[') + std::string(200, ']'),
      std::string(128, '[') + std::string(128, ']'), std::string(129, '[') + std::string(129, ']'), "\"unterminated",
      // Numbers beyond the range of a double, integers beyond 64 bits, and NUL bytes.
      "[1e400]", "{\"a\":[1,-1e400,2],\"b\":1e400}", "1" + std::string(400, '0'), "[-1" + std::string(400, '0') + ".5]",
      "0.000" + std::string(400, '0') + "1e400", "1e-400", "[-1e-400]", "[18446744073709551616,-9223372036854775809]",
      "123456789012345678901234567890", "1e99999999999999999999", "1e-99999999999999999999",
      std::string("{}\0", 3), std::string("[\0]", 3), std::string("\"\0\"", 3), std::string("\0", 1)};
  for (const std::string& text : texts) expect_same_as_library(text);
  JsonTape tape;
  EXPECT_TRUE(kiv::records::detail::scan_plain_json(tape, texts[0]));
  EXPECT_FALSE(kiv::records::detail::scan_plain_json(tape, "01"));
}

// Random texts over the bytes that matter to JSON, valid and broken alike.
TEST(PlainJsonScanner, AgreesWithTheLibraryOnRandomTexts) {
  using namespace std::string_view_literals;
  static constexpr std::string_view kPieces[] = {"{", "}", "[", "]", ",", ":", " ", "\"", "\\", "\"k\"", "\"v\"", "0", "1",
                                                 "-", ".", "e", "+", "9", "true", "false", "null", "\\u", "d8", "3d", "00",
                                                 "\xC3\xA9", "\xE2", "\x80", "\n", "\\n", "\x01", "12345678901234567890",
                                                 "\0"sv, "e400", "e-400"};
  std::uint64_t state = 42;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::uint32_t pieces = 1 + next() % 12;
    for (std::uint32_t i = 0; i < pieces; ++i) text += kPieces[next() % std::size(kPieces)];
    expect_same_as_library(text);
    JsonTape tape;
    if (kiv::records::detail::scan_plain_json(tape, text)) ++taken;
  }
  EXPECT_GT(taken, 100);  // the comparison saw accepted texts, not only refusals
}

}  // namespace

namespace {

// The fast path takes a text only when the library reads it, with the same events and
// values (it records no offsets); and JsonTape::parse, whichever way it goes, reads
// what the library reads, but for a number beyond a double, which it keeps and the
// library refuses. Returns whether the fast path took the text.
bool expect_fast_path_same_as_library(const std::string& text) {
  JsonTape fast;
  const bool taken = kiv::records::detail::parse_fast_json(fast, text);
  JsonTape library;
  library.parse_with_library(text, JsonTape::Offsets::Counted);
  if (taken) {
    EXPECT_FALSE(fast.has_offsets());
    EXPECT_FALSE(library.syntax_error().has_value()) << "taken by the fast path but invalid: " << kiv::sys::debug_quote(text);
    EXPECT_EQ(events_text(fast, fast.size(), true, false), events_text(library, library.size(), true, false))
        << kiv::sys::debug_quote(text);
    EXPECT_EQ(fast.size(), library.size()) << kiv::sys::debug_quote(text);
  }
  JsonTape whole;
  whole.parse(text, JsonTape::Offsets::Skipped);
  const bool out_of_range = out_of_range_marker(whole) < whole.size();
  if (!whole.syntax_error() && !out_of_range) {
    EXPECT_FALSE(library.syntax_error().has_value()) << "read but invalid: " << kiv::sys::debug_quote(text);
    EXPECT_EQ(events_text(whole, whole.size(), true, false), events_text(library, library.size(), true, false))
        << kiv::sys::debug_quote(text);
  } else if (!out_of_range) {
    EXPECT_TRUE(library.syntax_error().has_value()) << kiv::sys::debug_quote(text);
    EXPECT_EQ(whole.syntax_error()->message, library.syntax_error()->message) << kiv::sys::debug_quote(text);
  }
  return taken;
}

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"k\":";
  return text + "0" + std::string(levels, '}');
}

}  // namespace

TEST(FastJsonPath, AgreesWithTheLibraryAtTheEdges) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool taken;  // whether the fast path should take it (the rest goes the slow way)
  };
  const std::vector<Case> cases = {
      // Numbers at the edges of every kind, alone and inside containers.
      {"0", true}, {"-0", false}, {"[-0]", false}, {"{\"a\":-0}", false}, {"-0.0", true}, {"0.0", true},
      {"-0e0", true}, {"0e-0", true}, {"[0,-0.0]", true}, {"[0,\"-0\"]", false}, {"1e308", true}, {"1e309", false},
      {"-1e309", false}, {"1e-400", true}, {"[-1e-400]", true}, {"1.7976931348623157e308", true},
      {"1.7976931348623158e308", true}, {"1.7976931348623159e308", false}, {"4.9e-324", true}, {"2.4e-324", true},
      {"2.5e-324", true}, {"2.2250738585072011e-308", true}, {"2.2250738585072014e-308", true},
      {"9223372036854775807", true}, {"9223372036854775808", true}, {"18446744073709551615", true},
      {"18446744073709551616", false}, {"-9223372036854775808", true}, {"-9223372036854775809", false},
      {"[18446744073709551615,-9223372036854775808]", true}, {"123456789012345678901234567890", false},
      {"3.14159265358979323846264338327950288419716939937510", true},
      {"0.1000000000000000055511151231257827021181583404541015625", true}, {"123456789012345678901234567890.5", true},
      {"1" + std::string(30, '0') + "e-30", true}, {"0.000" + std::string(40, '0') + "1e44", true}, {"1e0001", true},
      {"1E+0000000000000000000000000000001", true}, {"1e-0000000000000000000308", true}, {"1e-99999999999999999999", true},
      {"2e00000000000000000000000000000000000000000000000000308", false}, {"1.5E+2", true}, {"-1.5e-2", true},
      {"01", false}, {"-01", false}, {"1.", false}, {".5", false}, {"+1", false}, {"-", false}, {"1e", false},
      {"1e+", false}, {"0x10", false}, {"1_000", false}, {"NaN", false}, {"Infinity", false}, {"-Infinity", false},
      // Escapes, \u0000 and every short escape; surrogate pairs, lone and reversed surrogates.
      {R"("\" \\ \/ \b \f \n \r \t")", true}, {R"("\u0000")", true}, {R"({"\u0000k":"\u0000"})", true},
      {R"("\u001f\u007f\u0080\u07ff\u0800\uffff\uFFFF\u00E9")", true}, {R"("\ud83d\ude00")", true},
      {R"("\uD83D\uDE00")", true}, {R"("\udbff\udfff")", true}, {R"("\ud800\udc00")", true}, {R"("\ud83d")", false},
      {R"("\ud83d x")", false}, {R"("\ude00")", false}, {R"("\ude00\ud83d")", false}, {R"("\ud800\ud800")", false},
      {R"("\ud800\udbff")", false}, {R"("\ud83d\u0041")", false}, {R"("\ud83d\n")", false}, {R"("\ud83d\\u0041")", false},
      {R"("\x")", false}, {R"("\'")", false}, {R"("\U0041")", false}, {R"("\u12")", false}, {R"("\u12G4")", false},
      {R"("\\ud800")", true}, {"\"\\", false}, {R"(["\"]")", false},
      // UTF-8 of every kind inside strings, and invalid sequences inside and outside them.
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \x7F\"", true}, {"\"\xC0\xAF\"", false},
      {"\"\xC1\xBF\"", false}, {"\"\xE0\x80\xAF\"", false}, {"\"\xF0\x80\x80\xAF\"", false}, {"\"\xED\xA0\x80\"", false},
      {"\"\xED\xBF\xBF\"", false}, {"\"\xF4\x90\x80\x80\"", false}, {"\"\xF5\x80\x80\x80\"", false},
      {"\"\xF8\x88\x80\x80\x80\"", false}, {"\"\xC3\"", false}, {"\"\xE2\x82\"", false}, {"\"\xF0\x9F\x98\"", false},
      {"\"\x80\"", false}, {"\"\xBF\"", false}, {"\"\xFE\"", false}, {"\"\xFF\"", false}, {"[\"a\"\xC3\xA9]", false},
      {"\xC3\xA9", false}, {"[1,\xE2\x82\xAC]", false}, {"{\"a\":1}\xFF", false},
      // Control characters and NUL bytes inside and outside strings.
      {"\"a\x01\"", false}, {"\"\x1F\"", false}, {"\"\t\"", false}, {"\"\n\"", false}, {"\"\0\""s, false},
      {"\"a\0b\""s, false}, {"\0"s, false}, {"[\0]"s, false}, {"{}\0"s, false}, {"\0{}"s, false}, {"[1]\0 "s, false},
      {"{\"a\":\0}"s, false},
      // Nesting up to the limit and past it. The fast path does not count an empty
      // container as a level, so a text as deep as the limit with something in the
      // deepest goes the slow way.
      {nested_arrays(127), true}, {nested_arrays(128), true}, {nested_arrays(129), false}, {nested_objects(127), true},
      {nested_objects(128), false}, {nested_objects(129), false},
      {"[" + nested_objects(126) + "]", true}, {"[" + nested_objects(127) + "]", false},
      {"[" + nested_objects(128) + "]", false}, {"[" + nested_arrays(127) + "]", true},
      {"[" + nested_arrays(128) + "]", false},
      // Repeated keys.
      {R"({"a":1,"a":2,"a":{"b":1,"b":[]}})", true}, {R"({"":1,"":2})", true},
      // White space of every kind, a byte-order mark, empty texts and trailing text.
      {" \t\r\n[ \t\r\n1 \t\r\n, \t\r\n{ \t\r\n\"a\" \t\r\n: \t\r\nnull \t\r\n} \t\r\n] \t\r\n", true},
      {"\f1", false}, {"1\f", false}, {"\v1", false}, {"\xC2\xA0" "1", false}, {"1\xE2\x80\xA8", false},
      {"\xEF\xBB\xBF{}", false}, {"[\xEF\xBB\xBF]", false}, {"", false}, {" ", false}, {"\n\t\r ", false},
      {"{} x", false}, {"{}}", false}, {"[]]", false}, {"1 2", false}, {"true false", false}, {"truex", false},
      {"nulll", false}, {"tru", false}, {"[1,]", false}, {"{\"a\":1,}", false}, {"{\"a\" 1}", false}, {"{\"a\":}", false},
      {"{,}", false}, {"[,]", false}, {"{1:2}", false}, {"{'a':1}", false}, {"[1 2]", false}, {"[", false}, {"{", false},
      {"\"", false}, {"true", true}, {"false", true}, {"null", true}, {"\"\"", true}, {"[]", true}, {"{}", true},
      {R"({"role":"agent","text":"on it","ts":"2024-05-01T10:00:00Z"})", true},
  };
  for (const Case& c : cases) {
    const bool taken = expect_fast_path_same_as_library(c.text);
    EXPECT_EQ(taken, c.taken) << kiv::sys::debug_quote(c.text);
  }
}

// Random JSON texts made of the pieces that matter, each also mutated: a byte replaced,
// inserted or dropped, or a piece doubled.
TEST(FastJsonPath, AgreesWithTheLibraryOnRandomAndMutatedTexts) {
  using namespace std::string_view_literals;
  std::uint64_t state = 2024;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  static constexpr std::string_view kNumbers[] = {
      "0", "-0", "-0.0", "1", "-1", "1.5", "1e308", "1e309", "1e-400", "9223372036854775807", "9223372036854775808",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "4.9e-324",
      "2.5e-324", "3.141592653589793238462643383279", "1E+0002", "-12.5e-0003", "1e400"};
  static constexpr std::string_view kStringParts[] = {
      "a", "role", " ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0000", "\\u00e9", "\\uD83D\\uDE00",
      "\\ud83d", "\\ude00", "\\u0041", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xED\xA0\x80", "\x7F",
      "-0", "_"};
  static constexpr std::string_view kBytes[] = {"\0"sv, "\x01", "\"", "\\", "{", "}", "[", "]", ",", ":", " ", "\n",
                                                "-", "0", "e", ".", "\x80", "\xC3", "\xFF", "\xEF\xBB\xBF"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const std::uint32_t pick = next() % (depth > 4 ? 6 : 8);
    switch (pick) {
      case 0: return std::string(kNumbers[next() % std::size(kNumbers)]);
      case 1: return next() % 2 ? "true" : "false";
      case 2: return "null";
      case 3:
      case 4:
      case 5: {
        std::string s = "\"";
        for (std::uint32_t i = next() % 5; i > 0; --i) s += kStringParts[next() % std::size(kStringParts)];
        return s + "\"";
      }
      case 6: {
        std::string s = "[";
        for (std::uint32_t i = next() % 4; i > 0; --i) s += value(depth + 1) + (i > 1 ? "," : "");
        return s + "]";
      }
      default: {
        std::string s = "{";
        for (std::uint32_t i = next() % 4; i > 0; --i) s += value(5) + ":" + value(depth + 1) + (i > 1 ? "," : "");
        return s + "}";
      }
    }
  };
  // Object keys come from value(5), which may be any scalar: the fast path must refuse
  // the non-string ones too.
  int taken = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = value(0);
    if (next() % 4 == 0) text = " \n" + text + "\t";
    taken += expect_fast_path_same_as_library(text) ? 1 : 0;
    std::string mutated = text;
    const std::size_t at = next() % (mutated.size() + 1);
    switch (next() % 4) {
      case 0:
        if (at < mutated.size()) mutated[at] = kBytes[next() % std::size(kBytes)][0];
        break;
      case 1: mutated.insert(at, kBytes[next() % std::size(kBytes)]); break;
      case 2:
        if (at < mutated.size()) mutated.erase(at, 1);
        break;
      default: mutated.insert(at, mutated.substr(at, next() % 8)); break;
    }
    expect_fast_path_same_as_library(mutated);
  }
  EXPECT_GT(taken, 500);  // the fast path was tried on many texts it takes, not only on refusals
}
