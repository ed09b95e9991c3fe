// Profiles laid over a manifest: the merge of TOML values, the read-back with its
// checks, the two consent floors and the order in which failures are reported.
#include <gtest/gtest.h>

#include <string>

#include "kiv/records/debug.hpp"
#include "kiv/records/toml.hpp"
#include "kiv/runtime/profile.hpp"
#include "toml_cases.hpp"

namespace {

using kiv::runtime::apply_profile;
using kiv::runtime::apply_shipped_profile;
using kiv::runtime::Manifest;
using kiv::runtime::ManifestError;
using kiv::runtime::merge_toml;
using kiv::runtime::parse_manifest;

// The value of the key `v` of a TOML text.
kiv::records::TomlValue value_of(std::string_view text) {
  // Parses through toml_cases. On a parse failure the test is marked failed and an empty value is
  // returned, so the remaining cases still run.
  auto value = toml_cases::value_of(text);
  if (!value) {
    ADD_FAILURE() << "no TOML: " << value.error().to_string() << "\n" << text;
    return {};
  }
  return std::move(*value);
}

// On a parse failure this marks the test failed and returns a default Manifest instead of
// stopping.
Manifest manifest_of(std::string_view text) {
  auto m = parse_manifest(text);
  if (!m) {
    ADD_FAILURE() << kiv::records::debug_text(m.error()) << "\n" << text;
    return {};
  }
  return std::move(*m);
}

// The cases pin merge_toml's rules. Tables merge key by key at every depth, and an overlay key
// wins over a base key. Arrays are replaced whole, even when they hold tables or are empty. A
// value of another type replaces the old one in either direction, and an empty overlay table
// changes nothing.
TEST(MergeToml, TablesMergeAndEverythingElseIsReplaced) {
  struct Case {
    std::string_view base, overlay, merged;
  };
  const Case cases[] = {
      {"v = { a = { x = 1, y = 2 }, b = 1 }", "v = { a = { y = 3, z = 4 } }", "v = { a = { x = 1, y = 3, z = 4 }, b = 1 }"},
      {"v = { a = { b = { c = 1, d = 2 } } }", "v = { a = { b = { d = [3] } } }", "v = { a = { b = { c = 1, d = [3] } } }"},
      {"v = { l = [1, 2, 3] }", "v = { l = [9] }", "v = { l = [9] }"},
      {"v = { l = [1, 2, 3] }", "v = { l = [] }", "v = { l = [] }"},
      {"v = { l = [{ a = 1 }, { b = 2 }] }", "v = { l = [{ c = 3 }] }", "v = { l = [{ c = 3 }] }"},
      {"v = { t = { x = 1 } }", "v = { t = 5 }", "v = { t = 5 }"},
      {"v = { t = 5 }", "v = { t = { x = 1 } }", "v = { t = { x = 1 } }"},
      {"v = { t = 1979-05-27 }", "v = { u = 2.5 }", "v = { t = 1979-05-27, u = 2.5 }"},
      {"v = { a = 1 }", "v = {}", "v = { a = 1 }"},
      {"v = { a = 1 }", "v = \"s\"", "v = \"s\""},
      {"v = [1]", "v = { a = 1 }", "v = { a = 1 }"},
      {"v = { a = 1, c = { x = 1 }, e = 5, g = 7 }", "v = { b = 2, c = { y = 2 }, d = 4, f = 6 }",
       "v = { a = 1, b = 2, c = { x = 1, y = 2 }, d = 4, e = 5, f = 6, g = 7 }"},
      {"v = { m = 1 }", "v = { a = 1, z = 2 }", "v = { a = 1, m = 1, z = 2 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.overlay));
    const auto base = value_of(c.base);
    const auto overlay = value_of(c.overlay);
    // merge_toml takes nodes, not whole documents, so the value of v may itself be a table, an
    // array or a scalar.
    const auto merged = merge_toml(base.node(), overlay.node());
    ASSERT_TRUE(merged) << merged.error().to_string();
    // Keys from both sides end up in one table whichever side they came from: base m with overlay
    // a and z gives a, m and z.
    EXPECT_EQ(*merged, value_of(c.merged)) << kiv::records::toml_debug_text(merged->node());
    // Both inputs are compared with a fresh parse afterwards, so the merge must leave base and
    // overlay unchanged.
    EXPECT_EQ(base, value_of(c.base));
    EXPECT_EQ(overlay, value_of(c.overlay));
  }
}

// Builds 200 nested tables under the key a by inserting an empty table and stepping into it
// through get_as. 200 is past the limit of 128, and the merge refuses whichever side carries the
// depth.
TEST(MergeToml, NestingBeyondTheLimitIsRefused) {
  toml::table deep;
  toml::table* inner = &deep;
  for (int level = 0; level < 200; ++level) {
    inner->insert_or_assign("a", toml::table{});
    inner = inner->get_as<toml::table>("a");
  }
  const toml::table flat{{"a", 1}};
  const toml::table* const sides[][2] = {{&deep, &flat}, {&flat, &deep}};
  for (const auto& [base, overlay] : sides) {
    const auto merged = merge_toml(*base, *overlay);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message, "nesting deeper than 128 levels");
  }
}

constexpr std::string_view kShellAdapter = R"([adapter]
name = "sh"
kind = "shell"
version = "1"
min_kiv_core_version = "0"
)";

// parent is parsed as manifest text, and overlay is a TOML text whose v is the profile. expected
// is parsed as a manifest when fails is false, and is compared with the error's debug text when it
// is true.
struct ProfileCase {
  std::string_view note;
  std::string parent;        // manifest.toml text
  std::string_view overlay;  // the profile: the value of `v`
  std::string expected;      // manifest.toml text of the result, or the debug text of the error
  bool fails = false;
};

// Builds a shell-kind adapter with its spawn key. shell_keys lands inside [shell] unless it opens
// a table of its own.
std::string shell_with(std::string_view shell_keys) {
  return std::string(kShellAdapter) + "[shell]\nspawn = \"s\"\n" + std::string(shell_keys);
}

// Builds the debug text of the tighten-only error. For example, loosened("over_cap", "Approve",
// "Reject") matches an overlay that sets approve over a parent that reads as Reject.
std::string loosened(std::string_view key, std::string_view merged, std::string_view parent) {
  return "Validation(\"profile loosens a consent floor: " + std::string(key) + " " + std::string(merged) +
         " is laxer than parent " + std::string(parent) + " (tighten-only)\")";
}

TEST(ApplyProfile, MergeRulesFloorsAndTheOrderOfFailures) {
  const std::string harness = "[adapter]\nname = \"h\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n";
  // The failing rows fix the order of checks: errors from the TOML reader come first, then the
  // manifest's validation rules, then the require_approval floor, then the over_cap floor. The
  // equal-settings row expects no over_cap key, so reject must read back equal to a missing
  // over_cap. The over_cap floor row shows that a parent without the key reads as Reject.
  const ProfileCase cases[] = {
      {"an empty profile gives the parent without its shipped profiles",
       "hints = [{ text = \"t\" }]\n" + harness + "[profiles.p]\nadapter = { version = \"2\" }\n", "v = {}",
       "hints = [{ text = \"t\" }]\n" + harness},
      {"a profile sets keys at any depth",
       harness + "[digest]\nextractor = \"e\"\nsource = \"s\"\n",
       "v = { adapter = { version = \"2\" }, digest = { window_turns = 7 } }",
       "[adapter]\nname = \"h\"\nversion = \"2\"\nmin_kiv_core_version = \"0\"\n"
       "[digest]\nextractor = \"e\"\nsource = \"s\"\nwindow_turns = 7\n"},
      {"lists are replaced whole", "hints = [{ text = \"a\" }, { text = \"b\" }]\n" + harness,
       "v = { hints = [{ text = \"c\", regex = true }] }", "hints = [{ text = \"c\", regex = true }]\n" + harness},
      {"an empty list empties it", "hints = [{ text = \"a\" }]\n" + harness, "v = { hints = [] }", harness},
      {"a new capability joins the parent's, with the reader's defaults",
       shell_with("[shell.capabilities.a]\nargs = [\"x\"]\nrequire_approval = \"always\"\n"),
       "v = { shell = { capabilities = { b = {} } } }",
       shell_with("[shell.capabilities.a]\nargs = [\"x\"]\nrequire_approval = \"always\"\n[shell.capabilities.b]\n")},
      {"one key of a capability keeps its others",
       shell_with("[shell.capabilities.a]\nargs = [\"x\"]\nrequire_approval = \"always\"\n"),
       "v = { shell = { capabilities = { a = { class_key = \"k\" } } } }",
       shell_with("[shell.capabilities.a]\nargs = [\"x\"]\nrequire_approval = \"always\"\nclass_key = \"k\"\n")},
      {"keys the manifest does not define ride through and are dropped", harness,
       "v = { extra = { unknown = 1 }, adapter = { Name = \"x\" } }", harness},
      {"shipped profiles in a profile have no effect", harness, "v = { profiles = { q = {} } }", harness},
      {"the approval may be raised", shell_with(""), "v = { shell = { require_approval = \"always\" } }",
       shell_with("require_approval = \"always\"\n")},
      {"equal consent settings pass", shell_with("require_approval = \"remembered\"\nover_cap = \"approve\"\n"),
       "v = { shell = { require_approval = \"remembered\", over_cap = \"reject\" } }",
       shell_with("require_approval = \"remembered\"\n")},
      {"a capability's own approval is not a floor",
       shell_with("[shell.capabilities.a]\nrequire_approval = \"always\"\n"),
       "v = { shell = { capabilities = { a = { require_approval = \"none\" } } } }",
       shell_with("[shell.capabilities.a]\n")},
      {"a harness parent has no floors", harness, "v = { adapter = { kind = \"shell\" }, shell = { spawn = \"s\" } }",
       "[adapter]\nname = \"h\"\nkind = \"shell\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n[shell]\nspawn = \"s\"\n"},
      {"an array replaces the whole document and drops [shell] with its floors",
       shell_with("require_approval = \"always\"\n"), "v = [{ name = \"x\", version = \"1\", min_kiv_core_version = \"0\" }]",
       "[adapter]\nname = \"x\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"},
      // Failures.
      {"the approval floor", shell_with("require_approval = \"remembered\"\n"),
       "v = { shell = { require_approval = \"none\" } }", loosened("require_approval", "None", "Remembered"), true},
      {"the over_cap floor", shell_with(""), "v = { shell = { over_cap = \"approve\" } }",
       loosened("over_cap", "Approve", "Reject"), true},
      {"the approval floor is reported before the over_cap floor", shell_with("require_approval = \"always\"\n"),
       "v = { shell = { require_approval = \"remembered\", over_cap = \"approve\" } }",
       loosened("require_approval", "Remembered", "Always"), true},
      {"a validation rule is reported before a floor", shell_with("require_approval = \"remembered\"\n"),
       "v = { adapter = { name = \"\" }, shell = { require_approval = \"none\" } }",
       R"(Validation("adapter.name must not be empty"))", true},
      {"a [shell] added without the kind breaks a rule", harness, "v = { shell = { spawn = \"s\" } }",
       R"x(Validation("harness adapter 'h' must not declare a [shell] section (set kind = \"shell\")"))x", true},
      {"a reader failure is reported before a rule", shell_with("require_approval = \"remembered\"\n"),
       "v = { adapter = { name = \"\" }, shell = { require_approval = \"Always\" } }",
       R"(Parse(Error("unknown variant `Always`, expected one of `none`, `remembered`, `always`")))", true},
      {"a string replaces the whole document", harness, "v = \"x\"",
       R"(Parse(Error("invalid type: string \"x\", expected struct Manifest")))", true},
      {"a number replaces the whole document", harness, "v = 7",
       R"(Parse(Error("invalid type: integer `7`, expected struct Manifest")))", true},
      {"a value of the wrong type under a known key", harness, "v = { hooks = { h = { fires = 1 } } }",
       R"(Parse(Error("invalid type: integer `1`, expected a string")))", true},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.note);
    const Manifest parent = manifest_of(c.parent);
    // This copy is taken before the call, so the later comparison shows that apply_profile leaves
    // its parent unchanged, on failure as well.
    const Manifest before = parent;
    const auto overlay = value_of(c.overlay);
    const auto result = apply_profile(parent, overlay.node());
    EXPECT_EQ(parent, before);
    if (c.fails) {
      if (result) {
        // When a failing row applies anyway, the failure message shows the manifest it produced.
        ADD_FAILURE() << "applied: " << kiv::records::debug_text(*result);
      } else {
        EXPECT_EQ(kiv::records::debug_text(result.error()), c.expected);
      }
      continue;
    }
    if (!result) {
      ADD_FAILURE() << kiv::records::debug_text(result.error());
      continue;
    }
    // Applying a profile drops the parent's shipped profiles, so the result carries none.
    EXPECT_TRUE(result->profiles.empty());
    const Manifest expected = manifest_of(c.expected);
    // The failure message prints both manifests as debug text.
    EXPECT_TRUE(*result == expected) << "applied: " << kiv::records::debug_text(*result)
                                     << "\nwanted:  " << kiv::records::debug_text(expected);
  }
}

// The parent's window_turns is set to 9223372036854775808, one past the largest signed 64-bit
// value, and no TOML integer can hold that. apply_profile writes the parent out as its merge base,
// so even an empty overlay fails with that serialize error.
TEST(ApplyProfile, AParentThatCannotBeWrittenFails) {
  Manifest parent = manifest_of(
      "[adapter]\nname = \"h\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n[digest]\nextractor = \"e\"\nsource = \"s\"\n");
  parent.digest->window_turns = 9223372036854775808u;
  const auto result = apply_profile(parent, toml::table{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ManifestError::validation("profile base serialize failed: integer 9223372036854775808 is "
                                                      "out of range for a TOML integer"));
}

// Shipped profiles are found by exact name only. A change of case, a trailing space or an empty
// name gives unknown_profile, and so does any name on a manifest with no profiles. A shipped
// profile is held to the same consent floors as an overlay, so lax fails.
TEST(ApplyShippedProfile, LooksTheNameUpExactly) {
  const Manifest m = manifest_of(shell_with("[profiles.strict]\nshell = { require_approval = \"always\" }\n"
                                            "[profiles.lax]\nshell = { over_cap = \"approve\" }\n"));
  const auto strict = apply_shipped_profile(m, "strict");
  ASSERT_TRUE(strict) << kiv::records::debug_text(strict.error());
  EXPECT_EQ(*strict, manifest_of(shell_with("require_approval = \"always\"\n")));

  const auto lax = apply_shipped_profile(m, "lax");
  ASSERT_FALSE(lax);
  EXPECT_EQ(lax.error(), ManifestError::validation(
                             "profile loosens a consent floor: over_cap Approve is laxer than parent Reject (tighten-only)"));

  for (const std::string_view name : {"Strict", "strict ", ""}) {
    const auto unknown = apply_shipped_profile(m, name);
    ASSERT_FALSE(unknown) << name;
    EXPECT_EQ(unknown.error(), ManifestError::unknown_profile(std::string(name)));
  }
  const auto none = apply_shipped_profile(manifest_of(std::string(kShellAdapter) + "[shell]\nspawn = \"s\"\n"), "p");
  ASSERT_FALSE(none);
  EXPECT_EQ(kiv::records::debug_text(none.error()), R"(UnknownProfile("p"))");
}

// Only a table whose one key is file, holding a string, gives a target, and the empty string
// counts. An extra key, a value that is not a string, a differently cased key, an empty table, a
// bare string and an array all give nullopt.
TEST(StringPointerTarget, OnlyATableOfOneStringFileIsAPointer) {
  struct Case {
    std::string_view value;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {R"(v = { file = "a/b.txt" })", "a/b.txt"},
      {R"(v = { file = "" })", ""},
      {R"(v = { file = "x", other = 1 })", std::nullopt},
      {R"(v = { file = 7 })", std::nullopt},
      {R"(v = { File = "x" })", std::nullopt},
      {R"(v = {})", std::nullopt},
      {R"(v = "file")", std::nullopt},
      {R"(v = [{ file = "x" }])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kiv::runtime::string_pointer_target(value_of(c.value).node()), c.target) << c.value;
  }
}

}  // namespace
