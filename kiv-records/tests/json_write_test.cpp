#include <gtest/gtest.h>

#include "kiv/records/json.hpp"
#include "sample_records.hpp"

namespace {

using kiv::records::Json;
using kiv::records::append_json_text;
using kiv::records::dump_json;
using kiv::records::read_json_text;
using kiv::records::to_json_value;
using kiv::records::write_json_text;

TEST(JsonWrite, KeysInDeclarationOrderWithOmissionRules) {
  struct Case {
    sample::Sample value;
    const char* text;
  };
  for (const Case& c : {
           Case{sample::Sample{}, R"({"color":"red","text":"","count":0})"},
           Case{sample::Sample{sample::Color::Blue, "t", sample::Inner{"n", ""}, "", 7, {"a", "a"}},
                R"({"color":"blue","text":"t","inner":{"name":"n","arg":""},"ts":"","count":7,"tags":["a","a"]})"},
           // Text beyond ASCII as the UTF-8 it is ("café €").
           Case{sample::Sample{sample::Color::Red, "caf\xC3\xA9 \xE2\x82\xAC", std::nullopt, std::nullopt, 0, {}},
                R"({"color":"red","text":")" "caf\xC3\xA9 \xE2\x82\xAC" R"(","count":0})"},
       }) {
    const auto text = write_json_text(c.value);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(*read_json_text<sample::Sample>(*text), c.value);
  }
}

TEST(JsonWrite, AbsentOptionalWithoutOmissionIsNull) {
  sample::Holder holder;
  holder.pid = std::uint32_t{5};
  holder.entries = {std::string("hi"), std::vector<sample::Inner>{{"W", "x"}}, sample::Mark{"clear", std::nullopt}};
  holder.counts = {{"b", 2}, {"B", 1}, {"a", 3}};
  const auto text = write_json_text(holder);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"side":"left","entries":[{"Agent":"hi"},{"Sprint":[{"name":"W","arg":"x"}]},)"
            R"({"Mark":{"kind":"clear","ts":null}}],"pid":5,"counts":{"B":1,"a":3,"b":2},"raw":null})");
  EXPECT_EQ(*read_json_text<sample::Holder>(*text), holder);
}

// Text beyond ASCII is written as the UTF-8 it is, in keys as in values: escaped,
// each character would take six or twelve bytes for its two to four, and a large text
// would no longer fit its frame.
TEST(JsonWrite, TextBeyondAsciiIsWrittenAsItStands) {
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC";  // "café €"
  EXPECT_EQ(dump_json(Json(text)).value(), "\"" + text + "\"");
  EXPECT_EQ(dump_json(Json::object({{text, text}})).value(), "{\"" + text + "\":\"" + text + "\"}");
}

TEST(JsonWrite, TextThatIsNotUtf8FailsToWrite) {
  sample::Sample value;
  value.text = "\xFF";
  const auto text = write_json_text(value);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message.find("UTF-8"), std::string::npos) << text.error().message;
}

// A record is written field by field, a generic value in it where it stands: the
// text, or the error, must be the one its generic form dumps, whatever the value holds.
TEST(JsonWrite, ARecordsTextIsTheTextOfItsGenericForm) {
  sample::Holder nested;
  nested.pid = std::string("p");
  nested.entries = {std::string("a\"\\\n\x1f\xC3\xA9/"), sample::Mark{"k", std::string("2024")}};
  nested.raw = *read_json_text<Json>(R"({"b":[1,-2,3.5,1e+100,true,null],"a":{"a":"x","a":"y"},"s":"\u0001"})");
  sample::Holder with_bad_raw;
  with_bad_raw.raw = Json{{"fine", "ok"}, {"bad", std::string("\xFF")}};
  sample::Holder with_bad_entry = nested;
  with_bad_entry.entries.push_back(std::string("x\xC3"));
  for (const sample::Holder& value : {sample::Holder{}, nested, with_bad_raw, with_bad_entry}) {
    const auto generic = dump_json(to_json_value(value));
    const auto text = write_json_text(value);
    ASSERT_EQ(text.has_value(), generic.has_value());
    if (generic) {
      EXPECT_EQ(*text, *generic);
      EXPECT_EQ(*read_json_text<sample::Holder>(*text), value);
    } else {
      EXPECT_EQ(text.error().message, generic.error().message);
    }
  }
  std::string out = "[";
  ASSERT_TRUE(append_json_text(out, nested));
  EXPECT_EQ(out, "[" + *dump_json(to_json_value(nested)));
}

}  // namespace
