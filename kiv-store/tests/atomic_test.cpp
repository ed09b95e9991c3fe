#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "kiv/store/atomic.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"

namespace {

using namespace kiv::store;
using kiv::sys::IoError;
using kiv::sys::IoErrorKind;
using kiv::sys::IoResult;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

kiv::sys::TempDir temp() { return kiv::sys::TempDir::create("kiv-atomic-").value(); }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A rename that fails with the given errors first, then does the real rename; the
// pauses asked for are recorded instead of slept.
struct ScriptedSteps {
  explicit ScriptedSteps(std::vector<int> errors) : failures(std::move(errors)) {}
  std::vector<int> failures;
  int renames = 0;
  std::vector<milliseconds> pauses;

  ReplaceSteps steps() {
    return ReplaceSteps{[this](const fs::path& from, const fs::path& to) -> IoResult<void> {
                          const auto attempt = static_cast<std::size_t>(renames++);
                          if (attempt < failures.size()) return kiv::sys::io_fail(IoError::from_errno(failures[attempt]));
                          return rename_once(from, to);
                        },
                        [this](milliseconds pause) { pauses.push_back(pause); }};
  }
};

TEST(WriteAtomic, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  const auto dir = temp();
  const fs::path target = dir.path() / "info.json";
  ASSERT_TRUE(write_atomic(target, "old content"));
  ASSERT_TRUE(kiv::sys::write_file(dir.path() / "info.json.tmp", "stale and longer than the new bytes"));
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(kiv::sys::read_file(target).value(), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"info.json"});
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(kiv::sys::read_file(target).value(), "");
}

TEST(WriteAtomic, AMissingFolderFailsBeforeAnythingIsCreated) {
  const auto dir = temp();
  const auto result = write_atomic(dir.path() / "absent" / "info.json", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteAtomic, TheTemporaryFileLiesBesideTheTarget) {
  struct Case {
    fs::path target;
    fs::path tmp;
  };
  for (const Case& c : {Case{"/f/info.json", "/f/info.json.tmp"}, Case{"record.toml", "record.toml.tmp"},
                        Case{"/f/", "/f/epoch.tmp"}, Case{"/f/bad\xFFname", "/f/epoch.tmp"}}) {
    EXPECT_EQ(temporary_path(c.target), c.tmp) << c.target;
  }
}

TEST(WriteAtomic, RetriesTransientRenameFailures) {
  const auto dir = temp();
  const fs::path target = dir.path() / "info.json";
  ScriptedSteps script({EBUSY, EACCES});
  ASSERT_TRUE(write_atomic_inner(target, "bytes", script.steps()));
  EXPECT_EQ(script.renames, 3);
  EXPECT_EQ(script.pauses, (std::vector<milliseconds>{milliseconds(2), milliseconds(4)}));
  EXPECT_EQ(kiv::sys::read_file(target).value(), "bytes");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"info.json"});
}

TEST(WriteAtomic, ARenameThatFailsForGoodKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  struct Case {
    std::vector<int> failures;
    int renames;
    std::size_t pauses;
    int returned;
  };
  for (const Case& c : {Case{{ENOENT}, 1, 0, ENOENT}, Case{{EIO}, 1, 0, EIO}, Case{{EPIPE}, 1, 0, EPIPE},
                        Case{std::vector<int>(10, EPERM), 10, 9, EPERM},
                        Case{{EACCES, EACCES, ENOSPC}, 3, 2, ENOSPC}}) {
    const auto dir = temp();
    const fs::path target = dir.path() / "info.json";
    ASSERT_TRUE(write_atomic(target, "old"));
    ScriptedSteps script(c.failures);
    const auto result = write_atomic_inner(target, "new", script.steps());
    ASSERT_FALSE(result) << c.returned;
    EXPECT_EQ(result.error().os_code, c.returned);
    EXPECT_EQ(script.renames, c.renames) << c.returned;
    EXPECT_EQ(script.pauses.size(), c.pauses) << c.returned;
    EXPECT_EQ(kiv::sys::read_file(target).value(), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"info.json"});
  }
}

TEST(WriteAtomic, ARealRenameOntoAFolderFailsAtOnce) {
  const auto dir = temp();
  const fs::path target = dir.path() / "taken";
  fs::create_directory(target);
  ASSERT_TRUE(kiv::sys::write_file(target / "inside", "kept"));
  const auto result = write_atomic(target, "x");
  ASSERT_FALSE(result);
  EXPECT_FALSE(is_transient(result.error()));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(kiv::sys::read_file(target / "inside").value(), "kept");
}

TEST(RetryTransient, StopsAtTheLimitWithoutAFinalPause) {
  const IoError busy = IoError::from_errno(EBUSY);
  struct Case {
    std::uint32_t limit;
    int runs;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{10, 10}}) {
    int runs = 0;
    std::vector<milliseconds> pauses;
    const auto result = retry_transient(
        c.limit, [&]() -> IoResult<void> { return ++runs, kiv::sys::io_fail(busy); },
        [&](milliseconds pause) { pauses.push_back(pause); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), busy);
    EXPECT_EQ(runs, c.runs) << c.limit;
    EXPECT_EQ(pauses.size(), static_cast<std::size_t>(c.runs - 1)) << c.limit;
    if (c.limit == 10) {
      const std::vector<milliseconds> expected{milliseconds(2),  milliseconds(4),  milliseconds(6),
                                               milliseconds(8),  milliseconds(10), milliseconds(12),
                                               milliseconds(14), milliseconds(16), milliseconds(18)};
      EXPECT_EQ(pauses, expected);
    }
  }
}

TEST(RetryTransient, TransientMeansTheLinuxCodesNotTheWindowsNumbers) {
  struct Case {
    IoError error;
    bool transient;
  };
  for (const Case& c : {
           Case{IoError::from_errno(EACCES), true},
           Case{IoError::from_errno(EPERM), true},
           Case{IoError::from_errno(EBUSY), true},
           Case{IoError::from_errno(EIO), false},    // 5
           Case{IoError::from_errno(EPIPE), false},  // 32
           Case{IoError::from_errno(ENOENT), false},
           Case{IoError::custom(IoErrorKind::PermissionDenied, "no"), true},
           Case{IoError::custom(IoErrorKind::Other, "no"), false},
       }) {
    EXPECT_EQ(is_transient(c.error), c.transient) << c.error.debug();
  }
}

TEST(RetryTransient, BackoffDoublesUpToFiftyMilliseconds) {
  EXPECT_EQ(backoff(1), milliseconds(2));
  EXPECT_EQ(backoff(9), milliseconds(18));
  EXPECT_EQ(backoff(25), milliseconds(50));
  EXPECT_EQ(backoff(26), milliseconds(50));
  EXPECT_EQ(backoff(UINT32_MAX), milliseconds(50));
}

}  // namespace
