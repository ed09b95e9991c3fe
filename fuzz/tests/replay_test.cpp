// Every kept fuzz input (the seed corpus and the inputs that once found a fault)
// replayed through its target's check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/fuzz/targets.hpp"
#include "kiv/sys/file.hpp"

namespace kiv::fuzz {
// Test names and failure texts show the target by its name.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }
}  // namespace kiv::fuzz

namespace {

namespace fs = std::filesystem;
using kiv::fuzz::Target;

const fs::path kFuzzDir = KIV_FUZZ_DIR;

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string joined(const std::vector<std::string>& broken) {
  std::string text;
  for (const std::string& what : broken) text += "\n  " + what;
  return text;
}

class Replay : public testing::TestWithParam<Target> {};

TEST_P(Replay, EveryKeptInputKeepsTheInvariants) {
  const Target& target = GetParam();
  for (const char* kind : {"corpus", "regressions"}) {
    for (const fs::path& file : files_in(kFuzzDir / kind / std::string(target.name))) {
      auto bytes = kiv::sys::read_file(file);
      ASSERT_TRUE(bytes.has_value()) << file;
      const kiv::fuzz::Findings findings = target.check(*bytes);
      EXPECT_TRUE(findings.clean()) << file << joined(findings.broken());
    }
  }
}

TEST_P(Replay, EveryTargetHasItsEntryAndASeedCorpus) {
  const std::string name(GetParam().name);
  EXPECT_TRUE(fs::is_regular_file(kFuzzDir / (name + ".cpp"))) << name;
  EXPECT_FALSE(files_in(kFuzzDir / "corpus" / name).empty()) << name;
}

std::string target_name(const testing::TestParamInfo<Target>& target) { return std::string(target.param.name); }

INSTANTIATE_TEST_SUITE_P(Targets, Replay,
                         testing::ValuesIn(kiv::fuzz::all_targets().begin(), kiv::fuzz::all_targets().end()),
                         target_name);

}  // namespace
