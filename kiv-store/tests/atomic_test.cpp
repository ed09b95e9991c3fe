/*
 * Tests write_atomic, which replaces a target through a temporary file beside it, and
 * temporary_path, which names that file. They also test write_atomic_inner, whose ReplaceSteps
 * supply the rename and the pause, so a test can script failures and record pauses. Then they test
 * the pieces the retry loop is built on: retry_transient, is_transient and backoff. ScriptedSteps
 * feeds a list of errno values to the rename before doing a real one. Most tests loop over small
 * case tables and compare the folder's sorted entries, to prove that nothing stray was left
 * behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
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

// Names are sorted so comparisons do not depend on the order in which the directory lists entries.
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
                          // renames counts every call, including the final real one, so a script
                          // of two errors ends with renames equal to 3.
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
  // A stale temporary file longer than the new content must neither survive nor leave its tail
  // bytes in the target.
  ASSERT_TRUE(kiv::sys::write_file(dir.path() / "info.json.tmp", "stale and longer than the new bytes"));
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(kiv::sys::read_file(target).value(), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"info.json"});
  // Empty content is a valid replacement and yields an empty target.
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(kiv::sys::read_file(target).value(), "");
}

TEST(WriteAtomic, AReaderSeesTheOldOrTheNewContentNeverAMixture) {
  const auto dir = temp();
  const fs::path target = dir.path() / "record.toml";
  const std::string first(256 * 1024, 'a');
  // The two contents differ in size and byte, so any cut or mixed read matches neither.
  const std::string second(128 * 1024, 'b');
  ASSERT_TRUE(write_atomic(target, first));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto bytes = kiv::sys::read_file(target);
      // A failed read also counts, so the target must never vanish in the middle of a replacement.
      if (!bytes || (*bytes != first && *bytes != second)) ++mixed;
    }
  });
  int failed_writes = 0;
  for (int i = 0; i < 100; ++i) failed_writes += write_atomic(target, i % 2 == 0 ? second : first) ? 0 : 1;
  done.store(true);
  reader.join();
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(mixed.load(), 0);
}

TEST(WriteAtomic, AMissingFolderFailsBeforeAnythingIsCreated) {
  const auto dir = temp();
  const auto result = write_atomic(dir.path() / "absent" / "info.json", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::NotFound);
  // The folder stays empty: the missing folder is found before a temporary file is made.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteAtomic, TheTemporaryFileLiesBesideTheTarget) {
  struct Case {
    fs::path target;
    fs::path tmp;
  };
  // The temporary name is the target's file name plus ".tmp" in the same folder, including names
  // that start with or consist of dots. A name that is not UTF-8 maps to "epoch.tmp" instead.
  for (const Case& c : {Case{"/f/info.json", "/f/info.json.tmp"}, Case{"record.toml", "record.toml.tmp"},
                        Case{"/f/bad\xFFname", "/f/epoch.tmp"}, Case{"/f/...", "/f/....tmp"},
                        Case{"/f/.info", "/f/.info.tmp"}}) {
    EXPECT_EQ(temporary_path(c.target).value(), c.tmp) << c.target;
  }
}

TEST(WriteAtomic, ATargetThatNamesNoFileIsRefusedBeforeAnythingIsCreated) {
  const auto dir = temp();
  const fs::path inner = dir.path() / "inner";
  fs::create_directory(inner);
  ASSERT_TRUE(kiv::sys::write_file(dir.path() / "kept", "kept"));
  // Each names a folder or nothing: "epoch.tmp" or "...tmp" would be written in a
  // folder other than the one whose entry is replaced, or the rename could only fail.
  for (const fs::path& target : {inner / "..", inner / ".", inner / "", fs::path(inner.native() + "/"),
                                 fs::path(""), fs::path("/")}) {
    // temporary_path already refuses these targets, so write_atomic fails with InvalidInput and
    // creates nothing in either folder.
    EXPECT_FALSE(temporary_path(target)) << target;
    const auto result = write_atomic(target, "x");
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error().kind, IoErrorKind::InvalidInput) << target;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"inner", "kept"})) << target;
    EXPECT_TRUE(names_in(inner).empty()) << target;
  }
  EXPECT_EQ(kiv::sys::read_file(dir.path() / "kept").value(), "kept");
}

TEST(WriteAtomic, ANulInTheTargetIsRefusedNeverCut) {
  const auto dir = temp();
  // The second name is no UTF-8, so its temporary file is "epoch.tmp", free of the
  // NUL: the rename itself must refuse the target rather than reach "bad\xFF".
  for (const std::string& name : {std::string("info.json\0x", 11), std::string("bad\xFF\0x", 6)}) {
    const fs::path target = dir.path() / name;
    const auto result = write_atomic(target, "x");
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error().kind, IoErrorKind::InvalidInput) << target;
    EXPECT_TRUE(names_in(dir.path()).empty()) << target;
  }
}

TEST(WriteAtomic, ATemporaryPathThatIsNoRegularFileIsNeitherFollowedNorWaitedOn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tmp, const fs::path& elsewhere)> make;
  };
  // Each case puts something other than a regular file at the temporary path: a symlink, a FIFO,
  // or a directory.
  const Case cases[] = {
      {"a link to another file", [](const fs::path& tmp, const fs::path& elsewhere) { fs::create_symlink(elsewhere, tmp); }},
      {"a FIFO without a reader", [](const fs::path& tmp, const fs::path&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& tmp, const fs::path&) { fs::create_directory(tmp); }},
  };
  for (const Case& c : cases) {
    const auto dir = temp();
    const fs::path target = dir.path() / "info.json";
    const fs::path elsewhere = dir.path() / "elsewhere";
    ASSERT_TRUE(write_atomic(target, "old"));
    ASSERT_TRUE(kiv::sys::write_file(elsewhere, "untouched"));
    c.make(dir.path() / "info.json.tmp", elsewhere);
    // The write must fail instead of writing through the link, blocking on the FIFO's open, or
    // writing into the folder.
    EXPECT_FALSE(write_atomic(target, "new")) << c.name;
    EXPECT_EQ(kiv::sys::read_file(target).value(), "old") << c.name;
    // The file the link points at must stay unchanged.
    EXPECT_EQ(kiv::sys::read_file(elsewhere).value(), "untouched") << c.name;
  }
}

TEST(WriteAtomic, RetriesTransientRenameFailures) {
  const auto dir = temp();
  const fs::path target = dir.path() / "info.json";
  // EBUSY and then EACCES are both transient, so the third, real rename succeeds after pauses of
  // backoff(1), 2 ms, and backoff(2), 4 ms.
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
  // ENOENT, EIO and EPIPE are not transient, so there is one rename and no pause. Ten EPERM errors
  // use up the ten attempts with nine pauses. With EACCES, EACCES, ENOSPC the loop stops at the
  // first non-transient error and returns it.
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
    // After a failure that holds for good, the temporary file is removed and only the old target
    // remains.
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
  // Renaming a file onto a directory that has content fails with an error that is not transient,
  // so it is not retried. The directory and its content stay as they were.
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
  // A limit of 0 still runs once. Otherwise there are as many runs as the limit and one pause
  // fewer, since no pause follows the last run.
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
      // The pause before retry k is backoff(k), 2k ms, so nine pauses run from 2 to 18 ms.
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
  // An IoError built with a custom kind counts by that kind: PermissionDenied is transient and
  // Other is not.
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
  // backoff(n) is 2n ms, capped at 50 ms. n of 25 reaches the cap exactly, and UINT32_MAX shows
  // that the product does not wrap below it.
  EXPECT_EQ(backoff(1), milliseconds(2));
  EXPECT_EQ(backoff(9), milliseconds(18));
  EXPECT_EQ(backoff(25), milliseconds(50));
  EXPECT_EQ(backoff(26), milliseconds(50));
  EXPECT_EQ(backoff(UINT32_MAX), milliseconds(50));
}

}  // namespace
