/*
 * Tests the plain-text glance of a digest and the white-space normaliser it uses. render_glance
 * writes each turn's input line and then one indented line per entry, and writes nothing for a
 * turn or agent entry that has nothing to show. normalize_whitespace trims the ends and turns each
 * inner run of Unicode white space into one space. Agent text and context bodies are normalised,
 * while tool names, tool arguments and context kinds are printed as stored.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

using namespace daemon_test;
using kiv::daemon::normalize_whitespace;
using kiv::daemon::render_glance;
using namespace kiv::term;

TEST(Glance, RendersEachSourceAsItsLine) {
  struct Case {
    const char* name;
    Digest digest;
    std::string text;
  };
  // A turn with no input prints no input line, but an empty or white-space-only input still prints
  // its marker with empty text. An empty sprint still prints its used: line.
  const Case cases[] = {
      {"the scenario's turn",
       digest_of({turn("add a file", {DigestEntry::agent("on it"), DigestEntry::tool_sprint({{"Write", "src/a.rs"}})})}),
       "\xC2\xBB add a file\n  on it\n  used: Write(src/a.rs)\n"},
      {"no turns", Digest{}, ""},
      {"a turn with neither input nor entries", digest_of({Turn{std::nullopt, {}}}), ""},
      {"agent text of white space only", digest_of({Turn{std::nullopt, {DigestEntry::agent("  \t\r\n ")}}}), ""},
      {"agent words around a line feed and a tab", digest_of({Turn{std::nullopt, {DigestEntry::agent("  on\n\tit ")}}}),
       "  on it\n"},
      {"input of white space only", digest_of({turn(" \t")}), "\xC2\xBB \n"},
      {"empty input", digest_of({turn("")}), "\xC2\xBB \n"},
      {"sprint of a bare use and a use with an argument",
       digest_of({Turn{std::nullopt, {DigestEntry::tool_sprint({{"Read", ""}, {"Write", "x"}})}}}),
       "  used: Read, Write(x)\n"},
      {"empty sprint", digest_of({Turn{std::nullopt, {DigestEntry::tool_sprint({})}}}), "  used: \n"},
      {"tool names and arguments are shown as they are",
       digest_of({Turn{std::nullopt, {DigestEntry::tool_sprint({{" B ash", "a  b\nc\xE2\x80\xA6"}})}}}),
       "  used:  B ash(a  b\nc\xE2\x80\xA6)\n"},
      {"boundary, its ts never shown", digest_of({Turn{std::nullopt, {DigestEntry::boundary("clear", "2024-01-01")}}}),
       "\xE2\x94\x80\xE2\x94\x80 /clear \xE2\x94\x80\xE2\x94\x80\n"},
      {"context body normalised, kind as stored",
       digest_of({Turn{std::nullopt, {DigestEntry::context("note", "a\r\nb", "t"), DigestEntry::context("a  b", "", std::nullopt)}}}),
       "  + [note] a b\n  + [a  b] \n"},
      {"two turns follow each other directly",
       digest_of({turn("one", {DigestEntry::agent("x")}), turn("two", {DigestEntry::agent("y")})}),
       "\xC2\xBB one\n  x\n\xC2\xBB two\n  y\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_glance(c.digest), c.text) << c.name;
}

TEST(Glance, NormalisesExactlyTheUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string normalised;
  };
  // Leading and trailing white space is dropped, and each inner run, whatever its length and
  // however its characters are mixed, becomes one ASCII space.
  const Case cases[] = {
      {"", ""},
      {"  a   b  ", "a b"},
      {"a\xC2\xA0" "b", "a b"},            // U+00A0
      {"a\xE3\x80\x80" "b", "a b"},        // U+3000
      {"a\xC2\x85\xE1\x9A\x80" "b", "a b"},  // U+0085, U+1680
      {"a\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F" "b", "a b"},
      {"a\x0B\x0C\x1C" "b", "a \x1C" "b"},   // U+000B and U+000C split, U+001C does not
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},  // U+200B is no white space
      {"a\xEF\xBB\xBF" "b", "a\xEF\xBB\xBF" "b"},  // nor U+FEFF
      {"\xC2\xBB x", "\xC2\xBB x"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_whitespace(c.text), c.normalised) << c.text;
}

TEST(Glance, BytesThatAreNoUtf8PassThroughWithoutHarm) {
  // A truncated multi-byte sequence and a stray 0xFF are copied unchanged, while the ASCII spaces
  // around them are still trimmed; a lone lead byte is kept as it is.
  EXPECT_EQ(normalize_whitespace(" \xE2\x80 x\xFF "), "\xE2\x80 x\xFF");
  EXPECT_EQ(normalize_whitespace("\xE2"), "\xE2");
}

}  // namespace
