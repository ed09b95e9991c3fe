/*
 * Tests reading records and generic Json values from JSON text, and reading records from an
 * already parsed Json value. They cover the exact error text with its line and column, defaults
 * for absent fields, skipped unknown keys, null, enums and tagged or untagged variants, integer
 * edges, the positional array form, the nesting limit, NUL bytes and numbers beyond a double.
 * Several tests read one text two ways and require both results, or both error messages, to match.
 * These pairs are text against value, full string copies against skipped ones, and records against
 * Json.
 */
#include <gtest/gtest.h>

#include "kiv/records/json.hpp"
#include "kiv/sys/text.hpp"
#include "sample_records.hpp"

namespace {

using kiv::records::Json;
using kiv::records::JsonTape;
using kiv::records::read_json_text;
using kiv::records::read_json_value;
using sample::Color;
using sample::Sample;

struct ErrorCase {
  const char* text;
  const char* message;  // the error's whole text, position included
};

// to_string appends " at line L column C" to the message. Columns count bytes from 1, and the
// reported byte depends on the failure. A missing field is reported at the closing brace, so
// `{"text":"x"}` fails at column 12, its last byte. A duplicate is reported at the end of the
// repeated key. In `{"color":"red","color":"blue"}` the second key runs from byte 16 to byte 22.
TEST(JsonText, FailuresCarryTheReadersMessageAndPosition) {
  for (const ErrorCase& c : {
        ErrorCase{R"({"text":"x"})", "missing field `color` at line 1 column 12"},
        ErrorCase{R"({"color":"red","color":"blue"})", "duplicate field `color` at line 1 column 22"},
        // A duplicate is reported even when the first occurrence was null.
        ErrorCase{R"({"color":"red","ts":null,"ts":"1"})", "duplicate field `ts` at line 1 column 29"},
        ErrorCase{R"({"color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 14"},
        ErrorCase{R"({"color":1})", "invalid type: integer `1`, expected enum Color at line 1 column 11"},
        ErrorCase{R"({"color":"red","text":null})", "invalid type: null, expected a string at line 1 column 26"},
        ErrorCase{R"({"color":"red","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 26"},
        ErrorCase{R"({"color":"red","count":4294967296})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
        ErrorCase{R"({"color":"red","count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 27"},
        ErrorCase{R"({"color":"red","count":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 26"},
        ErrorCase{R"({"color":"red","tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 25"},
        ErrorCase{R"({"color":"red","inner":{}})", "missing field `name` at line 1 column 25"},
        ErrorCase{R"({"color":"red","inner":7})", "invalid type: integer `7`, expected struct Inner at line 1 column 25"},
        ErrorCase{R"("red")", "invalid type: string \"red\", expected struct Sample at line 1 column 5"},
        ErrorCase{"[]", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
        ErrorCase{R"(["red","t",null,null,1,[],9])", "invalid length 7, expected fewer elements in array at line 1 column 28"},
        // The first failing value wins over a later syntax error and over missing keys.
        ErrorCase{R"({"count":-1,"text":tru})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
        ErrorCase{R"({"text":"x","y":tru})", "syntax error while parsing value - invalid literal at line 1 column 20"},
        ErrorCase{R"({"color":"red"} x)", "syntax error while parsing value - invalid literal; expected end of input at line 1 column 17"},
        ErrorCase{"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        ErrorCase{"\xEF\xBB\xBF{\"color\":\"red\"}", "expected value at line 1 column 1"},
        ErrorCase{"{\"color\":\"red\",\n \"text\":1}", "invalid type: integer `1`, expected a string at line 2 column 10"},
        ErrorCase{"{\n\"color\":\"red\",\n\n \"text\":1}", "invalid type: integer `1`, expected a string at line 4 column 10"}}) {
    const auto result = read_json_text<Sample>(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
}

// Unknown keys are skipped with whatever they hold, nested containers included. Fields not given
// take empty or zero defaults, and only color must be present.
TEST(JsonText, ReadsDefaultsAndSkipsUnknownKeys) {
  const auto result = read_json_text<Sample>(R"( {"x":{"y":[1,{"z":null}]},"color":"green","color2":7} )");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, (Sample{Color::Green, "", std::nullopt, std::nullopt, 0, {}}));
}

// Duplicate keys are checked only among the record's own keys, not inside values that are skipped.
TEST(JsonText, RepeatedKeysInsideSkippedValuesAreNotTheRecordsBusiness) {
  const auto result = read_json_text<Sample>(R"({"x":{"a":1,"a":2},"color":"blue"})");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->color, Color::Blue);
}

// Null counts as absent for the optional inner and ts. The required enum color refuses null.
TEST(JsonText, NullMeansAbsentOnlyForOptionalFields) {
  const auto result = read_json_text<Sample>(R"({"color":"red","inner":null,"ts":null})");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(result->inner.has_value());
  EXPECT_FALSE(result->ts.has_value());
  EXPECT_FALSE(read_json_text<Sample>(R"({"color":null})").has_value());
}

// An enum value may also come as a one-key object naming the variant, but only with a null value.
// An empty object fails for its key count.
TEST(JsonText, OneKeyObjectWithNullNamesAnEnumValue) {
  auto result = read_json_text<Sample>(R"({"color":{"blue":null}})");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->color, Color::Blue);
  result = read_json_text<Sample>(R"({"color":{"blue":1}})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid type: integer `1`, expected unit variant");
  result = read_json_text<Sample>(R"({"color":{}})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid value: map, expected map with a single key");
}

// 4294967295 is the top of u32. -0 reads as a floating point number, not an integer, so u32
// refuses it. Loose's big field reaches 18446744073709551615, and one more reads as floating point
// and is refused as u64.
TEST(JsonText, UnsignedRangesHoldAtTheirEdges) {
  EXPECT_EQ(read_json_text<Sample>(R"({"color":"red","count":4294967295})")->count, 4294967295u);
  const auto minus_zero = read_json_text<Sample>(R"({"color":"red","count":-0})");
  ASSERT_FALSE(minus_zero);
  EXPECT_EQ(minus_zero.error().message, "invalid type: floating point `-0.0`, expected u32");
  EXPECT_EQ(*read_json_text<sample::Loose>(R"({"big":18446744073709551615})")->big, 18446744073709551615u);
  const auto too_big = read_json_text<sample::Loose>(R"({"big":18446744073709551616})");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "invalid type: floating point `18446744073709551616.0`, expected u64");
}

// An array fills fields in declaration order, and missing trailing elements take defaults. The
// inner record is itself given positionally, so its arg defaults to "". Single refuses an empty
// array, which shows its one field has no default.
TEST(JsonText, PositionalFormShortExactAndDefaults) {
  const auto short_form = read_json_text<Sample>(R"(["blue"])");
  ASSERT_TRUE(short_form) << short_form.error().to_string();
  EXPECT_EQ(short_form->color, Color::Blue);
  const auto exact = read_json_text<Sample>(R"(["red","t",["n"],"9",3,["a"]])");
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ(*exact, (Sample{Color::Red, "t", sample::Inner{"n", ""}, "9", 3, {"a"}}));
  // A record whose every field has a default takes any shorter array.
  EXPECT_EQ(*read_json_text<sample::Loose>("[]"), sample::Loose{});
  const auto single = read_json_text<sample::Single>("[]");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message, "invalid length 0, expected struct Single with 1 element");
}

// Each entry is a one-key object whose key names the alternative, matched case-sensitively. The
// untagged pid takes a number in u32 range as alternative 0 and a string as alternative 1.
// Anything else matches no alternative.
TEST(JsonText, VariantsByTagAndUntagged) {
  const auto holder = read_json_text<sample::Holder>(
      R"({"entries":[{"Agent":"hi"},{"Sprint":[{"name":"W","arg":"a"}]},{"Mark":{"kind":"clear"}}],"pid":"12"})");
  ASSERT_TRUE(holder) << holder.error().to_string();
  ASSERT_EQ(holder->entries.size(), 3u);
  EXPECT_EQ(std::get<0>(holder->entries[0]), "hi");
  EXPECT_EQ(std::get<2>(holder->entries[2]), (sample::Mark{"clear", std::nullopt}));
  EXPECT_EQ(std::get<1>(holder->pid), "12");
  // 4294967295 is the largest number the untagged pid still takes as its integer alternative.
  EXPECT_EQ(std::get<0>(read_json_text<sample::Holder>(R"({"pid":4294967295})")->pid), 4294967295u);

  struct Bad {
    const char* text;
    const char* message;
  };
  // A tagged entry fails if its object does not have exactly one key, or if the key's value has
  // the wrong shape for that alternative.
  for (const Bad& bad : {
           Bad{R"({"pid":4294967296})", "data did not match any variant of untagged enum Pid"},
           Bad{R"({"pid":-1})", "data did not match any variant of untagged enum Pid"},
           Bad{R"({"pid":null})", "data did not match any variant of untagged enum Pid"},
           Bad{R"({"pid":1,"entries":[{"agent":"x"}]})", "unknown variant `agent`, expected one of `Agent`, `Sprint`, `Mark`"},
           Bad{R"({"pid":1,"entries":[{}]})", "invalid value: map, expected map with a single key"},
           Bad{R"({"pid":1,"entries":[{"Agent":"x","Mark":{"kind":"k"}}]})", "invalid value: map, expected map with a single key"},
           Bad{R"({"pid":1,"entries":[{"Mark":["k"]}]})", "invalid type: sequence, expected struct Mark"},
           Bad{R"({"pid":1,"entries":[7]})", "invalid type: integer `7`, expected enum Entry"},
       }) {
    const auto result = read_json_text<sample::Holder>(bad.text);
    ASSERT_FALSE(result) << bad.text;
    EXPECT_EQ(result.error().message, bad.message) << bad.text;
  }
}

// An integer for the side field fails with that enum's own expected text, not the "expected enum"
// text color gives.
TEST(JsonText, EnumExpectedTextIsTheDeclaredOne) {
  const auto result = read_json_text<sample::Holder>(R"({"pid":1,"side":3})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid type: integer `3`, expected variant identifier");
}

// A raw Json field keeps repeated keys and their order, so dump reproduces the text. An absent raw
// stays null.
TEST(JsonText, RawValuesKeepEveryKeyInDocumentOrder) {
  const auto holder = read_json_text<sample::Holder>(R"({"pid":1,"raw":{"z":1,"a":[true,null],"z":2}})");
  ASSERT_TRUE(holder) << holder.error().to_string();
  EXPECT_EQ(holder->raw.dump(), R"({"z":1,"a":[true,null],"z":2})");
  EXPECT_TRUE(read_json_text<sample::Holder>(R"({"pid":1})")->raw.is_null());
}

// `levels` arrays, or objects under the key "k", nested in one another.
std::string nested(std::size_t levels, bool objects) {
  // nested(2, false) gives `[[]]` and nested(2, true) gives `{"k":{"k":1}}`.
  if (!objects) return std::string(levels, '[') + std::string(levels, ']');
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"k\":";
  text += "1";
  return text + std::string(levels, '}');
}

// For both forms, a text exactly kMaxJsonDepth deep reads and one level deeper fails. The scanner
// and the library must place that limit identically.
TEST(JsonText, NestingIsBoundedAtExactlyTheLimit) {
  using kiv::records::JsonTape;
  using kiv::records::kMaxJsonDepth;
  for (const bool objects : {false, true}) {
    const std::string at_limit = nested(kMaxJsonDepth, objects);
    const std::string past_limit = nested(kMaxJsonDepth + 1, objects);
    EXPECT_TRUE(read_json_text<Json>(at_limit)) << objects;
    const auto refused = read_json_text<Json>(past_limit);
    ASSERT_FALSE(refused) << objects;
    EXPECT_EQ(refused.error().message, "recursion limit exceeded") << objects;
    // The error points at the opening that went one level too deep.
    const std::size_t opening = objects ? 5 * kMaxJsonDepth + 1 : kMaxJsonDepth + 1;
    EXPECT_EQ(refused.error().position, (kiv::records::Position{1, static_cast<std::uint32_t>(opening)})) << objects;

    // Our scanner and the library draw the line at the same depth.
    JsonTape tape;
    EXPECT_TRUE(kiv::records::detail::scan_plain_json(tape, at_limit)) << objects;
    EXPECT_FALSE(kiv::records::detail::scan_plain_json(tape, past_limit)) << objects;
    tape.parse_with_library(at_limit, JsonTape::Offsets::Counted);
    EXPECT_FALSE(tape.syntax_error().has_value()) << objects;
    tape.parse_with_library(past_limit, JsonTape::Offsets::Counted);
    ASSERT_TRUE(tape.syntax_error().has_value()) << objects;
    EXPECT_EQ(tape.syntax_error()->message, "recursion limit exceeded") << objects;

    // A record's own object counts as a level.
    const std::string raw_at_limit = "{\"pid\":1,\"raw\":" + nested(kMaxJsonDepth - 1, objects) + "}";
    const std::string raw_past_limit = "{\"pid\":1,\"raw\":" + nested(kMaxJsonDepth, objects) + "}";
    EXPECT_TRUE(read_json_text<sample::Holder>(raw_at_limit)) << objects;
    const auto holder = read_json_text<sample::Holder>(raw_past_limit);
    ASSERT_FALSE(holder) << objects;
    EXPECT_EQ(holder.error().message, "recursion limit exceeded") << objects;
  }
}

// A NUL byte never ends a text early. After the value it is trailing junk, and inside a string it
// is an unescaped control character. A record and a Json value report the same text for each case.
TEST(JsonText, OnlyWhiteSpaceMayFollowTheValueAndANulIsNoEnd) {
  using namespace std::string_literals;
  struct NulCase {
    std::string text;
    std::string message;
  };
  // This is the message for an unescaped NUL inside a string. The loop below searches for it
  // within longer messages.
  const std::string control = "invalid string: control character U+0000 (NUL) must be escaped to \\u0000";
  for (const NulCase& c : {
           NulCase{"{\"color\":\"red\"}\0junk"s, "syntax error while parsing value - invalid literal; expected end of input at line 1 column 16"},
           NulCase{"{\"color\":\"red\"}\0"s, "syntax error while parsing value - invalid literal; expected end of input at line 1 column 16"},
           NulCase{"{\"color\":\"red\"} \n\0"s, "syntax error while parsing value - invalid literal; expected end of input at line 2 column 1"},
           NulCase{"\0{\"color\":\"red\"}"s, "syntax error while parsing value - invalid literal at line 1 column 1"},
           NulCase{"{\"color\":\0\"red\"}"s, "syntax error while parsing value - invalid literal at line 1 column 10"},
           NulCase{"{\"color\":\"red\",\0\"text\":\"x\"}"s,
                   "syntax error while parsing object key - invalid literal; expected string literal at line 1 column 16"},
           NulCase{"{\"color\":\"red\",\"count\":1\0}"s,
                   "syntax error while parsing object - invalid literal; expected '}' at line 1 column 25"},
           NulCase{"{\"color\":\"r\0ed\"}"s, "syntax error while parsing value - " + control + " at line 1 column 12"},
           NulCase{"{\"color\":\"red\"} \"\0\""s, "syntax error while parsing value - " + control + "; expected end of input at line 1 column 18"},
       }) {
    const auto record = read_json_text<Sample>(c.text);
    ASSERT_FALSE(record) << kiv::sys::debug_quote(c.text);
    EXPECT_EQ(record.error().to_string(), c.message) << kiv::sys::debug_quote(c.text);
    const auto value = read_json_text<Json>(c.text);
    ASSERT_FALSE(value) << kiv::sys::debug_quote(c.text);
    EXPECT_EQ(value.error().to_string(), c.message) << kiv::sys::debug_quote(c.text);
  }

  // Wherever it stands, a NUL outside a string reads as any other invalid byte there
  // would, and inside a string as the control character it is.
  const std::string text = R"({"color":"red","tags":["a","b"],"count":12} )";
  // in_string tells whether inserting at `at` lands inside a string literal. It flips after a
  // quote's own index is handled, so a NUL inserted before an opening quote counts as outside and
  // one inserted just after it counts as inside. The text has no escaped quotes, so flipping on
  // every quote is exact.
  bool in_string = false;
  // `at` reaches text.size() so that a NUL appended at the very end is tried as well.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    std::string with_nul = text;
    with_nul.insert(at, 1, '\0');
    std::string with_other = text;
    with_other.insert(at, 1, '\x01');
    const auto nul = read_json_text<Sample>(with_nul);
    ASSERT_FALSE(nul) << at;
    if (in_string) {
      EXPECT_NE(nul.error().message.find(control), std::string::npos) << at << ": " << nul.error().message;
    } else {
      // Outside strings, a NUL must give the same error, position included, as a \x01 byte
      // inserted at the same place.
      EXPECT_EQ(nul.error().to_string(), read_json_text<Sample>(with_other).error().to_string()) << at;
    }
    if (at < text.size() && text[at] == '"') in_string = !in_string;
  }
}

// A number beyond a double fails only when a field reads it. Skipped keys, even nested ones, may
// hold it.
TEST(JsonText, ANumberBeyondTheRangeOfADoubleFailsOnlyWhereItIsRead) {
  const std::string huge = "1" + std::string(400, '0');
  for (const char* text : {R"({"color":"red","x":1e400})", R"({"x":[1e400,{"y":-1e400}],"color":"blue"})",
                           R"({"color":"green","x":1E+999,"count":3})"}) {
    const auto result = read_json_text<Sample>(text);
    EXPECT_TRUE(result) << text << ": " << result.error().to_string();
  }
  // huge is a 1 followed by 400 zeros, an integer of 401 digits that is also beyond a double.
  EXPECT_TRUE(read_json_text<Sample>(R"({"color":"red","x":)" + huge + "}"));
  struct Case {
    std::string text;
    std::string message;
  };
  for (const Case& c : {
           // `{"color":"red","count":` is 23 bytes, so 1e400 ends at column 28. huge's 401 digits
           // end at 23 + 401 = 424, the column given below.
           Case{R"({"color":"red","count":1e400})", "number out of range at line 1 column 28"},
           Case{R"({"color":"red","tags":["a",-1e400]})", "number out of range at line 1 column 33"},
           Case{R"({"color":"red","count":)" + huge + "}", "number out of range at line 1 column 424"},
           // The first failing check is still the one reported.
           Case{R"({"x":1e400})", "missing field `color` at line 1 column 11"},
           Case{R"({"color":"blue","count":-1,"x":1e400})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
       }) {
    const auto result = read_json_text<Sample>(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
  // A generic value holds no such number.
  EXPECT_EQ(read_json_text<Json>(R"({"a":[1e400]})").error().to_string(), "number out of range at line 1 column 11");
  EXPECT_EQ(read_json_text<sample::Holder>(R"({"pid":1,"raw":{"a":1e400}})").error().message, "number out of range");
  // Numbers too small for a double are no error: they read as zero, as the library reads them.
  EXPECT_EQ(read_json_text<Json>("[1e-400,-1e-400]")->dump(), "[0.0,-0.0]");
}

// A Json read from text keeps every repeated key, so dump gives the text back. A record read from
// that value must then equal the record read from the text, or fail with the same message.
// Duplicates inside skipped values pass both ways.
TEST(JsonValue, ReadFromTextKeepsRepeatedKeysSoRecordsReadAsFromTheText) {
  for (const char* text : {
           R"({"color":"red","color":"blue"})",
           R"({"color":"red","inner":{"name":"a","arg":"x","name":"b"}})",
           R"({"color":"red","ts":null,"ts":"1"})",
           R"({"color":"red","x":1,"x":{"y":2,"y":3},"x":[]})",
           R"({"color":{"red":null,"red":null}})",
           R"({"color":"green","inner":{"name":"a","z":1,"z":2},"count":1})",
       }) {
    const auto value = read_json_text<Json>(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(value->dump(), text);
    const auto from_text = read_json_text<Sample>(text);
    const auto from_value = read_json_value<Sample>(*value);
    ASSERT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text) {
      EXPECT_EQ(*from_text, *from_value) << text;
    } else {
      EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
    }
  }
  // The duplicate check also works when reading from a value, since that value kept both keys.
  EXPECT_EQ(read_json_value<Sample>(*read_json_text<Json>(R"({"color":"red","color":"blue"})")).error().message,
            "duplicate field `color`");
}

// Syntax errors describe the problem without copying input bytes. This keeps a string's content
// out of the message and keeps the message short, under 200 bytes even for a 500-byte string.
TEST(JsonText, SyntaxMessagesNeverQuoteTheInput) {
  const auto result = read_json_text<Sample>(R"({"color":"red","text":"secret" secret})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string().find("secret"), std::string::npos) << result.error().to_string();
  const std::string long_text = "\"" + std::string(500, 'q') + "\"";
  const auto quoted = read_json_text<Sample>(long_text);
  ASSERT_FALSE(quoted);
  EXPECT_LT(quoted.error().message.size(), 200u);
}

// A value built with Json::parse yields no duplicate error, unlike one from read_json_text. The
// record sees the last color, and errors carry no position.
TEST(JsonValue, ReadsWithoutPositionsAndSeesTheLastOfARepeatedKey) {
  const Json value = Json::parse(R"({"color":"red","color":"blue","count":-5})");
  const auto result = read_json_value<Sample>(value);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid value: integer `-5`, expected u32");
  EXPECT_FALSE(result.error().position.has_value());
  const auto ok = read_json_value<Sample>(Json::parse(R"({"color":"red","color":"blue"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->color, Color::Blue);
}

}  // namespace

namespace {

// The value with every string it holds emptied, as a reading that skips string copies
// gives it.
Sample without_strings(Sample value) {
  // inner is replaced by a default Inner, which empties both of its strings.
  value.text.clear();
  if (value.inner) value.inner = sample::Inner{};
  if (value.ts) value.ts->clear();
  for (std::string& tag : value.tags) tag.clear();
  return value;
}

}  // namespace

// Skipping string copies must not change what succeeds or fails. Enum names are still matched, and
// errors, positions included, are the same. Only the string fields of a successful read come back
// empty. The texts cover success, the array form, and each kind of failure.
TEST(JsonText, AReadingThatSkipsStringCopiesDiffersOnlyInEmptyStrings) {
  for (const std::string text : {
           R"({"color":"red","text":"t","inner":{"name":"n","arg":"a"},"ts":"x","count":3,"tags":["p","q"]})",
           R"(["green","t",["n","a"],"9",1,["a"]])", R"({"color":"blue","ts":null,"x":"skipped"})",
           R"({"color":"purple"})", R"({"color":"red","text":5})", R"({"color":"red","color":"red"})",
           R"({"text":"no color"})", R"({"color":"red","inner":{"arg":"no name"}})", R"({"color":"red","tags":["a",1]})",
           R"({"color":"red","count":-1})", R"({"color":"red","text":"x" y})", R"(["red","t",["n","a"],"9",1,[],7])",
       }) {
    const auto full = read_json_text<Sample>(text);
    // The text is parsed once, then read as a record with strings found quoted and their copies
    // skipped.
    kiv::records::ParsedJsonText parsed(text);
    const auto skipped = parsed.read<Sample>(kiv::records::FoundStrings::Quoted, kiv::records::StringCopies::Skipped);
    ASSERT_EQ(skipped.has_value(), full.has_value()) << text;
    if (full) {
      EXPECT_EQ(*skipped, without_strings(*full)) << text;
    } else {
      EXPECT_EQ(skipped.error(), full.error()) << text;
    }
  }
}

// field_view looks only at the root. In an object it finds the first matching top-level key, never
// a nested one. In an array it finds the element at the field's declared place, which is index 3
// for ts. A scalar root or an array too short gives nothing.
TEST(JsonText, AFieldIsFoundByItsKeyOrItsPlace) {
  struct Case {
    std::string text;
    std::optional<std::string> found;
    // The field looked up unless a case names another.
    std::string key = "ts";
  };
  for (const Case& c : {
           Case{R"({"color":"red","ts":"k"})", "k"},
           Case{R"({"ts":"first","x":{"ts":"inner"}})", "first"},
           Case{R"({"x":{"ts":"inner"}})", std::nullopt},
           Case{R"(["red","t",null,"p"])", "p"},
           Case{R"(["red","t"])", std::nullopt},
           Case{R"("ts")", std::nullopt},
           // A key the record does not name is found by its key, but has no place in
           // the array form, not even past the last field.
           Case{R"({"nope":"n"})", "n", "nope"},
           Case{R"(["red","t",null,"p",0,[],"extra"])", std::nullopt, "nope"},
       }) {
    // root() gives the parsed text's top value, which field_view searches for the key.
    kiv::records::ParsedJsonText parsed(c.text);
    const auto found = kiv::records::field_view<Sample>(parsed.root(), c.key);
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.text;
    if (found) {
      // string() returns the found value's text. Each case that finds something holds a string
      // there.
      EXPECT_EQ(found->string(), *c.found) << c.text;
    }
  }
}

