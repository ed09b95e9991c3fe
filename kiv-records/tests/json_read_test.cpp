#include <gtest/gtest.h>

#include "kiv/records/json.hpp"
#include "sample_records.hpp"

namespace {

using kiv::records::Json;
using kiv::records::read_json_text;
using kiv::records::read_json_value;
using sample::Color;
using sample::Sample;

struct ErrorCase {
  const char* text;
  const char* message;  // the error's whole text, position included
};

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

TEST(JsonText, ReadsDefaultsAndSkipsUnknownKeys) {
  const auto result = read_json_text<Sample>(R"( {"x":{"y":[1,{"z":null}]},"color":"green","color2":7} )");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, (Sample{Color::Green, "", std::nullopt, std::nullopt, 0, {}}));
}

TEST(JsonText, RepeatedKeysInsideSkippedValuesAreNotTheRecordsBusiness) {
  const auto result = read_json_text<Sample>(R"({"x":{"a":1,"a":2},"color":"blue"})");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->color, Color::Blue);
}

TEST(JsonText, NullMeansAbsentOnlyForOptionalFields) {
  const auto result = read_json_text<Sample>(R"({"color":"red","inner":null,"ts":null})");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(result->inner.has_value());
  EXPECT_FALSE(result->ts.has_value());
  EXPECT_FALSE(read_json_text<Sample>(R"({"color":null})").has_value());
}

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

TEST(JsonText, VariantsByTagAndUntagged) {
  const auto holder = read_json_text<sample::Holder>(
      R"({"entries":[{"Agent":"hi"},{"Sprint":[{"name":"W","arg":"a"}]},{"Mark":{"kind":"clear"}}],"pid":"12"})");
  ASSERT_TRUE(holder) << holder.error().to_string();
  ASSERT_EQ(holder->entries.size(), 3u);
  EXPECT_EQ(std::get<0>(holder->entries[0]), "hi");
  EXPECT_EQ(std::get<2>(holder->entries[2]), (sample::Mark{"clear", std::nullopt}));
  EXPECT_EQ(std::get<1>(holder->pid), "12");
  EXPECT_EQ(std::get<0>(read_json_text<sample::Holder>(R"({"pid":4294967295})")->pid), 4294967295u);

  struct Bad {
    const char* text;
    const char* message;
  };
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

TEST(JsonText, EnumExpectedTextIsTheDeclaredOne) {
  const auto result = read_json_text<sample::Holder>(R"({"pid":1,"side":3})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid type: integer `3`, expected variant identifier");
}

TEST(JsonText, RawValuesKeepOrderAndTheLastOfARepeatedKey) {
  const auto holder = read_json_text<sample::Holder>(R"({"pid":1,"raw":{"z":1,"a":[true,null],"z":2}})");
  ASSERT_TRUE(holder) << holder.error().to_string();
  EXPECT_EQ(holder->raw.dump(), R"({"z":2,"a":[true,null]})");
  EXPECT_TRUE(read_json_text<sample::Holder>(R"({"pid":1})")->raw.is_null());
}

TEST(JsonText, NestingIsBounded) {
  const std::string deep = "{\"pid\":1,\"raw\":" + std::string(200, '[') + std::string(200, ']') + "}";
  const auto result = read_json_text<sample::Holder>(deep);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "recursion limit exceeded");
  const std::string fits = "{\"pid\":1,\"raw\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read_json_text<sample::Holder>(fits));
}

TEST(JsonText, SyntaxMessagesNeverQuoteTheInput) {
  const auto result = read_json_text<Sample>(R"({"color":"red","text":"secret" secret})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string().find("secret"), std::string::npos) << result.error().to_string();
  const std::string long_text = "\"" + std::string(500, 'q') + "\"";
  const auto quoted = read_json_text<Sample>(long_text);
  ASSERT_FALSE(quoted);
  EXPECT_LT(quoted.error().message.size(), 200u);
}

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
