// The nesting limit of TOML as manifests and profiles meet it: a document exactly
// as deep as the limit reads, one level more is refused, whichever path it takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kiv/records/debug.hpp"
#include "kiv/records/toml.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/profile.hpp"

namespace {

using kiv::records::kMaxTomlDepth;
using kiv::runtime::apply_profile;
using kiv::runtime::apply_shipped_profile;
using kiv::runtime::merge_toml;
using kiv::runtime::parse_manifest;

constexpr std::string_view kAdapterOnly = R"([adapter]
name = "a"
version = "1"
min_kiv_core_version = "0"
)";

// Concatenates piece count times; a count of zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// A header below the dotted keys `under`, its table `depth` levels down (the root
// table being the first level).
std::string ignored_table(std::string_view under, std::size_t depth) {
  // keys counts the dotted keys in under, one more than its dots: "extra" gives 1, "profiles.p"
  // gives 2. The header then adds depth - 1 - keys further ".x" keys, so with the root the table
  // sits depth levels down; depth must be larger than keys for the unsigned subtraction to hold.
  const auto keys = 1 + static_cast<std::size_t>(std::count(under.begin(), under.end(), '.'));
  return "[" + std::string(under) + repeat(".x", depth - 1 - keys) + "]\n";
}


TEST(NestingLimit, AManifestExactlyAsDeepAsTheLimitReadsAndOneLevelMoreIsAParseErrorWithItsPlace) {
  // With kMaxTomlDepth at 128, the header is "[extra" plus 126 ".x", so 127 keys under the root
  // put the table exactly at the limit.
  const auto at_limit = parse_manifest(std::string(kAdapterOnly) + ignored_table("extra", kMaxTomlDepth));
  ASSERT_TRUE(at_limit) << kiv::records::debug_text(at_limit.error());
  EXPECT_EQ(at_limit->adapter.name, "a");

  const auto past = parse_manifest(std::string(kAdapterOnly) + ignored_table("extra", kMaxTomlDepth + 1));
  ASSERT_FALSE(past);
  EXPECT_EQ(kiv::records::debug_text(past.error()),
            R"(Parse(Error("nesting deeper than 128 levels at line 5 column 260")))");
}

TEST(NestingLimit, AShippedProfileAsDeepAsTheManifestAllowsApplies) {
  // The deep table lies inside shipped profile p, so a profile that the manifest reader accepted
  // at the limit must still merge and read back.
  const auto m = parse_manifest(std::string(kAdapterOnly) + ignored_table("profiles.p", kMaxTomlDepth));
  ASSERT_TRUE(m) << kiv::records::debug_text(m.error());
  const auto applied = apply_shipped_profile(*m, "p");
  ASSERT_TRUE(applied) << kiv::records::debug_text(applied.error());
  EXPECT_EQ(applied->adapter.name, "a");
}

TEST(NestingLimit, AUserProfileExactlyAsDeepAsTheLimitApplies) {
  const auto m = parse_manifest(kAdapterOnly);
  ASSERT_TRUE(m);
  // The user profile is read on its own as a TOML document, not through parse_manifest.
  const auto overlay = kiv::records::parse_toml(ignored_table("extra", kMaxTomlDepth));
  ASSERT_TRUE(overlay) << overlay.error().to_string();
  const auto applied = apply_profile(*m, *overlay);
  ASSERT_TRUE(applied) << kiv::records::debug_text(applied.error());
  EXPECT_EQ(applied->adapter.name, "a");
}

TEST(NestingLimit, MergeTakesEitherSideAtTheLimitAndRefusesOneLevelMore) {
  const toml::table flat{{"b", 1}};
  // Each depth is tried with the deep table as base and as overlay, so the limit holds whichever
  // side brings the depth.
  for (const std::size_t depth : {kMaxTomlDepth, kMaxTomlDepth + 1}) {
    // Built by the parser itself, as no text this deep passes parse_toml.
    const toml::table deep = toml::parse(ignored_table("a", depth), std::string_view{});
    const toml::table* const sides[][2] = {{&deep, &flat}, {&flat, &deep}};
    for (const auto& [base, overlay] : sides) {
      const auto merged = merge_toml(*base, *overlay);
      if (depth == kMaxTomlDepth) {
        ASSERT_TRUE(merged) << merged.error().to_string();
        // A merge at the limit must also give a value that stays within it.
        EXPECT_FALSE(kiv::records::nesting_exceeds(merged->node(), kMaxTomlDepth));
      } else {
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error().to_string(), "nesting deeper than 128 levels");
      }
    }
  }
}

}  // namespace
