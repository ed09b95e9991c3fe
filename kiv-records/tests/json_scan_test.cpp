#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "kiv/records/json.hpp"
#include "kiv/sys/text.hpp"

namespace {

using kiv::records::JsonTape;

// The first `count` events of a tape as text, with their offsets, to compare two
// readings; `links` leaves out where containers close (unknown in a partial tape).
std::string events_text(const JsonTape& tape, std::size_t count, bool links) {
  std::string out;
  for (std::size_t i = 0; i < count && i < tape.events().size(); ++i) {
    const JsonTape::Event& e = tape.events()[i];
    out += std::to_string(static_cast<int>(e.op));
    switch (e.op) {
      case JsonTape::Op::Bool: out += e.boolean ? "t" : "f"; break;
      case JsonTape::Op::Int: out += std::to_string(e.i); break;
      case JsonTape::Op::UInt: out += std::to_string(e.u); break;
      case JsonTape::Op::Float: {
        std::uint64_t bits = 0;
        static_assert(sizeof bits == sizeof e.f);
        __builtin_memcpy(&bits, &e.f, sizeof bits);
        out += std::to_string(bits);
        break;
      }
      case JsonTape::Op::String:
      case JsonTape::Op::Key: out += "\"" + std::string(tape.text_of(e)) + "\""; break;
      case JsonTape::Op::BeginArray:
      case JsonTape::Op::BeginObject:
        if (links) out += ">" + std::to_string(e.link);
        break;
      default: break;
    }
    out += "@" + std::to_string(e.end) + ' ';
  }
  return out;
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
  const auto& events = fast.events();
  const auto marker = std::find_if(events.begin(), events.end(),
                                   [](const JsonTape::Event& e) { return e.op == JsonTape::Op::NumberOutOfRange; });
  if (marker == events.end()) {
    ASSERT_FALSE(library.syntax_error().has_value()) << "taken but invalid: " << text;
    EXPECT_EQ(events_text(fast, events.size(), true), events_text(library, events.size(), true)) << text;
    EXPECT_EQ(fast.events().size(), library.events().size()) << text;
    return;
  }
  ASSERT_TRUE(library.syntax_error().has_value()) << text;
  EXPECT_EQ(library.syntax_error()->message, "number out of range") << text;
  EXPECT_EQ(library.syntax_error()->position, fast.position_at(marker->end)) << text;
  const auto before = static_cast<std::size_t>(marker - events.begin());
  EXPECT_EQ(library.events().size(), before) << text;
  EXPECT_EQ(events_text(fast, before, false), events_text(library, before, false)) << text;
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
