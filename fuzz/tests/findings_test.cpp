// The checks shared by the fuzz targets break exactly where they should.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kiv/fuzz/findings.hpp"
#include "kiv/fuzz/harness.hpp"

namespace {

using kiv::fuzz::Findings;
using kiv::records::Position;

// Table-driven tests feed check_position, check_accepted_json and check_message texts that should
// pass and texts that should fail, and compare each Findings' clean() with the expected flag. Each
// case gets a fresh Findings, so one case's finding cannot spill into the next. StderrCapture is
// checked to return what was written to stderr, and then an empty string on a second finish().
struct PositionCase {
  std::string_view text;
  Position position;
  bool inside;
};

TEST(CheckPosition, InsideTheTextOrAtItsEnd) {
  const PositionCase cases[] = {
      {"", {1, 0}, true},
      {"", {1, 1}, true},
      {"", {1, 2}, false},
      {"", {2, 1}, false},
      {"abc", {1, 4}, true},
      {"abc", {1, 5}, false},
      {"ab\ncd", {1, 3}, true},  // the line feed
      {"ab\ncd", {1, 4}, false},
      {"ab\ncd", {2, 3}, true},
      {"ab\ncd", {3, 1}, false},
      {"ab\n", {1, 4}, true},  // past the last line feed, as the TOML reader says "end of text"
      {"ab\n", {2, 1}, true},
      {"ab\n", {1, 5}, false},
      {"ab\ncd\n", {1, 4}, false},
      {"ab", {0, 1}, false},
  };
  for (const PositionCase& c : cases) {
    Findings findings;
    kiv::fuzz::check_position(findings, c.text, c.position, "reader");
    EXPECT_EQ(findings.clean(), c.inside) << testing::PrintToString(std::string(c.text)) << " at line "
                                          << c.position.line << " column " << c.position.column;
  }
  // With no position there is nothing to check, so the check must report nothing.
  Findings none;
  kiv::fuzz::check_position(none, "x", std::nullopt, "reader");
  EXPECT_TRUE(none.clean());
}

struct TextCase {
  std::string_view text;
  bool clean;
};

TEST(CheckAcceptedJson, NoRawControlByteAndUtf8Only) {
  using namespace std::string_view_literals;
  const TextCase cases[] = {
      {"{\"a\":\"\xc3\xa9\x7f\"}\t\r\n", true},
      {"{}\0junk"sv, false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"[\x1f]", false},
  };
  // Tab, carriage return and line feed may stand raw in accepted JSON. A NUL byte, other low
  // control bytes or a byte that is not valid UTF-8 each make a finding.
  for (const TextCase& c : cases) {
    Findings findings;
    kiv::fuzz::check_accepted_json(findings, c.text, "reader");
    EXPECT_EQ(findings.clean(), c.clean) << testing::PrintToString(std::string(c.text));
  }
}

TEST(CheckMessage, OneShortLineOfUtf8WithoutControlCharacters) {
  const TextCase cases[] = {
      {"unknown variant `x\\n`, expected `a`", true},
      {"unknown variant `\xe2\x80\xa6`", true},
      {"unknown variant `x\n`", false},
      {"unknown variant `\x7f`", false},
      {"unknown variant `\xc2\x85`", false},  // U+0085, a C1 control
      {"unknown variant `\xff`", false},
  };
  // A message is held to a stricter rule than JSON: an escaped backslash-n passes, but a raw line
  // feed, a C1 control or an invalid byte each fail.
  for (const TextCase& c : cases) {
    Findings findings;
    kiv::fuzz::check_message(findings, c.text, "reader");
    EXPECT_EQ(findings.clean(), c.clean) << testing::PrintToString(std::string(c.text));
  }
  // A message one byte past kMaxMessageBytes must be reported even though every byte is a plain
  // letter.
  Findings long_message;
  kiv::fuzz::check_message(long_message, std::string(kiv::fuzz::kMaxMessageBytes + 1, 'x'), "reader");
  EXPECT_FALSE(long_message.clean());
}

// finish() returns what was written to stderr after an explicit flush, and a second call returns
// an empty string.
TEST(StderrCapture, TakesWhatIsWrittenUntilItEnds) {
  kiv::fuzz::StderrCapture capture;
  std::fputs("DIGEST_SKIP:x\n", stderr);
  std::fflush(stderr);
  EXPECT_EQ(capture.finish(), "DIGEST_SKIP:x\n");
  EXPECT_EQ(capture.finish(), "");
}

}  // namespace
