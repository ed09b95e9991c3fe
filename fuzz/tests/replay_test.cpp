// Every kept fuzz input (the seed corpus, the inputs too large to start fuzz runs from
// and the inputs that once found a fault) replayed, grown, through its target's check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/fuzz/growth.hpp"
#include "kiv/fuzz/targets.hpp"
#include "kiv/sys/file.hpp"

namespace kiv::fuzz {
// Test names and failure texts show the target by its name.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }
}  // namespace kiv::fuzz

namespace {

namespace fs = std::filesystem;
using kiv::fuzz::Target;

// Replays every input kept under KIV_FUZZ_DIR, in each target's corpus, large and regressions
// folders, through check_input and expects no findings. Also checks that each target has an entry
// source file and a non-empty seed corpus. A further test grows every kept input that carries a
// growth marker. For each size in kGrowthSizes, it requires some piece to land within 64 bytes
// below that size and some within 64 bytes above it. The targets run as a parameterized suite,
// each instance named after its target.
const fs::path kFuzzDir = KIV_FUZZ_DIR;
constexpr const char* kKeptFolders[] = {"corpus", "large", "regressions"};

// The error_code overload turns a missing folder into an empty list rather than an exception; the
// seed-corpus test is what catches an empty corpus. Sorting makes the replay order the same on
// every run.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Puts each broken invariant on its own indented line after the file name in the failure message.
std::string joined(const std::vector<std::string>& broken) {
  std::string text;
  for (const std::string& what : broken) text += "\n  " + what;
  return text;
}

class Replay : public testing::TestWithParam<Target> {};

TEST_P(Replay, EveryKeptInputKeepsTheInvariants) {
  const Target& target = GetParam();
  for (const char* kind : kKeptFolders) {
    for (const fs::path& file : files_in(kFuzzDir / kind / std::string(target.name))) {
      auto bytes = kiv::sys::read_file(file);
      ASSERT_TRUE(bytes.has_value()) << file;
      const kiv::fuzz::Findings findings = kiv::fuzz::check_input(target, *bytes);
      EXPECT_TRUE(findings.clean()) << file << joined(findings.broken());
    }
  }
}

TEST_P(Replay, EveryTargetHasItsEntryAndASeedCorpus) {
  const std::string name(GetParam().name);
  EXPECT_TRUE(fs::is_regular_file(kFuzzDir / (name + ".cpp"))) << name;
  EXPECT_FALSE(files_in(kFuzzDir / "corpus" / name).empty()) << name;
}

// The lengths that markers aim at in a grown input: of its lines, its frame bodies or
// of the whole.
std::vector<std::size_t> piece_lengths(std::string_view input, kiv::fuzz::Pieces pieces) {
  std::vector<std::size_t> lengths;
  switch (pieces) {
    case kiv::fuzz::Pieces::Whole:
      lengths.push_back(input.size());
      break;
    case kiv::fuzz::Pieces::Lines:
      for (std::size_t start = 0; start < input.size();) {
        // When a line has no feed, npos is clipped to the end, so a last line without a feed still
        // counts. A trailing feed adds no empty line: "a\n" gives {1}.
        const std::size_t feed = std::min(input.find('\n', start), input.size());
        lengths.push_back(feed - start);
        start = feed + 1;
      }
      break;
    case kiv::fuzz::Pieces::Frames:
      // A length that runs past the input is cut to what remains, as grown() does with such a
      // frame. Fewer than 4 trailing bytes end the walk uncounted.
      for (std::size_t at = 0; input.size() - at >= 4;) {
        std::uint32_t length = 0;
        for (std::size_t n = 0; n < 4; ++n) length = (length << 8) | static_cast<unsigned char>(input[at + n]);
        const std::size_t body = std::min<std::size_t>(length, input.size() - at - 4);
        lengths.push_back(body);
        at += 4 + body;
      }
      break;
  }
  return lengths;
}

// The replay takes the readers across every size where they change how they keep
// their storage, from both sides.
TEST(KeptInputs, GrowJustBelowAndJustAboveEverySize) {
  // For a size S, a piece of S - 64 counts as just below it, while a piece of S itself counts as
  // neither below nor above.
  constexpr std::size_t kJust = 64;
  std::vector<std::size_t> lengths;
  for (const Target& target : kiv::fuzz::all_targets()) {
    // The grows value says whether lines, frame bodies or the whole input are measured; targets
    // without one are not grown.
    if (!target.grows) continue;
    for (const char* kind : kKeptFolders) {
      for (const fs::path& file : files_in(kFuzzDir / kind / std::string(target.name))) {
        auto bytes = kiv::sys::read_file(file);
        ASSERT_TRUE(bytes.has_value()) << file;
        // Inputs without a growth marker keep their own size and are skipped.
        if (bytes->find(kiv::fuzz::kGrowthMarker) == std::string::npos) continue;
        for (const std::size_t length : piece_lengths(kiv::fuzz::grown(*bytes, *target.grows), *target.grows)) {
          lengths.push_back(length);
        }
      }
    }
  }
  for (const std::size_t size : kiv::fuzz::kGrowthSizes) {
    EXPECT_TRUE(std::any_of(lengths.begin(), lengths.end(),
                            [&](std::size_t length) { return length < size && size - length <= kJust; }))
        << "no kept input grows to just below " << size << " bytes";
    EXPECT_TRUE(std::any_of(lengths.begin(), lengths.end(),
                            [&](std::size_t length) { return length > size && length - size <= kJust; }))
        << "no kept input grows to just above " << size << " bytes";
  }
}

// Names each instance after its target, so the runner lists and filters Replay tests per target.
std::string target_name(const testing::TestParamInfo<Target>& target) { return std::string(target.param.name); }

INSTANTIATE_TEST_SUITE_P(Targets, Replay,
                         testing::ValuesIn(kiv::fuzz::all_targets().begin(), kiv::fuzz::all_targets().end()),
                         target_name);

}  // namespace
