/*
 * Tests the kiv::sys text helpers: Unicode white space, trimming and blank checks, code-point
 * counting and prefixes, UTF-8 validation of a whole text and piece by piece through Utf8Check,
 * lossy conversion, line splitting, control escaping, and debug quoting. Most tests run a table of
 * cases through one helper and print the failing input with the expectation. The incremental UTF-8
 * test compares every split of a text with the whole-text result of is_valid_utf8, so the two
 * checks must agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "kiv/sys/text.hpp"

namespace {

using namespace kiv::sys;

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  // Every code point in this list must count as white space, including ones outside ASCII. Every
  // one in the list below must not, which catches a test that is broader than the expected set.
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                      0x202F, 0x205F, 0x3000}) {
    // std::hex prints the failing code point in hexadecimal.
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0x08, 0x0E, 0x1F, 0x200B, 0x2060, 0xFEFF, 0x180E, 0x78}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Text, TrimsWhiteSpaceAtBothEnds) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  // The cases cover empty input, all white space, white space only at the ends, inner space that
  // must stay, and a non-white multi-byte character that must come back whole.
  for (const Case& c : {Case{"", ""}, Case{" \t\r\n", ""}, Case{"\xE3\x80\x80x\xE3\x80\x80", "x"},
                        Case{" a b ", "a b"}, Case{"\xE2\x80\x8B", "\xE2\x80\x8B"}, Case{"\xC2\x85x\xC2\xA0", "x"}}) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    // For every case, is_blank must be true exactly when trimming leaves nothing.
    EXPECT_EQ(is_blank(c.text), std::string_view(c.trimmed).empty()) << c.text;
  }
  EXPECT_TRUE(is_blank(" \t"));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
}

TEST(Text, CodePointsNotBytes) {
  const std::string text = "\xC3\xA9t\xC3\xA9\xE2\x80\xA6";  // "été…"
  // The text is eight bytes but four code points, so counting bytes would fail.
  EXPECT_EQ(count_code_points(text), 4u);
  // The first two code points take three bytes, and the cut never splits a sequence.
  EXPECT_EQ(first_code_points(text, 2), "\xC3\xA9t");
  // A limit beyond the count returns the whole text, and zero returns an empty string.
  EXPECT_EQ(first_code_points(text, 9), text);
  EXPECT_EQ(first_code_points(text, 0), "");
}

TEST(Text, Utf8Validity) {
  for (const char* good : {"", "abc", "\xC3\xA9", "\xE2\x80\xA6", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  }
  for (const char* bad : {"\xFF", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  // The invalid byte becomes the three-byte replacement character, and the bytes on either side
  // stay as they are.
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, Utf8ValidityInLongAsciiRuns) {
  // A broken or a whole sequence at every place of a long ASCII text, so that it falls
  // inside, across and after the runs that are checked several bytes at once.
  const std::string ascii(21, 'a');
  // `at` runs from 0 through the length inclusive, so the inserted bytes land at the start, at
  // every inner offset and at the very end.
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    const std::string head = ascii.substr(0, at);
    const std::string tail = ascii.substr(at);
    EXPECT_FALSE(is_valid_utf8(head + "\x80" + tail)) << at;
    // A truncated sequence must fail even when ASCII bytes follow it directly.
    EXPECT_FALSE(is_valid_utf8(head + "\xE2\x80" + tail)) << at;
    EXPECT_TRUE(is_valid_utf8(head + "\xF0\x9F\x98\x80" + tail)) << at;
  }
  // A truncated sequence with nothing after it must also fail, so the check has to reject bytes
  // still pending at the end of the input.
  EXPECT_FALSE(is_valid_utf8(ascii + "\xE2\x80"));
}

TEST(Text, Utf8CheckInPiecesAgreesWithTheWholeText) {
  // Whole, cut, broken, overlong, surrogate and too large characters, alone and
  // between ASCII, so that the cuts fall before, inside and after each of them.
  const std::string texts[] = {
      "",
      "ab",
      "a\xC3\xA9" "b\xE2\x80\xA6" "c\xF0\x9F\x98\x80" "d",
      "\xF4\x8F\xBF\xBF",
      "a\xC3",
      "\xE2\x80",
      "ab\xF0\x9F\x98",
      "\xE2\x80" "a",
      "\xC3\xA9\x80",
      "\x80" "abc",
      "\xC0\xAF",
      "\xE0\x80\xAF",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "ab\xFF" "cd",
      "\xF0\x9F\x98\x80\x80",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(debug_quote(text));
    const bool whole = is_valid_utf8(text);
    // Every pair first <= second is tried, empty pieces included. A 4-byte text gives (4+1)(4+2)/2
    // = 15 splits. The state kept in Utf8Check must therefore carry across add calls.
    for (std::size_t first = 0; first <= text.size(); ++first) {
      for (std::size_t second = first; second <= text.size(); ++second) {
        Utf8Check check;
        check.add(std::string_view(text).substr(0, first));
        check.add(std::string_view(text).substr(first, second - first));
        check.add(std::string_view(text).substr(second));
        EXPECT_EQ(check.valid(), whole) << "cut at " << first << " and " << second;
      }
    }
    Utf8Check bytewise;
    // One byte per add is the finest possible split.
    for (const char byte : text) bytewise.add(std::string_view(&byte, 1));
    EXPECT_EQ(bytewise.valid(), whole);
  }
}

TEST(Text, SplitsLinesAtLineFeeds) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Lines lines;
  };
  for (const Case& c : {
           // An empty text gives no lines, but a lone line feed gives one empty line. A trailing
           // line feed adds no extra empty line.
           Case{"", {}},
           Case{"\n", {""}},
           Case{"a\nb", {"a", "b"}},
           Case{"a\nb\n", {"a", "b"}},
           Case{"a\r\nb\r\n", {"a", "b"}},
           Case{"a\r\r\n", {"a\r"}},       // only one carriage return belongs to the line end
           Case{"a\rb\r", {"a\rb\r"}},     // a carriage return alone ends no line
           Case{"a\n\n\nb", {"a", "", "", "b"}},
       }) {
    EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
  }
}

}  // namespace

namespace {

TEST(Text, EscapingControlsKeepsEverythingElseByteForByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain-id_1", "plain-id_1"},
      {R"(quote " and \ back)", R"(quote " and \ back)"},
      {"caf\u00e9 \u2028 \u200b", "caf\u00e9 \u2028 \u200b"},
      {"a\nb", "a\\nb"},
      {"a\rb\r\n", "a\\rb\\r\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"bell\x07 esc\x1b del\x7f", "bell\\u{7} esc\\u{1b} del\\u{7f}"},
      {"next line \u0085 csi \u009b", "next line \\u{85} csi \\u{9b}"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_controls(text), escaped) << debug_quote(text);
}

TEST(Text, BrokenSequencesNeverReadPastTheEnd) {
  // Each text ends inside a multi-byte sequence.
  for (const std::string& text : {std::string("\xE3"), std::string(" \xE3\x80"), std::string("a\xF0\x9F\x98"), std::string("\xC3")}) {
    std::size_t pos = 0;
    std::size_t steps = 0;
    while (pos < text.size()) {
      kiv::sys::next_code_point(text, pos);
      ++steps;
    }
    EXPECT_EQ(pos, text.size());
    EXPECT_LE(steps, text.size());
  }
  // The broken tail is kept: it is neither taken as white space nor dropped.
  EXPECT_EQ(kiv::sys::trim_white_space(" \xE3\x80"), "\xE3\x80");
}

}  // namespace

namespace {

TEST(Text, DebugEscapeIsDebugQuoteWithoutTheQuotes) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string quoted;
    std::string escaped;
  };
  for (const Case& c : {
           Case{"plain", R"("plain")", "plain"},
           Case{"a\"b\\c", R"("a\"b\\c")", R"(a"b\\c)"},
           Case{"\n\r\t\0"s, R"("\n\r\t\0")", R"(\n\r\t\0)"},
           Case{"\x07\x7F\xE2\x80\x8B\xC3\xA9", R"("\u{7}\u{7f}\u{200b})" "\xC3\xA9\"", R"(\u{7}\u{7f}\u{200b})" "\xC3\xA9"},
           Case{"\xFF", R"("\x{ff}")", R"(\x{ff})"},
       }) {
    EXPECT_EQ(kiv::sys::debug_quote(c.text), c.quoted);
    EXPECT_EQ(kiv::sys::debug_escape(c.text), c.escaped);
  }
}

}  // namespace
