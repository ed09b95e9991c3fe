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

// Inputs that show a fault whose fix is under way elsewhere: the check still breaks
// on each, and a case that holds now must leave this list.
struct PendingCase {
  std::string_view target;
  std::string_view file;  // under fuzz/regressions/<target>/
  std::string_view fault;
};

constexpr std::string_view kNul = "a NUL byte ends a JSON text early";
constexpr std::string_view kRepeatedKey = "a repeated key inside a payload is merged, the last one winning";
constexpr std::string_view kRawMessage = "reader messages carry found strings raw and whole";
constexpr std::string_view kRawTomlMessage = "the TOML reader's messages quote the text raw";

constexpr PendingCase kPendingCases[] = {
    {"frame_body", "nul-after-envelope", kNul},
    {"transcript_line", "nul-after-record", kNul},
    {"info_json", "nul-after-object", kNul},
    {"sessions_log", "nul-after-entry", kNul},
    {"digest_log", "nul-hides-bytes-that-are-not-utf8", kNul},
    {"frame_body", "repeated-role-in-hello", kRepeatedKey},
    {"frame_body", "repeated-id-in-request", kRepeatedKey},
    {"transcript_line", "unknown-role-with-a-line-feed", kRawMessage},
    {"transcript_line", "long-role", kRawMessage},
    {"digest_log", "forged-report-line", kRawMessage},
    {"manifest", "line-feed-in-toml-message", kRawTomlMessage},
    {"record_toml", "control-byte-in-toml-message", kRawTomlMessage},
};

const PendingCase* pending_case(std::string_view target, std::string_view file) {
  for (const PendingCase& c : kPendingCases) {
    if (c.target == target && c.file == file) return &c;
  }
  return nullptr;
}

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
      const std::string name = file.filename().string();
      const PendingCase* pending = kind == std::string_view("regressions") ? pending_case(target.name, name) : nullptr;
      auto bytes = kiv::sys::read_file(file);
      ASSERT_TRUE(bytes.has_value()) << file;
      const kiv::fuzz::Findings findings = target.check(*bytes);
      if (pending != nullptr) {
        EXPECT_FALSE(findings.clean()) << file << " holds now (" << pending->fault << "): take it off the pending list";
      } else {
        EXPECT_TRUE(findings.clean()) << file << joined(findings.broken());
      }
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

TEST(PendingCases, EachNamesAKeptRegression) {
  for (const PendingCase& c : kPendingCases) {
    EXPECT_NE(kiv::fuzz::find_target(c.target), nullptr) << c.target;
    EXPECT_TRUE(fs::is_regular_file(kFuzzDir / "regressions" / std::string(c.target) / std::string(c.file)))
        << c.target << "/" << c.file;
  }
}

}  // namespace
