// Replacements of one target by several writers at once, threads or processes,
// some killed half-way: the target always holds one written content, whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kiv/store/atomic.hpp"
#include "kiv/sys/fd.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"
#include "kiv/sys/text.hpp"

namespace {

using kiv::store::ReplaceSteps;
using kiv::store::WriteLimits;
using kiv::store::temporary_path;
using kiv::store::write_atomic;
using kiv::store::write_atomic_inner;
using kiv::sys::IoError;
using kiv::sys::IoErrorKind;
using kiv::sys::IoResult;
namespace fs = std::filesystem;

kiv::sys::TempDir scratch_temp() { return kiv::sys::TempDir::create("kiv-atomic-").value(); }

// Distinct sizes and bytes, so that any mixture or cut shows.
std::vector<std::string> contents(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(4096 * (i + 1) + i, static_cast<char>('a' + i));
  return out;
}

bool is_one_of(const IoResult<std::string>& read, const std::vector<std::string>& written) {
  return read && std::find(written.begin(), written.end(), *read) != written.end();
}

// A writer process replacing the target with its content `count` times; its exit
// status is 0 when every replacement succeeded. It dies with the test.
pid_t start_writer(const fs::path& target, const std::string& content, int count) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int failures = 0;
    for (int i = 0; i < count; ++i) failures += write_atomic(target, content) ? 0 : 1;
    ::_exit(failures == 0 ? 0 : 1);
  }
  return pid;
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(ConcurrentReplacement, TwoProcessesReplacingOneTargetLeaveItWholeForAReader) {
  const auto dir = scratch_temp();
  const fs::path target = dir.path() / "info.json";
  const auto written = contents(2);
  ASSERT_TRUE(write_atomic(target, written[0]));
  const pid_t writers[] = {start_writer(target, written[0], 2000), start_writer(target, written[1], 2000)};
  int running = 2;
  int statuses[2] = {0, 0};
  int torn = 0;
  while (running > 0) {
    if (!is_one_of(kiv::sys::read_file(target), written)) ++torn;
    for (int i = 0; i < 2; ++i) {
      if (writers[i] > 0 && ::waitpid(writers[i], &statuses[i], WNOHANG) == writers[i]) --running;
    }
  }
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(exited_cleanly(statuses[0]));
  EXPECT_TRUE(exited_cleanly(statuses[1]));
  EXPECT_TRUE(is_one_of(kiv::sys::read_file(target), written));
  EXPECT_FALSE(fs::exists(temporary_path(target).value()));
}

TEST(ConcurrentReplacement, WritersKilledAtAnyPointLeaveTheTargetWholeAndTheNextWriteSucceeds) {
  const auto dir = scratch_temp();
  const fs::path target = dir.path() / "record.toml";
  const auto written = contents(3);
  const std::string& fresh = written[2];
  ASSERT_TRUE(write_atomic(target, written[0]));
  std::mt19937 random(12);
  for (int round = 0; round < 40; ++round) {
    const pid_t writers[] = {start_writer(target, written[0], 1'000'000), start_writer(target, written[1], 1'000'000)};
    // The writers are killed after a random number of reads, wherever they are.
    for (int reads = std::uniform_int_distribution<int>(1, 300)(random); reads > 0; --reads) {
      ASSERT_TRUE(is_one_of(kiv::sys::read_file(target), written)) << "round " << round;
    }
    for (const pid_t writer : writers) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
    }
    ASSERT_TRUE(is_one_of(kiv::sys::read_file(target), written)) << "round " << round;
    ASSERT_TRUE(write_atomic(target, fresh)) << "round " << round;
    ASSERT_EQ(kiv::sys::read_file(target).value(), fresh) << "round " << round;
    EXPECT_FALSE(fs::exists(temporary_path(target).value())) << "round " << round;
  }
}

TEST(ConcurrentReplacement, ThreadsReplacingOneTargetLeaveItWholeForAReader) {
  const auto dir = scratch_temp();
  const fs::path target = dir.path() / "info.json";
  const auto written = contents(4);
  ASSERT_TRUE(write_atomic(target, written[0]));
  std::atomic<int> writing{4};
  std::atomic<int> failures{0};
  int torn = 0;
  std::thread reader([&] {
    while (writing.load() > 0) {
      if (!is_one_of(kiv::sys::read_file(target), written)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (const std::string& content : written) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) failures += write_atomic(target, content) ? 0 : 1;
      --writing;
    });
  }
  for (auto& writer : writers) writer.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(is_one_of(kiv::sys::read_file(target), written));
  EXPECT_FALSE(fs::exists(temporary_path(target).value()));
}

// A writer holds the temporary file while a second one waits for it; the first
// then renames it over the target (or fails for good and removes it). The second
// must not write into the file it waited for, which is no longer the temporary
// file, but take the temporary file afresh.
TEST(ConcurrentReplacement, AWriterThatWaitedTakesTheTemporaryFileAfreshOnceTheOtherIsDone) {
  for (const bool first_renames : {true, false}) {
    SCOPED_TRACE(first_renames ? "first writer renames" : "first writer's rename fails for good");
    const auto dir = scratch_temp();
    const fs::path target = dir.path() / "info.json";
    ASSERT_TRUE(write_atomic(target, "old"));
    std::atomic<bool> holding{false};
    std::atomic<bool> waited{false};
    // The second writer pauses only when it found the lock taken.
    const ReplaceSteps second_steps{kiv::store::rename_once, [&](std::chrono::milliseconds pause) {
                                      waited = true;
                                      std::this_thread::sleep_for(pause);
                                    }};
    std::thread second;
    const ReplaceSteps first_steps{
        [&](const fs::path& from, const fs::path& to) -> IoResult<void> {
          holding = true;
          second = std::thread([&] { EXPECT_TRUE(write_atomic_inner(target, "second", second_steps)); });
          for (int poll = 0; poll < 10'000 && !waited; ++poll) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (!first_renames) return kiv::sys::io_fail(IoError::from_errno(EIO));
          return kiv::store::rename_once(from, to);
        },
        [](std::chrono::milliseconds) {}};
    const auto first = write_atomic_inner(target, "first", first_steps);
    ASSERT_TRUE(holding);
    second.join();
    EXPECT_TRUE(waited) << "the second writer never waited for the first";
    EXPECT_EQ(first.has_value(), first_renames);
    EXPECT_EQ(kiv::sys::read_file(target).value(), "second");
    EXPECT_FALSE(fs::exists(temporary_path(target).value()));
  }
}

// Another writer took the temporary file's lock and never lets go (it was stopped,
// or hangs). A writer gives up after its bound with a busy error, the target as it
// was; once the holder is gone, the next write goes through.
TEST(ConcurrentReplacement, AWriterGivesUpOnALockThatIsNeverLetGo) {
  const auto dir = scratch_temp();
  const fs::path target = dir.path() / "info.json";
  const fs::path tmp = temporary_path(target).value();
  ASSERT_TRUE(write_atomic(target, "old"));
  // An open file description of its own, so its lock conflicts with the writer's.
  kiv::sys::OwnedFd holder(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(holder.valid());
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

  const WriteLimits limits{std::chrono::milliseconds(100)};
  std::promise<IoResult<void>> written;
  auto result = written.get_future();
  std::chrono::steady_clock::duration waited{};
  std::thread writer([&] {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = write_atomic(target, "new", limits);
    waited = std::chrono::steady_clock::now() - start;
    written.set_value(std::move(outcome));
  });
  // A writer that waits without end fails the test instead of hanging it.
  const bool gave_up = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!gave_up) holder.reset();
  writer.join();
  ASSERT_TRUE(gave_up) << "the writer waited for the lock without end";
  const auto outcome = result.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(outcome.error().to_string(), "file is busy: another writer of " + kiv::sys::debug_quote(target.native()) +
                                             " has held " + kiv::sys::debug_quote(tmp.native()) +
                                             " locked for 100 ms");
  EXPECT_GE(waited, limits.lock_wait);
  EXPECT_EQ(kiv::sys::read_file(target).value(), "old");

  holder.reset();
  ASSERT_TRUE(write_atomic(target, "new", limits));
  EXPECT_EQ(kiv::sys::read_file(target).value(), "new");
  EXPECT_FALSE(fs::exists(tmp));

  // Unless told otherwise, writers wait a few seconds.
  EXPECT_GE(WriteLimits{}.lock_wait, std::chrono::seconds(1));
  EXPECT_LE(WriteLimits{}.lock_wait, std::chrono::seconds(10));
}

}  // namespace
