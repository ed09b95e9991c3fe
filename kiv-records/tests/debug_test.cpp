/*
 * Checks the text debug_text gives for records, variants, optionals, enums and strings. Records
 * show as `Name { field: value }`, a variant shows by its alternative's name around its value, an
 * optional shows as Some or None, and an enum shows by its bare name.
 */
#include <gtest/gtest.h>

#include "kiv/records/debug.hpp"
#include "sample_records.hpp"

namespace {

using kiv::records::debug_text;

TEST(DebugText, RecordsVariantsOptionalsAndStrings) {
  sample::Holder holder;
  holder.pid = std::string("7");
  // The three entries hold one alternative each, shown as Agent, Mark and Sprint, with the
  // string's quote and newline escaped.
  holder.entries = {std::string("a\"b\n"), sample::Mark{"clear", std::nullopt}, std::vector<sample::Inner>{{"W", "x"}}};
  EXPECT_EQ(debug_text(holder.entries),
            R"([Agent("a\"b\n"), Mark { kind: "clear", ts: None }, Sprint([Inner { name: "W", arg: "x" }])])");
  EXPECT_EQ(debug_text(holder.pid), R"(Text("7"))");
  EXPECT_EQ(debug_text(std::optional<std::string>("x")), R"(Some("x"))");
  EXPECT_EQ(debug_text(sample::Color::Green), "Green");
}

TEST(DebugText, StringEscapes) {
  struct Case {
    std::string text;
    const char* shown;
  };
  for (const Case& c : {
           Case{std::string("tab\tnul\0", 8), R"("tab\tnul\0")"},
           Case{"\x1b[0m", R"("\u{1b}[0m")"},
           Case{"e\xCC\x81", R"("e\u{301}")"},       // a combining mark
           Case{"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},
           Case{"caf\xC3\xA9 \xE2\x80\xA6", "\"caf\xC3\xA9 \xE2\x80\xA6\""},
           Case{"\xFF", R"("\x{ff}")"},
       }) {
    EXPECT_EQ(debug_text(c.text), c.shown);
  }
}

}  // namespace
