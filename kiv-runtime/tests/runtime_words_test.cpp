/*
 * Tests the runtime's command handling from raw text to a program path: split_words breaks a
 * command into words, expand_placeholders fills {key} slots from Vars, expand_command splits first
 * and then expands each word, and resolve_program maps a word to a file in a host folder. It also
 * checks the debug text of Duration and RuntimeError. Each test loops over a table of Case values,
 * and the resolve tests build their files in a TempDir.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/records/debug.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"
#include "kiv/sys/text.hpp"

namespace {

using namespace kiv::runtime;
using kiv::records::debug_text;
using Words = std::vector<std::string>;

TEST(SplitWords, QuotesAndUnicodeWhiteSpace) {
  struct Case {
    std::string command;
    Words words;
  };
  // Quotes only group text and never split a word, so "a\"\"b" gives "ab" and an empty pair alone
  // still yields one empty word. Backslashes are kept literally, not read as escapes.
  for (const Case& c : {
           Case{"", {}},
           Case{" \t\r\n ", {}},
           Case{"a \"b c\" d", {"a", "b c", "d"}},
           Case{"a \"b c d", {"a", "b c d"}},  // an unclosed quote runs to the end
           Case{"\"\"", {""}},
           Case{"a\"\"b", {"ab"}},
           Case{"a\"x y\"b c", {"ax yb", "c"}},
           Case{"  a \t b  ", {"a", "b"}},
           Case{"a\u00A0b\u3000c\u2028d\u0085e", {"a", "b", "c", "d", "e"}},
           Case{"\"a\u3000b\"", {"a\u3000b"}},
           Case{"a\u200Bb\uFEFFc", {"a\u200Bb\uFEFFc"}},  // not White_Space
           Case{"C:\\dir\\x.exe arg\\", {"C:\\dir\\x.exe", "arg\\"}},
           Case{"grep \".\"", {"grep", "."}},
           Case{"caf\xC3\xA9 \xFF\xC3", {"caf\xC3\xA9", "\xFF\xC3"}},  // invalid bytes stay in their word
       }) {
    // debug_text shows the command escaped, so invisible or invalid characters are readable in a
    // failure message.
    EXPECT_EQ(split_words(c.command), c.words) << debug_text(c.command);
  }
}

TEST(ExpandPlaceholders, FillsKeysVerbatim) {
  // Each entry serves one case below: an empty key, a key holding "{", a value holding braces, and
  // a key with spaces around it.
  const Vars vars{{"a", "1"}, {"b", "2"}, {"", "E"}, {"x{", "X"}, {"v", "{b}"}, {" id ", "S"}};
  struct Case {
    std::string template_text;
    std::string result;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"plain", "plain"},
           Case{"{a}{b}", "12"},
           Case{"x}y{a}}", "x}y1}"},
           Case{"{}", "E"},
           Case{"{x{}", "X"},  // the key may hold an opening brace
           Case{"<{v}>", "<{b}>"},  // values are never expanded again
           Case{"{ id }", "S"},  // keys are not trimmed
       }) {
    auto result = expand_placeholders(c.template_text, vars);
    // ASSERT stops the loop before *result would read a missing value.
    ASSERT_TRUE(result) << c.template_text << ": " << debug_text(result.error());
    EXPECT_EQ(*result, c.result);
  }
}

TEST(ExpandPlaceholders, UnclosedOrMissingKeysFail) {
  const Vars vars{{"a", "1"}};
  struct Case {
    std::string template_text;
    std::string placeholder;
  };
  const std::string eacute = "\xC3\xA9";
  std::string twenty_eacutes;
  for (int i = 0; i < 20; ++i) twenty_eacutes += eacute;
  std::string sixteen_eacutes;
  for (int i = 0; i < 16; ++i) sixteen_eacutes += eacute;
  for (const Case& c : {
           // An unclosed placeholder reports at most 16 characters of the text after its brace: 26
           // letters give "abcdefghijklmnop", and an empty tail gives "".
           Case{"abc{", ""},
           Case{"{abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
           Case{"{" + twenty_eacutes, sixteen_eacutes},  // characters, not bytes
           Case{"{a}{missing}", "missing"},
           Case{"{A}", "A"},
           Case{"{ a}", " a"},
           Case{"{a} {b", "b"},
       }) {
    auto result = expand_placeholders(c.template_text, vars);
    ASSERT_FALSE(result) << c.template_text;
    // The error carries both the failing placeholder and the whole template.
    EXPECT_EQ(result.error(), RuntimeError(Placeholder{c.placeholder, c.template_text}));
  }
}

TEST(ExpandCommand, SplitsBeforeExpandingAndNamesTheWholeCommand) {
  const Vars vars{{"source", "/p q/f \"x\""}, {"id", "s1"}};
  // Because splitting comes first, the spaces and quotes inside the "source" value stay in one
  // word, and the quoted "{id} b" stays one word.
  auto words = expand_command("tool --in={source} \"{id} b\"", vars);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (Words{"tool", "--in=/p q/f \"x\"", "s1 b"}));

  EXPECT_EQ(expand_command("tool {missing}", vars).error(), RuntimeError(Placeholder{"missing", "tool {missing}"}));
  // The unclosed brace is cut within its word: the rest of the command is another word.
  EXPECT_EQ(expand_command("tool {abc def", vars).error(), RuntimeError(Placeholder{"abc", "tool {abc def"}));
  // Splitting yields the word "{" on its own, an unclosed placeholder with empty text, so "" is
  // reported.
  EXPECT_EQ(expand_command("tool { id }", vars).error(), RuntimeError(Placeholder{"", "tool { id }"}));
}

TEST(ResolveProgram, PrefersTheHostFolder) {
  auto dir = kiv::sys::TempDir::create("kiv-resolve-");
  ASSERT_TRUE(dir);
  const std::filesystem::path host = dir->path();
  ASSERT_TRUE(kiv::sys::write_file(host / "tool.exe", ""));
  ASSERT_TRUE(kiv::sys::write_file(host / "plain", ""));
  ASSERT_TRUE(kiv::sys::write_file(host / "plain.exe", ""));
  ASSERT_TRUE(kiv::sys::write_file(host / "dotted..exe", ""));
  ASSERT_TRUE(kiv::sys::write_file(host / ".hidden.exe", ""));
  ASSERT_TRUE(kiv::sys::create_dir_all(host / "folder"));
  ASSERT_TRUE(kiv::sys::create_dir_all(host / "sub"));
  ASSERT_TRUE(kiv::sys::write_file(host / "sub" / "inner.exe", ""));
  // "link" points at tool.exe, to check that a symlink counts as a file.
  std::filesystem::create_symlink(host / "tool.exe", host / "link");

  struct Case {
    std::string word;
    std::string resolved;
  };
  for (const Case& c : {
           Case{"tool", (host / "tool.exe").string()},
           Case{"plain", (host / "plain").string()},  // the file itself comes first
           Case{"link", (host / "link").string()},  // links are followed
           Case{"folder", "folder"},  // a folder is no candidate
           Case{"tool.bat", "tool.bat"},
           Case{"dotted.", "dotted."},  // an empty extension is still one
           Case{".hidden", (host / ".hidden.exe").string()},  // a leading dot is no extension
           Case{"sub/inner", (host / "sub/inner.exe").string()},
           Case{"/bin/sh", "/bin/sh"},  // an absolute word stands for itself
           Case{"grep", "grep"},
       }) {
    // When no candidate is a file, the word comes back unchanged, as with "folder", "tool.bat",
    // "dotted." and "grep".
    EXPECT_EQ(resolve_program(c.word, host), c.resolved) << c.word;
  }
}

// The system would cut a path at a NUL and so test another file: a candidate that
// holds one is never tested, and the word goes on unchanged (the start refuses it).
TEST(ResolveProgram, NeverTestsAPathCutAtANul) {
  auto dir = kiv::sys::TempDir::create("kiv-resolve-");
  ASSERT_TRUE(dir);
  const std::filesystem::path host = dir->path();
  ASSERT_TRUE(kiv::sys::write_file(host / "plain", ""));
  // The length argument is needed: built from a plain C string this would stop at the NUL and be
  // empty.
  const std::string nul("\0x", 2);

  struct Case {
    std::string word;
    std::filesystem::path host;
    std::string resolved;
  };
  for (const Case& c : {
           // The NUL may sit in the word, before an added ".exe", or in the host folder; "y" is
           // returned even though host/plain exists up to that NUL.
           Case{"plain" + nul, host, "plain" + nul},
           Case{"plain" + nul + ".exe", host, "plain" + nul + ".exe"},
           Case{"y", (host / "plain").string() + nul, "y"},
       }) {
    // debug_quote makes the NUL visible in a failure message.
    EXPECT_EQ(resolve_program(c.word, c.host), c.resolved) << kiv::sys::debug_quote(c.word) << " in "
                                                           << kiv::sys::debug_quote(c.host.string());
  }
}

TEST(Debug, DurationsAndErrors) {
  struct Case {
    Duration duration;
    const char* text;
  };
  for (const Case& c : {
           // The text uses the largest unit that fits and drops trailing zeros: 1500 ms gives
           // "1.5s" and 1,250,000 ns gives "1.25ms", while Duration{1, 1} keeps all nine
           // fractional digits.
           Case{Duration::from_secs(30), "30s"},
           Case{Duration::from_millis(1500), "1.5s"},
           Case{Duration::from_millis(20), "20ms"},
           Case{Duration{0, 1'250'000}, "1.25ms"},
           Case{Duration{0, 1'500}, "1.5\u00B5s"},
           Case{Duration{0, 7}, "7ns"},
           Case{Duration{}, "0ns"},
           Case{Duration{1, 1}, "1.000000001s"},
       }) {
    EXPECT_EQ(c.duration.debug(), c.text);
  }
  // Errors print in a struct-like form with their strings quoted and inner quotes escaped.
  EXPECT_EQ(debug_text(RuntimeError(Timeout{"sleep 10", Duration::from_secs(30)})),
            R"(Timeout { command: "sleep 10", timeout: 30s })");
  EXPECT_EQ(debug_text(RuntimeError(Placeholder{"k\"", "a {k\""})), R"(Placeholder { placeholder: "k\"", template: "a {k\"" })");
  EXPECT_EQ(debug_text(RuntimeError(EmptyCommand{})), "EmptyCommand");
  EXPECT_EQ(debug_text(RuntimeError(kiv::sys::IoError::from_errno(2))),
            R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");
}

TEST(Duration, ChronoSpanSaturates) {
  EXPECT_EQ(Duration::from_millis(1500).to_chrono(), std::chrono::milliseconds(1500));
  // UINT64_MAX seconds cannot fit in a nanosecond count, so to_chrono saturates at the maximum
  // instead of wrapping.
  EXPECT_EQ((Duration{UINT64_MAX, 999'999'999}).to_chrono(), std::chrono::nanoseconds::max());
}

}  // namespace
