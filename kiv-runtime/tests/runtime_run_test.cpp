#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kiv/records/debug.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/sys/fd.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"
#include "kiv/sys/text.hpp"
#include "child/pattern_text.hpp"

namespace {

using namespace kiv::runtime;
using kiv::records::debug_text;
using Clock = std::chrono::steady_clock;

const std::string kChild = KIV_TEST_CHILD;
const Duration kGenerous = Duration::from_secs(60);

// The command line that starts the test child in `mode`; the path is a placeholder
// value, so that a folder with spaces stays one word.
std::string child_command(const std::string& mode) { return "{child} " + mode; }

Vars child_vars(Vars extra = {}) {
  extra.emplace("child", kChild);
  return extra;
}

RunResult<RunOutput> run_child(const std::string& mode, std::optional<std::string> input = std::nullopt,
                               Duration timeout = kGenerous, Vars extra = {}) {
  return run_command(child_command(mode), child_vars(std::move(extra)), timeout, std::move(input), std::nullopt);
}

RunOutput run_ok(const std::string& mode, std::optional<std::string> input = std::nullopt, Vars extra = {}) {
  auto output = run_child(mode, std::move(input), kGenerous, std::move(extra));
  EXPECT_TRUE(output) << mode << ": " << debug_text(output.error());
  return output ? *output : RunOutput{};
}

// The state letter and the process group in /proc/<pid>/stat; none once the
// process is gone.
struct ProcessStat {
  char state = 0;
  pid_t group = 0;

  // Neither gone nor a zombie waiting for its reaper.
  bool alive() const { return state != 'Z' && state != 'X'; }
};

std::optional<ProcessStat> process_stat(const std::filesystem::path& process_folder) {
  std::ifstream stat(process_folder / "stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  ProcessStat found;
  pid_t parent = 0;
  fields >> found.state >> parent >> found.group;
  return found;
}

bool is_running(pid_t pid) {
  const auto stat = process_stat("/proc/" + std::to_string(pid));
  return stat && stat->alive();
}

bool group_is_running(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto stat = process_stat(entry.path());
    if (stat && stat->group == group && stat->alive()) return true;
  }
  return false;
}

// Whether `running` turns false within the limit; a guard against a hang, no measure.
template <class Running>
bool stops_within(Running running, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (running()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool stops_running_within(pid_t pid, std::chrono::seconds limit) {
  return stops_within([pid] { return is_running(pid); }, limit);
}

pid_t read_pid(const std::filesystem::path& path) {
  auto text = kiv::sys::read_file(path);
  return text ? static_cast<pid_t>(std::stol(*text)) : -1;
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return bytes;
}

// What running `command` meets when PATH is `folder` alone. The run is made by a child
// of the test that sets its own PATH: the PATH of whoever runs the tests (one with a
// folder they may not search, say) then decides nothing, and this process's
// environment, which other threads may be reading, stays as it is.
std::string run_in_path(const std::filesystem::path& folder, const std::string& command) {
  auto output = run_command("{runner} {path} {command}",
                            {{"runner", KIV_TEST_RUN_IN_PATH}, {"path", folder.string()}, {"command", command}},
                            kGenerous, std::nullopt, std::nullopt);
  if (!output) return "the runner did not run: " + debug_text(output.error());
  return output->stdout;
}

TEST(RunCommand, EmptyCommandsStartNothing) {
  for (const char* command : {"", "   ", " \t\u00A0\u3000 "}) {
    auto output = run_command(command, {}, kGenerous, std::nullopt, std::nullopt);
    ASSERT_FALSE(output);
    EXPECT_TRUE(output.error().is_empty_command()) << debug_text(output.error());
  }
}

TEST(RunCommand, BadPlaceholderNamesTheWholeCommand) {
  auto output = run_command("{child} args {missing}", child_vars(), kGenerous, std::nullopt, std::nullopt);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), RuntimeError(Placeholder{"missing", "{child} args {missing}"}));
}

TEST(RunCommand, ProgramsThatCannotStartAreIoErrors) {
  auto dir = kiv::sys::TempDir::create("kiv-run-");
  ASSERT_TRUE(dir);
  const auto text_file = dir->path() / "not-a-program";
  ASSERT_TRUE(kiv::sys::write_file(text_file, "just text\n"));
  std::filesystem::permissions(text_file, std::filesystem::perms::owner_all);

  struct Case {
    std::string command;
    kiv::sys::IoErrorKind kind;
    bool searched = false;  // named without a folder: looked for in a PATH of the test's folder alone
  };
  for (const Case& c : {
           Case{"\"\"", kiv::sys::IoErrorKind::NotFound},  // one empty word is a program name, not an empty command
           Case{"kiv-no-such-program-here --flag", kiv::sys::IoErrorKind::NotFound, true},
           Case{dir->path().string() + "/missing", kiv::sys::IoErrorKind::NotFound},
           Case{dir->path().string(), kiv::sys::IoErrorKind::PermissionDenied},
       }) {
    if (c.searched) {
      EXPECT_EQ(run_in_path(dir->path(), c.command), kiv::sys::kind_name(c.kind)) << c.command;
      continue;
    }
    auto output = run_command(c.command, {}, kGenerous, std::nullopt, std::nullopt);
    ASSERT_FALSE(output) << c.command;
    ASSERT_NE(output.error().io(), nullptr) << debug_text(output.error());
    EXPECT_EQ(output.error().io()->kind, c.kind) << c.command << ": " << debug_text(output.error());
  }
  // A text file without an interpreter line is refused by the system, not run by a shell.
  auto output = run_command(text_file.string(), {}, kGenerous, std::nullopt, std::nullopt);
  ASSERT_FALSE(output);
  EXPECT_NE(output.error().io(), nullptr) << debug_text(output.error());
}

TEST(RunCommand, ExitCodesAndSignals) {
  struct Case {
    std::string mode;
    std::optional<std::int32_t> code;
    bool success;
  };
  for (const Case& c : {
           Case{"exit 0", 0, true},
           Case{"exit 3", 3, false},
           Case{"exit 255", 255, false},
           Case{"killed", std::nullopt, false},  // a signal death has no exit code
       }) {
    const RunOutput output = run_ok(c.mode);
    EXPECT_EQ(output.code, c.code) << c.mode;
    EXPECT_EQ(output.success(), c.success) << c.mode;
  }
}

TEST(RunCommand, CapturesBothStreamsAndEmptiesInvalidUtf8) {
  const RunOutput both = run_ok("streams \"a\nb\n\" \"e\u00E9\"");
  EXPECT_EQ(both.stdout, "a\nb\n");
  EXPECT_EQ(both.stderr, "e\u00E9");
  EXPECT_TRUE(both.success());

  const RunOutput invalid = run_ok("bad-utf8");
  EXPECT_EQ(invalid.stdout, "");
  EXPECT_EQ(invalid.stderr, "fine");
  EXPECT_EQ(invalid.code, 0);
}

TEST(RunCommand, PlaceholderValuesStayOneArgument) {
  const RunOutput output =
      run_ok("args {source} \"x {id}\" plain", std::nullopt, {{"source", "/a b/c \"d\" e"}, {"id", "7"}});
  EXPECT_EQ(output.stdout, "/a b/c \"d\" e\nx 7\nplain\n");
}

TEST(RunCommand, StandardInputIsDeliveredInFullAndClosed) {
  const std::string big = pattern_bytes(4 * 1024 * 1024 + 7);
  const RunOutput echoed = run_ok("echo", big);
  EXPECT_EQ(echoed.code, 0);
  // Bytes that are not UTF-8 come back as empty text; compare a printable payload too.
  EXPECT_EQ(echoed.stdout, "");
  const std::string text(3 * 1024 * 1024, 'x');
  EXPECT_EQ(run_ok("echo", text).stdout, text);

  EXPECT_EQ(run_ok("stdin-kind", std::string("abc\0d", 5)).stdout, "pipe 5");
  EXPECT_EQ(run_ok("stdin-kind", std::string()).stdout, "pipe 0");  // an empty input is still a pipe, closed at once
  EXPECT_EQ(run_ok("stdin-kind").stdout, "null 0");
}

TEST(RunCommand, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  // The writer meets a closed pipe; that must neither end this process nor the run.
  const RunOutput output = run_ok("exit 0", pattern_bytes(4 * 1024 * 1024));
  EXPECT_TRUE(output.success());
}

TEST(RunCommand, FindsTheProgramInTheHostFolder) {
  auto dir = kiv::sys::TempDir::create("kiv-host dir-");
  ASSERT_TRUE(dir);
  std::filesystem::copy_file(kChild, dir->path() / "kiv-test-tool.exe");
  auto output = run_command("kiv-test-tool args x", {}, kGenerous, std::nullopt, dir->path());
  ASSERT_TRUE(output) << debug_text(output.error());
  EXPECT_EQ(output->stdout, "x\n");
  // Without a host folder the word goes to the PATH search as it is: with that folder
  // alone in PATH, the name without ".exe" is found nowhere.
  EXPECT_EQ(run_in_path(dir->path(), "kiv-test-tool args x"), "NotFound");
}

TEST(RunCommand, ChildOutlivingTheLimitIsKilled) {
  auto dir = kiv::sys::TempDir::create("kiv-run-");
  ASSERT_TRUE(dir);
  const auto pid_file = dir->path() / "pid";
  struct Case {
    Duration limit;
  };
  // The limit leaves a slow start (sanitizers, a busy machine) time to write the pid.
  for (const Case& c : {Case{Duration::from_secs(3)}, Case{Duration{}}}) {
    const auto started = Clock::now();
    auto output = run_child("pidfile {pidfile} sleep 60000", std::nullopt, c.limit, {{"pidfile", pid_file.string()}});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(),
              RuntimeError(Timeout{kChild + " pidfile " + pid_file.string() + " sleep 60000", c.limit}));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    // With a zero limit the child may be killed before it wrote its pid.
    if (c.limit == Duration{}) continue;
    const pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(is_running(pid));
  }
}

TEST(RunCommand, DescendantHoldingTheOutputCannotStretchTheLimit) {
  auto dir = kiv::sys::TempDir::create("kiv-run-");
  ASSERT_TRUE(dir);
  const auto pid_file = dir->path() / "descendant";
  const Duration limit = Duration::from_secs(3);
  // The child exits at once; its descendant keeps both output streams, or standard
  // error alone, open for a minute.
  for (const char* mode : {"descendant", "error-descendant"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(pid_file);
    const auto started = Clock::now();
    auto output = run_child(std::string(mode) + " {pidfile} 60000", std::nullopt, limit, {{"pidfile", pid_file.string()}});
    const auto took = Clock::now() - started;
    ASSERT_FALSE(output) << "stdout " << output->stdout.size() << " bytes";
    ASSERT_NE(output.error().timeout(), nullptr) << debug_text(output.error());
    EXPECT_EQ(output.error().timeout()->timeout, limit);
    EXPECT_GE(took, limit.to_chrono());
    EXPECT_LT(took, std::chrono::seconds(30));
    const pid_t descendant = read_pid(pid_file);
    ASSERT_GT(descendant, 0);
    EXPECT_TRUE(stops_running_within(descendant, std::chrono::seconds(10)));
  }
}

TEST(RunCommand, ErrorOutputAfterStandardOutputEndedIsCapturedWhole) {
  // The child closes standard output and exits; a descendant then writes more to
  // standard error than a pipe holds, so none of it can have been read before.
  constexpr std::size_t kLate = 4 * 1024 * 1024;
  const RunOutput output = run_ok("late-error " + std::to_string(kLate));
  EXPECT_EQ(output.stdout, "early");
  EXPECT_EQ(output.stderr.size(), kLate);
  EXPECT_TRUE(output.stderr == test_child::pattern_text(kLate));
  EXPECT_EQ(output.code, 0);
}

TEST(RunCommand, EndlessWriterEndsAtTheLimit) {
  auto dir = kiv::sys::TempDir::create("kiv-run-");
  ASSERT_TRUE(dir);
  const auto pid_file = dir->path() / "pid";
  // Short enough that the output stays far below its limit.
  const Duration limit = Duration::from_millis(200);
  const auto started = Clock::now();
  auto output = run_child("pidfile {pidfile} flood out", std::nullopt, limit, {{"pidfile", pid_file.string()}});
  // Only a guard against a run that never ends, not a measurement.
  EXPECT_LT(Clock::now() - started, limit.to_chrono() + std::chrono::seconds(2));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), RuntimeError(Timeout{kChild + " pidfile " + pid_file.string() + " flood out", limit}))
      << debug_text(output.error());
  const pid_t pid = read_pid(pid_file);
  if (pid > 0) {  // absent when killed before it wrote its pid
    EXPECT_FALSE(is_running(pid));
  }
}

TEST(RunCommand, OutputPastItsLimitStopsTheWholeGroup) {
  auto dir = kiv::sys::TempDir::create("kiv-run-");
  ASSERT_TRUE(dir);
  const auto child_pid_file = dir->path() / "child";
  const auto descendant_pid_file = dir->path() / "descendant";
  struct Case {
    std::string mode;
    OutputLimits limits;
    std::string message;
  };
  const Case cases[] = {
      {"flood-group {descendant}", {.stdout_bytes = 1024 * 1024},
       "standard output passed its limit of 1048576 bytes"},
      {"flood err", {.stderr_bytes = 64 * 1024}, "standard error passed its limit of 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(child_pid_file);
    std::filesystem::remove(descendant_pid_file);
    auto output = run_command(child_command("pidfile {child_pid} " + c.mode),
                              child_vars({{"child_pid", child_pid_file.string()},
                                          {"descendant", descendant_pid_file.string()}}),
                              kGenerous, std::nullopt, std::nullopt, c.limits);
    ASSERT_FALSE(output);
    ASSERT_NE(output.error().io(), nullptr) << debug_text(output.error());
    EXPECT_EQ(*output.error().io(), kiv::sys::IoError::custom(kiv::sys::IoErrorKind::InvalidData, c.message));
    const pid_t child = read_pid(child_pid_file);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(is_running(child));
    EXPECT_TRUE(stops_within([child] { return group_is_running(child); }, std::chrono::seconds(10)));
    if (c.mode.starts_with("flood-group")) {
      const pid_t descendant = read_pid(descendant_pid_file);
      ASSERT_GT(descendant, 0);
      EXPECT_TRUE(stops_running_within(descendant, std::chrono::seconds(10)));
    }
  }
}

TEST(RunCommand, OutputUpToItsLimitIsKept) {
  constexpr std::size_t kLimit = 100 * 1000;
  const OutputLimits limits{.stdout_bytes = kLimit, .stderr_bytes = kLimit};
  struct Case {
    std::string stream;
    std::size_t bytes;
    bool kept;
  };
  for (const Case& c : {Case{"out", kLimit, true}, Case{"out", kLimit + 1, false}, Case{"err", kLimit, true},
                        Case{"err", kLimit + 1, false}, Case{"out", 0, true}}) {
    SCOPED_TRACE(c.stream + " " + std::to_string(c.bytes));
    auto output = run_command(child_command("write " + c.stream + " " + std::to_string(c.bytes)), child_vars(),
                              kGenerous, std::nullopt, std::nullopt, limits);
    if (!c.kept) {
      ASSERT_FALSE(output);
      ASSERT_NE(output.error().io(), nullptr) << debug_text(output.error());
      EXPECT_EQ(output.error().io()->kind, kiv::sys::IoErrorKind::InvalidData);
      continue;
    }
    ASSERT_TRUE(output) << debug_text(output.error());
    const std::string& kept = c.stream == "out" ? output->stdout : output->stderr;
    EXPECT_TRUE(kept == test_child::pattern_text(c.bytes)) << kept.size() << " bytes";
    EXPECT_TRUE(output->success());
  }
}

// A word holding a NUL cannot reach the program whole: the system would end it at
// the NUL and run another program or pass another argument.
TEST(RunCommand, WordsHoldingANulStartNothing) {
  auto dir = kiv::sys::TempDir::create("kiv-run-");
  ASSERT_TRUE(dir);
  const auto pid_file = dir->path() / "pid";
  std::filesystem::copy_file(kChild, dir->path() / "kiv-test-tool");
  const std::string nul("\0x", 2);
  struct Case {
    std::string command;
    Vars vars;
    std::optional<std::filesystem::path> host;
  };
  const Case cases[] = {
      {"{program} pidfile {pidfile} args a", {{"program", kChild + nul}}, std::nullopt},
      {"{child} pidfile {pidfile} args {arg}", child_vars({{"arg", "a" + nul}}), std::nullopt},
      {"{child} pidfile {pidfile} args {arg} b", child_vars({{"arg", nul}}), std::nullopt},
      {"{program} pidfile {pidfile} args a", {{"program", "kiv-test-tool" + nul}}, dir->path()},
      {"{child} pidfile {pidfile} args a" + nul, child_vars(), std::nullopt},
  };
  for (Case c : cases) {
    SCOPED_TRACE(kiv::sys::debug_quote(c.command));
    c.vars.emplace("pidfile", pid_file.string());
    auto output = run_command(c.command, c.vars, kGenerous, std::nullopt, c.host);
    ASSERT_FALSE(output) << kiv::sys::debug_quote(output->stdout);
    ASSERT_NE(output.error().io(), nullptr) << debug_text(output.error());
    EXPECT_EQ(output.error().io()->kind, kiv::sys::IoErrorKind::InvalidInput) << debug_text(output.error());
    EXPECT_FALSE(std::filesystem::exists(pid_file));
  }
}

TEST(RunCommand, ChildGetsDefaultSigpipeAndAnEmptyMask) {
  // This process ignores SIGPIPE and this thread blocks SIGUSR1; neither may reach the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  const RunOutput output = run_ok("signals");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(output.stdout, "sigpipe=default mask=empty");
}

TEST(RunCommand, FailedExitQueryIsAnIoError) {
  // With SIGCHLD ignored the system reaps children itself, so asking about one fails.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto output = run_child("exit 0");
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_FALSE(output);
  ASSERT_NE(output.error().io(), nullptr) << debug_text(output.error());
  EXPECT_EQ(output.error().io()->os_code, ECHILD);
}

TEST(RunCommand, ConcurrentRunsLeakNoDescriptors) {
  const std::size_t before = open_descriptor_count();
  constexpr int kThreads = 8;
  constexpr int kRuns = 6;
  std::vector<std::string> seen(kThreads * kRuns);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &seen] {
        for (int r = 0; r < kRuns; ++r) {
          // Half of the runs have a standard-input pipe of their own to leak.
          std::optional<std::string> input;
          if ((t + r) % 2 == 0) input = std::string(64 * 1024, 'i');
          auto output = run_child("fds", input);
          seen[static_cast<std::size_t>(t * kRuns + r)] = output ? output->stdout : debug_text(output.error());
        }
      });
    }
  }
  for (const std::string& fds : seen) EXPECT_EQ(fds, "0 1 2");
  // The writers close their pipes on their own; give them a moment.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (open_descriptor_count() > before && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

// When a run's child was seen gone. A thread opens a pidfd for the pid that the child
// writes when it starts and reads the clock once the process has exited, so at or
// after the exit, never before it: an exit seen before some moment surely came
// before it. None when the child never wrote its pid.
class ExitWatch {
 public:
  explicit ExitWatch(std::filesystem::path pid_file)
      : thread_([this, pid_file = std::move(pid_file)](std::stop_token stop) { watch(stop, pid_file); }) {}

  // Called once the run has returned, its child reaped.
  std::optional<Clock::time_point> seen_gone() {
    thread_.request_stop();
    thread_.join();
    return seen_;
  }

 private:
  void watch(const std::stop_token& stop, const std::filesystem::path& pid_file) {
    pid_t pid = -1;
    for (;;) {
      auto text = kiv::sys::read_file(pid_file);
      if (text && text->ends_with('\n')) {
        pid = static_cast<pid_t>(std::stol(*text));
        break;
      }
      if (stop.stop_requested()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const kiv::sys::OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) {
      if (errno == ESRCH) seen_ = Clock::now();  // reaped already
      return;
    }
    pollfd watched{pidfd.get(), POLLIN, 0};
    while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
    }
    seen_ = Clock::now();
  }

  std::optional<Clock::time_point> seen_;
  std::jthread thread_;  // last, so that it starts once the rest is made
};

// The CPU time that the calling thread uses from `at` on: another thread reads the
// calling thread's CPU clock at `at` (or a little later), the calling thread reads
// it again when asked. Unlike the wall clock, it leaves out the turns that a busy
// machine makes the thread wait for.
class CpuTimeFrom {
 public:
  explicit CpuTimeFrom(Clock::time_point at) {
    ::pthread_getcpuclockid(::pthread_self(), &clock_);
    thread_ = std::jthread([this, at](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      (void)never.wait_until(lock, stop, at, [] { return false; });
      if (!stop.stop_requested()) at_ = read();
    });
  }

  // Called by the thread that made it; none used when called before `at`.
  std::chrono::nanoseconds used() {
    const std::chrono::nanoseconds now = read();
    thread_.request_stop();
    thread_.join();
    return at_ && *at_ < now ? now - *at_ : std::chrono::nanoseconds{};
  }

 private:
  std::chrono::nanoseconds read() const {
    timespec time{};
    ::clock_gettime(clock_, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  }

  clockid_t clock_{};
  std::optional<std::chrono::nanoseconds> at_;
  std::jthread thread_;
};

// The limit bounds the whole run, handing back what the child printed included: a
// child that writes much and ends just before its limit gets its answer by the limit
// and one poll, whether its output fits its cap or passes it. What the runner does
// past the limit is measured in the CPU time of the thread that runs it, which a busy
// machine does not stretch: on the wall clock that thread, and the child it kills,
// may wait their turns for longer than a poll.
//
// The output that fits is sized so that joining and checking it only after the
// child's exit would take clearly more than the 150 ms between the exit and the limit
// and the 100 ms allowed past it: about 2 ms a MiB of characters of three bytes in an
// ordinary build and twenty times that under the sanitizers, where a tenth of the
// size is enough. It is a whole number of characters. The output past its cap need
// not be large: the cap is passed right before the exit, and the bytes must not be
// handed back to the system before the answer.
//
// Whether the child reaches its exit in time is the machine's affair: a busy one
// takes longer than the limit to read that much. So the outcome expected follows from
// when the child was seen gone. Gone before the limit counted from before the start,
// it exited before the runner's deadline, which is taken after the start: the run
// ends as the child left it. Gone later, a Timeout is right as well. The sizes keep
// the captures clear of their growths at the end: rooms grow fourfold from 4 KiB up
// to the cap and a byte, so the output that fits is read into the room of 189 MB
// (under the sanitizers 15 MB into one of 16 MiB) taken at 64 MiB (4 MiB), and the
// one past its cap into the room of 8 MiB and a byte taken at 4 MiB. What a pipe
// still holds at the exit, at most the 64 KiB it takes, fits there, and no growth is
// left to wait for.
TEST(RunCommand, LargeOutputLeavesTheLimitWhole) {
  constexpr std::size_t kMiB = 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kFits = 15'000'000;
#else
  constexpr std::size_t kFits = 168'000'000;
#endif
  constexpr std::size_t kCap = 8 * kMiB;
  const Duration limit = Duration::from_secs(3);
  auto dir = kiv::sys::TempDir::create("kiv-run-");
  ASSERT_TRUE(dir);
  const auto pid_file = dir->path() / "pid";
  struct Case {
    std::size_t early;  // written at once
    std::size_t late;   // written 2.85 s after the start, right before the exit
    std::size_t cap;
  };
  for (const Case& c : {Case{kFits, 0, kFits + kFits / 8}, Case{kCap, 1, kCap}}) {
    std::filesystem::remove(pid_file);
    const auto started = Clock::now();
    const auto late_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (started + std::chrono::milliseconds(2850)).time_since_epoch());
    const std::string mode = "paced out " + std::to_string(c.early) + " " + std::to_string(late_at.count()) + " " +
                             std::to_string(c.late);
    SCOPED_TRACE(mode);
    ExitWatch watch(pid_file);
    CpuTimeFrom past_the_limit(started + limit.to_chrono());
    auto output = run_command(child_command("pidfile {pidfile} " + mode), child_vars({{"pidfile", pid_file.string()}}),
                              limit, std::nullopt, std::nullopt, OutputLimits{.stdout_bytes = c.cap});
    EXPECT_LT(past_the_limit.used(), std::chrono::milliseconds(100));
    // Only a guard against a run that never ends, not a measurement.
    EXPECT_LT(Clock::now() - started, limit.to_chrono() + std::chrono::seconds(2));
    const auto gone = watch.seen_gone();
    const bool exited_in_time = gone && *gone < started + limit.to_chrono();
    if (!exited_in_time && !output && output.error().timeout() != nullptr) {
      EXPECT_EQ(output.error(), RuntimeError(Timeout{kChild + " pidfile " + pid_file.string() + " " + mode, limit}));
      continue;
    }
    if (c.early + c.late > c.cap) {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error(), RuntimeError(kiv::sys::IoError::custom(
                                    kiv::sys::IoErrorKind::InvalidData,
                                    "standard output passed its limit of " + std::to_string(c.cap) + " bytes")));
      continue;
    }
    ASSERT_TRUE(output) << debug_text(output.error());
    EXPECT_TRUE(output->success());
    EXPECT_EQ(output->stdout.size(), c.early);
    EXPECT_TRUE(test_child::is_wide_text(output->stdout));
  }
}

// A child that exited before the limit, its last bytes still in the pipes when the
// limit came (the runner's thread had no turn meanwhile; here the limit is zero and
// the child has exited before the runner looks): the run ends as the child left it,
// output whole, the first rooms of the capture grown on the way. A descendant that
// holds the pipes open still ends the run at the limit.
TEST(WaitWithTimeout, AChildFoundExitedAtTheLimitGetsWhatItsPipesHold) {
  auto dir = kiv::sys::TempDir::create("kiv-run-");
  ASSERT_TRUE(dir);
  const auto pid_file = dir->path() / "descendant";
  struct Case {
    std::vector<std::string> args;
    std::optional<RunOutput> output;  // none: the error
    std::optional<RuntimeError> error;
  };
  const OutputLimits limits{.stdout_bytes = std::size_t{1} << 30, .stderr_bytes = 100};
  const Case cases[] = {
      {{"streams", "a\nb\n", "e"}, RunOutput{"a\nb\n", "e", 0}, std::nullopt},
      {{"exit", "3"}, RunOutput{"", "", 3}, std::nullopt},
      {{"write", "out", "20000"}, RunOutput{test_child::pattern_text(20000), "", 0}, std::nullopt},
      {{"write", "err", "101"}, std::nullopt,
       RuntimeError(kiv::sys::IoError::custom(kiv::sys::IoErrorKind::InvalidData,
                                              "standard error passed its limit of 100 bytes"))},
      {{"descendant", pid_file.string(), "60000"}, std::nullopt, RuntimeError(Timeout{"the command", Duration{}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto child = kiv::sys::Child::spawn(kChild, c.args, false);
    ASSERT_TRUE(child) << child.error().to_string();
    auto exited = child->wait_for(std::chrono::seconds(60));  // reads nothing
    ASSERT_TRUE(exited && exited->has_value());
    auto output = wait_with_timeout(std::move(*child), Duration{}, "the command", limits);
    if (c.output) {
      ASSERT_TRUE(output) << debug_text(output.error());
      EXPECT_TRUE(*output == *c.output) << output->stdout.size() << " bytes";
      continue;
    }
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), *c.error);
  }
  const pid_t descendant = read_pid(pid_file);
  ASSERT_GT(descendant, 0);
  EXPECT_TRUE(stops_running_within(descendant, std::chrono::seconds(10)));
}

}  // namespace
