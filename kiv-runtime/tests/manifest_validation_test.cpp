// The semantic checks of a parsed manifest, rule by rule in their order, with their
// messages byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kiv/records/debug.hpp"
#include "kiv/runtime/manifest.hpp"

namespace {

using kiv::runtime::ManifestError;
using kiv::runtime::parse_manifest;

// An adapter table with the given name, version and further keys.
std::string adapter(std::string_view name, std::string_view version = "\"1\"", std::string_view more = "") {
  return "[adapter]\nname = " + std::string(name) + "\nversion = " + std::string(version) +
         "\nmin_kiv_core_version = \"0\"\n" + std::string(more);
}

const std::string kHarness = adapter("\"a\"");
const std::string kShell = adapter("\"a\"", "\"1\"", "kind = \"shell\"\n") + "[shell]\nspawn = \"s\"\n";

struct ValidationCase {
  std::string text;
  std::optional<std::string> message;  // none: the manifest is valid
};

TEST(ValidateManifest, RulesInTheirOrder) {
  const ValidationCase cases[] = {
      // 1: the name, trimmed of Unicode white space.
      {adapter(R"("")"), "adapter.name must not be empty"},
      {adapter(R"(" \t ")"), "adapter.name must not be empty"},
      {adapter(R"("\u3000")"), "adapter.name must not be empty"},
      {adapter(R"("\u0085\u00a0\u2028")"), "adapter.name must not be empty"},
      {adapter(R"("\u200b")"), std::nullopt},
      // 2: the version; the name is inserted as written.
      {adapter(R"(" x ")", R"("")"), "adapter ' x ': version must not be empty"},
      {adapter(R"("a")", R"("\u2003\n")"), "adapter 'a': version must not be empty"},
      // 3 and 4: the kind against the presence of [shell]; an absent kind is harness.
      {adapter(R"("a")", R"("1")", "kind = \"shell\"\n"), "shell adapter 'a' is missing its [shell] section"},
      {kHarness + "[shell]\nspawn = \"s\"\n",
       "harness adapter 'a' must not declare a [shell] section (set kind = \"shell\")"},
      {adapter(R"("a")", R"("1")", "kind = \"harness\"\n") + "[shell]\nspawn = \"s\"\n",
       "harness adapter 'a' must not declare a [shell] section (set kind = \"shell\")"},
      {kShell, std::nullopt},
      // 5: a tunnel label needs an enabled tunnel.
      {kShell + "[shell.tunnel]\nprotocol = \"\"\n",
       "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an enabled tunnel's "
       "opaque wire"},
      {kShell + "[shell.tunnel]\nprotocol = \"\"\nenable = true\n", std::nullopt},
      // 6: a class key needs a gated approval of its own capability; the first in byte order is named.
      {kShell + "[shell.capabilities.b]\nclass_key = \"k\"\n[shell.capabilities.a]\nclass_key = \"k\"\n",
       "[shell.capabilities.a]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a class key "
       "only scopes a grant"},
      {kShell + "[shell.capabilities.a]\nclass_key = \"\"\n[shell.capabilities.B]\nclass_key = \"k\"\n",
       "[shell.capabilities.B]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a class key "
       "only scopes a grant"},
      {kShell + "require_approval = \"always\"\n[shell.capabilities.c]\nclass_key = \"k\"\n",
       "[shell.capabilities.c]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a class key "
       "only scopes a grant"},
      {kShell + "[shell.capabilities.a]\nclass_key = \"k\"\nrequire_approval = \"remembered\"\n"
                "[shell.capabilities.b]\nclass_key = \"k\"\nrequire_approval = \"always\"\n",
       std::nullopt},
      // 7: what a history strategy requires; a present text counts, empty or not.
      {kHarness + "[history]\nstrategy = \"fetcher\"\n", "[history] strategy = \"fetcher\" requires `fetcher`"},
      {kHarness + "[history]\nstrategy = \"fetcher\"\nfetcher = \"\"\n", std::nullopt},
      {kHarness + "[history]\nstrategy = \"locate_normalize\"\nlocate_template = \"l\"\n",
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
      {kHarness + "[history]\nstrategy = \"locate_normalize\"\nnormalize_command = \"n\"\n",
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
      {kHarness + "[history]\nstrategy = \"native\"\n", std::nullopt},
      // Rule 7 comes before rule 9 about the same missing template.
      {kHarness + "[digest]\nextractor = \"e\"\n[history]\nstrategy = \"locate_normalize\"\nnormalize_command = \"n\"\n",
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
      // 8: the extractor, trimmed; before rule 10.
      {kHarness + "[digest]\nextractor = \" \\t\\u00a0\"\nsource = \"s\"\n",
       "[digest] requires a non-empty `extractor` command"},
      {kHarness + "[digest]\nextractor = \"  \"\nsource = \"s\"\nwindow_turns = 0\n",
       "[digest] requires a non-empty `extractor` command"},
      // 9: a source of its own, or a [history] template to fall back on, whatever its strategy.
      {kHarness + "[digest]\nextractor = \"e\"\n",
       "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less adapter "
       "pushes via `api digest-entry` and declares no [digest])"},
      {kHarness + "[digest]\nextractor = \"e\"\n[history]\nstrategy = \"native\"\n",
       "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less adapter "
       "pushes via `api digest-entry` and declares no [digest])"},
      {kHarness + "[digest]\nextractor = \"e\"\n[history]\nstrategy = \"native\"\nlocate_template = \"l\"\n",
       std::nullopt},
      {kHarness + "[digest]\nextractor = \"e\"\n[history]\nstrategy = \"fetcher\"\nfetcher = \"f\"\nlocate_template = \"\"\n",
       std::nullopt},
      {kHarness + "[digest]\nextractor = \"e\"\nsource = \"\"\n", std::nullopt},
      // 10: the window.
      {kHarness + "[digest]\nextractor = \"e\"\nsource = \"s\"\nwindow_turns = 0\n",
       "[digest] `window_turns` must be greater than 0"},
      {kHarness + "[digest]\nextractor = \"e\"\nsource = \"s\"\nwindow_turns = 1\narg_truncation = 0\n", std::nullopt},
      // 11: the idle translation binary's path, trimmed.
      {kHarness + "[message-idle-translation-binary]\npath = \" \"\n",
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no translation "
       "binary)"},
      {kHarness + "[message-idle-translation-binary]\npath = \"p\"\n", std::nullopt},
      // 12: an injected variable needs a value; the first in byte order is named.
      {kHarness + "[env.b]\ndirection = \"inject\"\n[env.B]\ndirection = \"inject\"\n",
       "[env.B] direction = \"inject\" requires a `value`"},
      {kHarness + "[env.X]\ndirection = \"inject\"\nvalue = \"\"\n[env.Y]\ndirection = \"read\"\n", std::nullopt},
      // 13: what an update avenue requires.
      {kHarness + "[update]\navenue = \"delegated\"\n", "[update] avenue = \"delegated\" requires `command`"},
      {kHarness + "[update]\navenue = \"delegated\"\ncommand = \"\"\n", std::nullopt},
      {kHarness + "[update]\navenue = \"file_pull\"\n", "[update] avenue = \"file_pull\" requires `repo`"},
      {kHarness + "[update]\navenue = \"file_pull\"\nrepo = \"u/r\"\n",
       "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
      {kHarness + "[update]\navenue = \"file_pull\"\nrepo = \"u/r\"\nsigning_key = \"k\"\n", std::nullopt},
      {kHarness + "[update]\navenue = \"gh_release\"\n",
       "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship updates)"},
      {kHarness + "[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\n", std::nullopt},
      // Only the first broken rule is reported.
      {adapter(R"(" ")") + "[update]\navenue = \"gh_release\"\n", "adapter.name must not be empty"},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto m = parse_manifest(c.text);
    if (!c.message) {
      EXPECT_TRUE(m) << kiv::records::debug_text(m.error());
    } else if (m) {
      ADD_FAILURE() << "valid, wanted: " << *c.message;
    } else {
      EXPECT_EQ(m.error(), ManifestError::validation(*c.message)) << kiv::records::debug_text(m.error());
    }
  }
}

TEST(ValidateManifest, ReaderFailuresAreParseErrorsAndNoRuleRuns) {
  const std::string cases[] = {
      "[adapter\nname = \"\"\n",
      "[digest]\nextractor = \"\"\n",
      adapter(R"("")", R"("1")", "kind = \"Shell\"\n"),
  };
  for (const std::string& text : cases) {
    const auto m = parse_manifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().kind(), ManifestError::Kind::Parse) << kiv::records::debug_text(m.error());
  }
}

}  // namespace
