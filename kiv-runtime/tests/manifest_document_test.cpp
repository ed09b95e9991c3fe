// The manifest document: reading from text and from TOML values, writing back to a
// TOML value, copying, and the debug text of ManifestError.
#include <gtest/gtest.h>

#include "generated_values.hpp"
#include "kiv/records/debug.hpp"
#include "kiv/runtime/manifest.hpp"
#include "toml_cases.hpp"

namespace {

using kiv::runtime::Manifest;
using kiv::runtime::ManifestError;
using kiv::runtime::parse_manifest;
using namespace kiv::runtime::manifest;
using toml_cases::expect_reads;
using toml_cases::fails;
using toml_cases::ReadCase;

constexpr std::string_view kAdapterOnly = R"([adapter]
name = "a"
version = "1"
min_kiv_core_version = "0"
)";

// The record that kAdapterOnly reads to, with every other section left at its default.
Manifest adapter_only() {
  Manifest m;
  m.adapter = Adapter{.name = "a", .version = "1", .min_kiv_core_version = "0"};
  return m;
}

// Lists the top-level keys in the order the table iterates them.
std::vector<std::string> keys_of(const toml::table& table) {
  std::vector<std::string> keys;
  for (auto&& [key, value] : table) keys.emplace_back(key.str());
  return keys;
}

// Reading fills each absent section with its default, and writing leaves those defaults out, so
// only "adapter" is written back.
TEST(ManifestDocument, OnlyAnAdapterTableReadsWithEveryDefaultAndWritesBackAlone) {
  const auto m = parse_manifest(kAdapterOnly);
  ASSERT_TRUE(m) << kiv::records::debug_text(m.error());
  EXPECT_EQ(*m, adapter_only());
  EXPECT_TRUE(m->session.is_empty());
  const auto written = kiv::records::to_toml_table(*m);
  ASSERT_TRUE(written);
  EXPECT_EQ(keys_of(*written), std::vector<std::string>{"adapter"});
}

// Each text binds the key v. expect_reads reads v as a Manifest and compares either the record or
// the error message. The array form is positional with adapter first; fourteen elements are
// expected, so an array of fifteen fails as too long.
TEST(ManifestDocument, ReadingAsAValue) {
  const ReadCase<Manifest> cases[] = {
      {R"(v = { adapter = { name = "a", version = "1", min_kiv_core_version = "0" } })", adapter_only()},
      // Keys outside the fourteen are skipped at the top, whatever they hold.
      {R"([v]
adapter = { name = "a", version = "1", min_kiv_core_version = "0" }
extra = 1
Adapter = { name = "b" }
[v.more]
x = [1, "y"])",
       adapter_only()},
      {R"([v]
Adapter = { name = "a", version = "1", min_kiv_core_version = "0" }
digest = { extractor = "e", source = "s" }
[v.env.X]
direction = "read")",
       fails("missing field `adapter`")},
      // A bad value is reported before the missing `adapter` is settled.
      {R"(v = { digest = { extractor = 1 } })", fails("invalid type: integer `1`, expected a string")},
      {R"(v = { adapter = { name = "a", version = "1", min_kiv_core_version = "0" }, hooks = { h = 1 } })",
       fails("invalid type: integer `1`, expected struct Hook")},
      {R"(v = { adapter = { name = "a", version = "1", min_kiv_core_version = "0" }, strings = "s" })",
       fails("invalid type: string \"s\", expected a map")},
      {R"(v = { adapter = { name = "a", version = "1", min_kiv_core_version = "0" }, hints = {} })",
       fails("invalid type: map, expected a sequence")},
      {R"(v = 5)", fails("invalid type: integer `5`, expected struct Manifest")},
      {R"(v = [{ name = "a", version = "1", min_kiv_core_version = "0" }])", adapter_only()},
      {R"(v = [])", fails("invalid length 0, expected struct Manifest with 14 elements")},
      {R"(v = [["a", "harness", "1", "0"], {}, {}, {}, { strategy = "native" }, ["e"], [], ["p"], ["post_spawn"],
               ["gh_release"], ["s"], {}, {}, [], 1])",
       fails("invalid length 15, expected fewer elements in array")},
  };
  expect_reads<Manifest>(cases);
}

// Errors from text come back as Parse, wrapping an Error whose message ends with the line and
// column. Column 11 in the first case is where the 1 starts in "version = 1".
TEST(ManifestDocument, TextErrorsAreParseErrorsWithTheirPlace) {
  struct Case {
    std::string_view text;
    std::string_view debug;
  };
  const Case cases[] = {
      {"[adapter]\nname = \"a\"\nversion = 1\n",
       R"(Parse(Error("invalid type: integer `1`, expected a string at line 3 column 11")))"},
      {"[adapter]\nname = \"a\nversion = \"1\"\n",
       R"(Parse(Error("Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly prohibited at line 2 column 10")))"},
      {"[adapter]\nname = \"a\"\n[adapter]\nversion = \"1\"\n",
       R"(Parse(Error("Error while parsing table header: cannot redefine existing table 'adapter' at line 3 column 1")))"},
  };
  for (const Case& c : cases) {
    const auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(kiv::records::debug_text(m.error()), c.debug) << c.text;
  }
}

// Three hundred dotted segments follow [strings. Column 262 is the a of the 127th ".a", counting
// the eight characters of "[strings" first.
TEST(ManifestDocument, TooDeeplyNestedTablesAreRefused) {
  std::string text(kAdapterOnly);
  text += "[strings";
  for (int i = 0; i < 300; ++i) text += ".a";
  text += "]\n";
  const auto m = parse_manifest(text);
  ASSERT_FALSE(m);
  EXPECT_EQ(kiv::records::debug_text(m.error()), R"(Parse(Error("nesting deeper than 128 levels at line 5 column 262")))");
}

// Empty tables and keys the manifest does not know read without error. They leave the record equal
// to adapter_only, so nothing but adapter is written back.
TEST(ManifestDocument, EmptyTablesAndUnknownKeysAreNotWrittenBack) {
  const std::string text = "strings = {}\nextra = 1\n" + std::string(kAdapterOnly) + "[session]\n[hooks]\n[other]\nx = 1\n";
  const auto m = parse_manifest(text);
  ASSERT_TRUE(m) << kiv::records::debug_text(m.error());
  EXPECT_EQ(*m, adapter_only());
  const auto written = kiv::records::to_toml_table(*m);
  ASSERT_TRUE(written);
  EXPECT_EQ(keys_of(*written), std::vector<std::string>{"adapter"});
}

// Order is by bytes, not by where the tables appear: "B" (0x42) sorts before both "a" and "b".
TEST(ManifestDocument, NamedTablesAreHeldInByteOrder) {
  std::string text(kAdapterOnly);
  text += "[env.b]\ndirection = \"read\"\n[env.B]\ndirection = \"read\"\n[env.a]\ndirection = \"read\"\n";
  const auto m = parse_manifest(text);
  ASSERT_TRUE(m) << kiv::records::debug_text(m.error());
  std::vector<std::string> names;
  for (const auto& [name, variable] : m->env) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
}

// A fixed seed makes the 300 rounds the same on every run.
TEST(ManifestDocument, WriteThenReadGivesAnEqualManifest) { generated::expect_round_trips<Manifest>(0xd0c, 300); }

// One past the int64 maximum. Reading accepts counts up to that maximum, and writing refuses
// anything larger with this message.
TEST(ManifestDocument, ACountATomlIntegerCannotHoldFailsToWrite) {
  Manifest m = adapter_only();
  m.shell = Shell{.spawn = "s", .close_timeout_ms = 9223372036854775808u};
  const auto written = kiv::records::to_toml_table(m);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "integer 9223372036854775808 is out of range for a TOML integer");
}

// Edits to the copy's profile node and string table must not show in the original, so the copy has
// to hold its own TOML data.
TEST(ManifestDocument, ACopySharesNothingWithItsOriginal) {
  std::string text(kAdapterOnly);
  text += "[profiles.p]\nshell = { spawn = \"s\" }\n[strings]\ngreeting = { file = \"g.txt\" }\n";
  const auto original = parse_manifest(text);
  ASSERT_TRUE(original) << kiv::records::debug_text(original.error());
  Manifest copy = *original;
  ASSERT_EQ(copy, *original);
  copy.profiles.at("p").node().as_table()->insert_or_assign("extra", 1);
  copy.strings.at("greeting").as_table()->insert_or_assign("file", "other.txt");
  EXPECT_FALSE(original->profiles.at("p").node().as_table()->contains("extra"));
  EXPECT_EQ(original->strings.at("greeting").as_table()->at("file").value<std::string>(), "g.txt");
}

// Each variant prints under its own name. A parse error appends its position to its message, and a
// quote inside a profile name is escaped as \".
TEST(ManifestDocument, ErrorsShowTheirVariantInTheirDebugText) {
  EXPECT_EQ(kiv::records::debug_text(ManifestError::parse({"missing field `adapter`", kiv::records::Position{1, 1}})),
            R"(Parse(Error("missing field `adapter` at line 1 column 1")))");
  EXPECT_EQ(kiv::records::debug_text(ManifestError::validation("adapter.name must not be empty")),
            R"(Validation("adapter.name must not be empty"))");
  EXPECT_EQ(kiv::records::debug_text(ManifestError::unknown_profile("p\"")), R"(UnknownProfile("p\""))");
}

}  // namespace
