#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/records/json.hpp"

namespace {

using kiv::records::JsonTape;

// The events of a tape without their offsets, as text, to compare two readings.
std::string events_text(const JsonTape& tape) {
  std::string out;
  for (const JsonTape::Event& e : tape.events()) {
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
      case JsonTape::Op::BeginObject: out += "@" + std::to_string(e.link); break;
      default: break;
    }
    out += ' ';
  }
  return out;
}

// Whenever our scanner takes a text, the library must take it too and read the same events.
void expect_same_as_library(const std::string& text) {
  JsonTape fast;
  const bool taken = kiv::records::detail::scan_plain_json(fast, text);
  JsonTape library;
  library.parse(text, JsonTape::Offsets::Counted);
  if (!taken) return;
  ASSERT_FALSE(library.syntax_error().has_value()) << "taken but invalid: " << text;
  EXPECT_EQ(events_text(fast), events_text(library)) << text;
}

TEST(PlainJsonScanner, AgreesWithTheLibraryOnChosenTexts) {
  const std::vector<std::string> texts = {
      R"({"role":"agent","text":"on it"})", R"( [1, -2, 3.5, -0, 0, 1e3, 1E-2, -9223372036854775808, 18446744073709551615] )",
      R"({"a":{"b":[true,false,null,{}],"c":[]},"d":""})", R"("\" \\ \/ \b \f \n \r \t \u00e9 \u20AC \ud83d\ude00 \u0000")",
      "\"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80\x7F\"", R"({"k":1,"k":2})", "\n\t\r 7 \n",
      // Texts the scanner must leave to the library, valid or not.
      "01", "1.", "-", "1e", "+1", ".5", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "tru", "nul", "truex", "[1 2]",
      "\"\xC3\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xC0\xAF\"", "\"a\x01\"", R"("\ud83d")", R"("\ude00")",
      R"("\ud83d\u0041")", R"("\x")", R"("\u12G4")", "1e400", "-1e400", "1e-400", "18446744073709551616",
      "-9223372036854775809", "", " ", "{}x", "[]]", std::string(200, '[') + std::string(200, ']'),
      std::string(128, '[') + std::string(128, ']'), std::string(129, '[') + std::string(129, ']'), "\"unterminated"};
  for (const std::string& text : texts) expect_same_as_library(text);
  JsonTape tape;
  EXPECT_TRUE(kiv::records::detail::scan_plain_json(tape, texts[0]));
  EXPECT_FALSE(kiv::records::detail::scan_plain_json(tape, "01"));
}

// Random texts over the bytes that matter to JSON, valid and broken alike.
TEST(PlainJsonScanner, AgreesWithTheLibraryOnRandomTexts) {
  static const char* const kPieces[] = {"{", "}", "[", "]", ",", ":", " ", "\"", "\\", "\"k\"", "\"v\"", "0", "1",
                                        "-", ".", "e", "+", "9", "true", "false", "null", "\\u", "d8", "3d", "00",
                                        "\xC3\xA9", "\xE2", "\x80", "\n", "\\n", "\x01", "12345678901234567890"};
  std::uint64_t state = 42;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::uint32_t pieces = 1 + next() % 12;
    for (std::uint32_t i = 0; i < pieces; ++i) text += kPieces[next() % (sizeof kPieces / sizeof kPieces[0])];
    expect_same_as_library(text);
    JsonTape tape;
    if (kiv::records::detail::scan_plain_json(tape, text)) ++taken;
  }
  EXPECT_GT(taken, 100);  // the comparison saw accepted texts, not only refusals
}

}  // namespace
