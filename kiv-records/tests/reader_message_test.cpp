// How reader messages show the values they found: strings cut and escaped, never a
// raw control character, and by their kind alone where the reading asks for it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kiv/records/json.hpp"
#include "kiv/records/toml.hpp"
#include "sample_records.hpp"

namespace {

using kiv::records::FoundStrings;
using kiv::records::read_json_text;

// Pairs an input text with the exact error text expected from reading it; the loops on Holder
// compare only the error's message, so their expected texts carry no position.
struct MessageCase {
  std::string text;
  std::string message;  // the error's whole text, position included
};

// Bytes of a UTF-8 character beyond ASCII are all 0x80 or above, so the ellipsis and accented
// letters in the expected messages never count as control characters. The cast matters: with a
// signed char those bytes would be negative and so below 0x20.
bool holds_control_character(const std::string& message) {
  for (const char c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') return true;
  }
  return false;
}

// The whole list of a variant's names as the reader words it, shared by every case that names a
// wrong color or tag.
const std::string kColors = "expected one of `red`, `green`, `blue`";
const std::string kTags = "expected one of `Agent`, `Sprint`, `Mark`";
// The 64 code points a found string keeps before it is cut and an ellipsis is added.
const std::string k64(64, 'x');

// Concatenates `text` `times` times; zero or a negative count gives an empty string.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The column points at the closing quote of the offending string. For example, in
// {"color":"re\nd"} the prefix {"color":" takes 10 columns and re\nd takes 5, so the quote stands
// at column 16. With 200 x's it stands at 211.
TEST(QuotedFoundStrings, AreEscapedAndCutInEveryMessage) {
  // Long enough that the 64-character cut shows in both the variant and the type messages.
  const std::string long_color(200, 'x');
  for (const MessageCase& c : {
           MessageCase{R"({"color":"re\nd"})", "unknown variant `re\\nd`, " + kColors + " at line 1 column 16"},
           MessageCase{"{\"color\":\"" + long_color + "\"}",
                       "unknown variant `" + k64 + "\u2026`, " + kColors + " at line 1 column 211"},
           MessageCase{R"({"color":"a\\b\u0007\u200b"})",
                       "unknown variant `a\\\\b\\u{7}\\u{200b}`, " + kColors + " at line 1 column 27"},
           MessageCase{R"({"color":{"bl\rue":null}})", "unknown variant `bl\\rue`, " + kColors + " at line 1 column 18"},
           MessageCase{R"({"color":"red","count":"a\nb"})", "invalid type: string \"a\\nb\", expected u32 at line 1 column 29"},
           MessageCase{"\"" + long_color + "\"",
                       "invalid type: string \"" + k64 + "\u2026\", expected struct Sample at line 1 column 202"},
           // The cut counts code points, not bytes: 65 two-byte characters keep 64...
           MessageCase{"{\"color\":\"" + repeated("\u00e9", 65) + "\"}",
                       "unknown variant `" + repeated("\u00e9", 64) + "\u2026`, " + kColors + " at line 1 column 141"},
           // ... and 30 three-byte ones, whose first 64 bytes end inside the 22nd, stay whole.
           MessageCase{"\"" + repeated("\u20ac", 30) + "\"",
                       "invalid type: string \"" + repeated("\u20ac", 30) + "\", expected struct Sample at line 1 column 92"},
       }) {
    // Every case must fail to read. Its whole message, position included, is compared, and then
    // checked for raw control characters.
    const auto result = read_json_text<sample::Sample>(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
    EXPECT_FALSE(holds_control_character(result.error().to_string())) << c.text;
  }
  for (const MessageCase& c : {
           MessageCase{R"({"pid":1,"entries":[{"Ag\u0000ent":"x"}]})", "unknown variant `Ag\\0ent`, " + kTags},
           MessageCase{R"({"pid":1,"entries":["A\tx"]})", "unknown variant `A\\tx`, " + kTags},
       }) {
    // Holder's errors are compared by message alone, without the position that to_string adds.
    const auto result = read_json_text<sample::Holder>(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}

TEST(QuotedFoundStrings, AreEscapedInTomlMessagesToo) {
  // The TOML reader quotes a wrong variant with the same escaping, and a newline becomes a
  // backslash and n.
  const auto result = kiv::records::read_toml_text<sample::Sample>("color = \"Re\\nd\"\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "unknown variant `Re\\nd`, " + kColors + " at line 1 column 9");
}

TEST(QuotedFoundStrings, TomlSyntaxMessagesEscapeTheTextTheyQuote) {
  for (const MessageCase& c : {
           MessageCase{"x = [tr\n]\n", "Error while parsing boolean: expected 'true', saw 'tr\\n' at line 1 column 8"},
           MessageCase{"x = tr\x01ue\n", "Error while parsing boolean: expected 'true', saw 'tr\\u{1}' at line 1 column 7"},
       }) {
    const auto result = kiv::records::parse_toml(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
    EXPECT_FALSE(holds_control_character(result.error().to_string())) << c.text;
  }
}

// With Withheld, a found string is named only by its kind, whether it stood where a variant, a
// number or a struct was expected. Integers, floats and the schema's own field names are still
// quoted, and the positions stay as they would be otherwise.
TEST(WithheldFoundStrings, NameAStringByItsKindAlone) {
  for (const MessageCase& c : {
           MessageCase{R"("SECRET-TEXT-OF-THE-LINE")", "invalid type: string, expected struct Sample at line 1 column 25"},
           MessageCase{R"({"color":"Red"})", "unknown variant, " + kColors + " at line 1 column 14"},
           MessageCase{R"({"color":"x\nDIGEST_SKIP:forged"})", "unknown variant, " + kColors + " at line 1 column 32"},
           MessageCase{R"({"color":{"Red":null}})", "unknown variant, " + kColors + " at line 1 column 15"},
           MessageCase{R"({"color":"red","count":"3"})", "invalid type: string, expected u32 at line 1 column 26"},
           MessageCase{R"({"color":"red","inner":"n"})", "invalid type: string, expected struct Inner at line 1 column 26"},
           // Numbers and the schema's own key names stay.
           MessageCase{R"({"color":"red","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 26"},
           MessageCase{R"({"color":"red","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 27"},
           MessageCase{R"({"color":"red","color":"blue"})", "duplicate field `color` at line 1 column 22"},
           MessageCase{R"({"text":"SECRET"})", "missing field `color` at line 1 column 17"},
       }) {
    const auto result = read_json_text<sample::Sample>(c.text, FoundStrings::Withheld);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
  for (const MessageCase& c : {
           MessageCase{R"({"pid":1,"entries":[{"agent":"x"}]})", "unknown variant, " + kTags},
           MessageCase{R"({"pid":1,"entries":["agent"]})", "unknown variant, " + kTags},
           MessageCase{R"({"pid":1,"side":"up"})", "unknown variant, expected `left` or `right`"},
       }) {
    // Withheld also drops the found name from Holder's tagged and plain variant errors.
    const auto result = read_json_text<sample::Holder>(c.text, FoundStrings::Withheld);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}

// Withheld changes only how errors are worded. A text that reads, here with the variant given as
// an object key holding null, yields the same value it would otherwise.
TEST(WithheldFoundStrings, ChangeNothingThatReads) {
  const auto result = read_json_text<sample::Sample>(R"({"color":{"green":null},"text":"t"})", FoundStrings::Withheld);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, (sample::Sample{sample::Color::Green, "t", std::nullopt, std::nullopt, 0, {}}));
}

}  // namespace
