/*
 * Tests reading records from TOML text and from toml::table values, and writing them back with
 * to_toml_table. The RecordSchema specializations for the local records sit in kiv::records,
 * beside the sample schemas, so the same readers and writers handle them. Errors from text reads
 * end with a line and column; errors from value reads carry none. Other tests cover which members
 * a write leaves out, the signed 64-bit ceiling on written integers, the nesting limit and the
 * escaping done by toml_basic_string.
 */
#include <gtest/gtest.h>

#include "kiv/records/toml.hpp"
#include "sample_records.hpp"

namespace {

using kiv::records::read_toml_text;
using kiv::records::read_toml_value;
using kiv::records::to_toml_table;

struct Settings {
  std::string name;
  sample::Color color = sample::Color::Red;
  std::optional<std::uint64_t> limit;
  std::optional<bool> collapse;
  std::vector<std::string> hosts;
  std::map<std::string, sample::Inner> tools;
  // Holds any TOML value, so the deep-nesting test can hang a 200-level header under this key.
  kiv::records::TomlValue extra;
  bool operator==(const Settings&) const = default;
};

// A member whose own test says when the writers leave it out.
struct Window {
  bool open = false;
  std::optional<std::string> label;
  // An empty label still counts as present, so Window{false, ""} is not default; the omission test
  // relies on that.
  bool is_default() const { return !open && !label; }
  bool operator==(const Window&) const = default;
};

struct Room {
  std::string name;
  Window window;
  bool operator==(const Room&) const = default;
};

}  // namespace

namespace kiv::records {
template <>
struct RecordSchema<Window> {
  static constexpr std::string_view name = "Window";
  static constexpr auto fields = std::make_tuple(defaulted("open", &Window::open), optional("label", &Window::label));
};

template <>
struct RecordSchema<Room> {
  static constexpr std::string_view name = "Room";
  // The writer drops window whenever Window::is_default returns true, so Room{"r", Window{}} is
  // written without that key.
  static constexpr auto fields = std::make_tuple(
      required("name", &Room::name), defaulted("window", &Room::window, nullptr, omit_when<&Window::is_default>()));
};

template <>
struct RecordSchema<Settings> {
  static constexpr std::string_view name = "Settings";
  // color is left out when it equals Red, its default. extra is always written, so a Settings
  // holding only a name writes the keys "extra" and "name".
  static constexpr auto fields = std::make_tuple(
      required("name", &Settings::name),
      defaulted("color", &Settings::color, nullptr, omit_when_default<sample::Color>()),
      optional("limit", &Settings::limit),
      optional("collapse", &Settings::collapse),
      listed("hosts", &Settings::hosts),
      listed("tools", &Settings::tools),
      defaulted("extra", &Settings::extra));
};
}  // namespace kiv::records

namespace {

TEST(TomlText, ReadsTablesWithDefaultsAndPositions) {
  // tools.b comes before tools.a in the text, but std::map keeps its keys sorted, so begin() is
  // "a".
  const auto settings = read_toml_text<Settings>(
      "name = \"n\"\nlimit = 0\ncollapse = false\n[tools.b]\nname = \"B\"\n[tools.a]\nname = \"A\"\narg = \"x\"\n");
  ASSERT_TRUE(settings) << settings.error().to_string();
  // Zero and false read as present values, not as absent ones.
  EXPECT_EQ(settings->limit, std::optional<std::uint64_t>(0));
  EXPECT_EQ(settings->collapse, std::optional<bool>(false));
  ASSERT_EQ(settings->tools.size(), 2u);
  EXPECT_EQ(settings->tools.begin()->first, "a");
}

TEST(TomlText, ErrorsCarryTheirPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Positions point at the offending value: in "tools = { a = \"x\" }" the quote before x is
  // column 15. The last case keeps the parser's own message, raised before any mapping.
  for (const Case& c : {
           Case{"name = \"n\"\nlimit = -1\n", "invalid value: integer `-1`, expected u64 at line 2 column 9"},
           Case{"name = \"n\"\nlimit = 1500.0\n", "invalid type: floating point `1500.0`, expected u64 at line 2 column 9"},
           Case{"name = \"n\"\ncollapse = 1\n", "invalid type: integer `1`, expected a boolean at line 2 column 12"},
           Case{"name = \"n\"\ncolor = \"Red\"\n",
                "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 2 column 9"},
           Case{"name = \"n\"\ncolor = {}\n", "invalid type: map, expected enum Color at line 2 column 9"},
           Case{"name = \"n\"\n[tools.a]\narg = \"x\"\n", "missing field `name` at line 2 column 1"},
           Case{"name = \"n\"\ntools = { a = \"x\" }\n", "invalid type: string \"x\", expected struct Inner at line 2 column 15"},
           Case{"name = \"n\"\nname = \"m\"\n", "Error while parsing key-value pair: cannot redefine existing string 'name' at line 2 column 8"},
       }) {
    const auto settings = read_toml_text<Settings>(c.text);
    ASSERT_FALSE(settings) << c.text;
    EXPECT_EQ(settings.error().to_string(), c.message) << c.text;
  }
}

TEST(TomlText, PositionalFormOfARecordValue) {
  auto settings = read_toml_text<Settings>("name = \"n\"\ntools.x = [\"only-name\"]\n");
  ASSERT_TRUE(settings) << settings.error().to_string();
  // A one-element array fills name by position, and arg keeps its empty default.
  EXPECT_EQ(settings->tools.at("x"), (sample::Inner{"only-name", ""}));
  settings = read_toml_text<Settings>("name = \"n\"\ntools.x = []\n");
  ASSERT_FALSE(settings);
  // The count names both fields of Inner, though only name is required.
  EXPECT_EQ(settings.error().message, "invalid length 0, expected struct Inner with 2 elements");
  settings = read_toml_text<Settings>("name = \"n\"\ntools.x = [\"a\", \"b\", \"c\"]\n");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message, "invalid length 3, expected fewer elements in array");
}

TEST(TomlValue, WriteThenReadGivesAnEqualRecordAndCarriesNoPosition) {
  Settings settings;
  settings.name = "n";
  settings.color = sample::Color::Green;
  // 2^63 - 1, the largest TOML integer, so the write succeeds;
  // CountAboveTheSignedRangeFailsToWrite tries one more.
  settings.limit = 9223372036854775807u;
  settings.collapse = false;
  settings.hosts = {"h", "h"};
  settings.tools = {{"b", {"B", ""}}, {"a", {"A", "x"}}};
  const auto table = to_toml_table(settings);
  ASSERT_TRUE(table) << table.error().message;
  const auto back = read_toml_value<Settings>(*table);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, settings);

  // A value read has no text to point into, so the error message below ends without " at line".
  toml::table broken = *table;
  broken.insert_or_assign("limit", -3);
  const auto error = read_toml_value<Settings>(broken);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().to_string(), "invalid value: integer `-3`, expected u64");
}

TEST(TomlValue, OmitsDefaultsAndAbsentValues) {
  Settings settings;
  settings.name = "n";
  const auto table = to_toml_table(settings);
  ASSERT_TRUE(table);
  std::vector<std::string> keys;
  // The keys are compared in the order the table iterates them.
  for (auto&& [key, value] : *table) keys.emplace_back(key.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"extra", "name"}));
}

TEST(TomlValue, CountAboveTheSignedRangeFailsToWrite) {
  Settings settings;
  settings.name = "n";
  settings.limit = 9223372036854775808u;
  const auto table = to_toml_table(settings);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message, "integer 9223372036854775808 is out of range for a TOML integer");
}

TEST(TomlValue, DeepNestingIsRefused) {
  std::string text = "name = \"n\"\n[extra";
  // 200 dotted levels under extra, well past the 128-level limit.
  for (int i = 0; i < 200; ++i) text += ".a";
  text += "]\n";
  const auto settings = read_toml_text<Settings>(text);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message, "nesting deeper than 128 levels");
}

TEST(TomlBasicString, EscapesWhatTomlRequires) {
  EXPECT_EQ(kiv::records::toml_basic_string("a\"b\\c\n\x01'"), "\"a\\\"b\\\\c\\n\\u0001'\"");
  const std::string doc = "k = " + kiv::records::toml_basic_string("C:\\x \"y\"\t\x7f");
  // Tab and DEL must come back unchanged when the written string is parsed as TOML.
  const auto parsed = kiv::records::parse_toml(doc);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->at("k").value<std::string>(), "C:\\x \"y\"\t\x7f");
}

TEST(TomlValue, MemberTestDecidesTheOmission) {
  const auto plain = to_toml_table(Room{"r", Window{}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("window"));
  // The empty label makes is_default false, so window is written and must read back equal.
  const Room labelled{"r", Window{false, ""}};
  const auto table = to_toml_table(labelled);
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->contains("window"));
  const auto back = read_toml_value<Room>(*table);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, labelled);
}

}  // namespace
