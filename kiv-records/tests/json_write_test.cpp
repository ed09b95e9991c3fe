#include <gtest/gtest.h>

#include "kiv/records/json.hpp"
#include "sample_records.hpp"

namespace {

using kiv::records::read_json_text;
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

TEST(JsonWrite, TextThatIsNotUtf8FailsToWrite) {
  sample::Sample value;
  value.text = "\xFF";
  const auto text = write_json_text(value);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message.find("UTF-8"), std::string::npos) << text.error().message;
}

}  // namespace
