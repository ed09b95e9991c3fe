#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "kiv/sys/fd.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/process.hpp"
#include "kiv/sys/resident_memory.hpp"
#include "kiv/sys/temp_dir.hpp"

namespace {

using namespace kiv::sys;

bool process_exists(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(Child, DroppingARunningChildKillsAndReapsIt) {
  int pid = -1;
  {
    auto child = Child::spawn("sleep", {"60"}, false);
    ASSERT_TRUE(child) << child.error().to_string();
    pid = child->pid();
    auto status = child->wait_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->has_value());
  }
  EXPECT_FALSE(process_exists(pid));  // neither running nor left a zombie
}

TEST(Child, ExitIsSeenWithoutReapingUntilWaitedFor) {
  auto child = Child::spawn("sh", {"-c", "exit 4"}, true);
  ASSERT_TRUE(child) << child.error().to_string();
  auto status = child->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->code, 4);
  // Still a zombie: its pid (and so its group id) cannot have gone to another process.
  EXPECT_TRUE(process_exists(child->pid()));
  EXPECT_TRUE(child->kill_group());
  auto reaped = child->wait();
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->code, 4);
  EXPECT_FALSE(process_exists(child->pid()));
}

// What starting `program`, named without a folder, meets when PATH is `folder` alone.
// The start is made by a child of the test that sets its own PATH: the PATH of whoever
// runs the tests (one with a folder they may not search, say) then decides nothing,
// and this process's environment, which other threads may be reading, stays as it is.
std::string start_in_path(const std::filesystem::path& folder, const std::string& program) {
  auto starter = Child::spawn(KIV_TEST_START_IN_PATH, {folder.string(), program}, false);
  if (!starter) return "the starter did not start: " + starter.error().to_string();
  OutputCapture said(starter->take_stdout());
  std::optional<ExitStatus> exited;
  while (!exited || !said.finished()) {
    auto status = starter->wait_for(std::chrono::seconds(60), std::span(&said, 1));
    if (!status) return "waiting for the starter failed: " + status.error().to_string();
    exited = *status;
  }
  return said.take();
}

TEST(Child, ProgramThatCannotStartIsAnError) {
  auto folder = TempDir::create("kiv-path-");
  ASSERT_TRUE(folder);
  // Found, but refused by the system: a file without execute permission is run by
  // no one, root included.
  const auto text_file = folder->path() / "kiv-not-a-program-here";
  ASSERT_TRUE(write_file(text_file, "just text\n"));
  std::filesystem::permissions(text_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* program;
    IoErrorKind kind;
  };
  for (const Case& c : {Case{"kiv-no-such-program-here", IoErrorKind::NotFound},
                        Case{"kiv-not-a-program-here", IoErrorKind::PermissionDenied}}) {
    EXPECT_EQ(start_in_path(folder->path(), c.program), kind_name(c.kind)) << c.program;
  }
}

}  // namespace

namespace {

// A capture of `sent`, written by a thread of its own, read until the stream ends or
// passes `limit`.
OutputCapture capture_of(const std::string& sent, std::size_t limit = std::numeric_limits<std::size_t>::max(),
                         OutputCapture::Clock::time_point until = OutputCapture::Clock::time_point::max()) {
  auto pipe = make_pipe().value();
  std::thread writer([fd = std::move(pipe.write_end), &sent]() mutable {
    block_sigpipe_in_this_thread();
    (void)write_all(fd.get(), sent);
    fd.reset();  // a capture that passed its limit closed its end: the write then fails
  });
  OutputCapture capture(std::move(pipe.read_end), limit);
  while (!capture.finished()) capture.read_ready(until);
  writer.join();
  return capture;
}

TEST(OutputCapture, KeepsEveryByteUpToItsLimitAndNoneBeyond) {
  struct Case {
    std::size_t bytes;
    std::size_t limit;
    bool over;
  };
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t kMiB = 1024 * 1024;
  const Case cases[] = {
      {0, kMax, false},           {1, kMax, false},           {4095, kMax, false},
      {4096, kMax, false},        {4097, kMax, false},        {65535, kMax, false},
      {65536, kMax, false},       {65537, kMax, false},       {5 * 65536 + 3, kMax, false},
      {100'000, 100'000, false},  {100'001, 100'000, true},   {1, 0, true},
      {0, 0, false},
      // A first room that ends exactly at the limit: one byte more tells it was passed.
      {4096, 4096, false},        {4097, 4096, true},
      // Large enough that growing moves more than one slice.
      {5 * kMiB + 3, kMax, false}, {6 * kMiB, 6 * kMiB, false}, {6 * kMiB + 1, 6 * kMiB, true},
  };
  // With no time left, every call moves one slice of a growth and reads nothing.
  const OutputCapture::Clock::time_point deadlines[] = {OutputCapture::Clock::time_point::max(),
                                                        OutputCapture::Clock::time_point::min()};
  for (const Case& c : cases) {
    for (const OutputCapture::Clock::time_point until : deadlines) {
      SCOPED_TRACE(std::to_string(c.bytes) + " bytes, limit " + std::to_string(c.limit) +
                   (until == OutputCapture::Clock::time_point::min() ? ", no time left" : ""));
      std::string sent(c.bytes, '\0');
      for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + i / 4093);
      OutputCapture capture = capture_of(sent, c.limit, until);
      EXPECT_EQ(capture.over_limit(), c.over);
      const std::string kept = capture.take();
      EXPECT_TRUE(c.over ? kept.empty() : kept == sent) << kept.size() << " bytes kept";
    }
  }
}

// The UTF-8 check sees every byte as it arrives, the one read alone at a full room
// (to tell whether it must grow) among them: a character across a room's end is
// whole, and a byte there that is no UTF-8 is seen. The first room ends at 4096.
TEST(OutputCapture, ChecksUtf8OverEveryByteReadTheOneAtARoomsEndIncluded) {
  std::string euros;
  for (int i = 0; i < 30'000; ++i) euros += "\u20ac";  // three bytes each
  std::string broken(70'000, 'a');
  broken[4096] = '\xff';
  struct Case {
    const char* what;
    const std::string& text;
    bool valid;
  };
  for (const Case& c : {Case{"characters across the rooms' ends", euros, true},
                        Case{"no UTF-8 at the first room's end", broken, false}}) {
    SCOPED_TRACE(c.what);
    OutputCapture capture = capture_of(c.text);
    EXPECT_EQ(capture.valid_utf8(), c.valid);
    EXPECT_TRUE(capture.take() == c.text);
  }
}

// With no time left, a growth moves one slice per call and is left growing, however
// large: a run that moved all of a large capture in one call would overrun its limit
// by the time the copy takes. Rooms grow fourfold from 4 KiB: the first growth that
// moves more than a 1 MiB slice is that of the full 4 MiB room.
TEST(OutputCapture, WithNoTimeLeftAGrowthGoesOnOverLaterCalls) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const auto no_time_left = OutputCapture::Clock::time_point::min();
  std::string sent(4 * kMiB + 5, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + i / 4093);
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  // Joined after the capture is dropped, which closes the read end: a failed check
  // never leaves the writer blocked on a full pipe.
  std::jthread writer([fd = std::move(pipe->write_end), &sent]() mutable {
    block_sigpipe_in_this_thread();
    (void)write_all(fd.get(), sent);
    fd.reset();
  });
  OutputCapture capture(std::move(pipe->read_end));
  // Up to the call that reads the byte past the full 4 MiB and starts the growth.
  while (!capture.finished() && !capture.growing()) capture.read_ready(no_time_left);
  ASSERT_TRUE(capture.growing()) << "the call that started the growth finished it";
  capture.read_ready(no_time_left);
  EXPECT_TRUE(capture.growing()) << "a call of the growth under way finished it";
  while (capture.growing()) capture.read_ready(no_time_left);
  while (!capture.finished()) capture.read_ready(no_time_left);
  const std::string kept = capture.take();
  EXPECT_TRUE(kept == sent) << kept.size() << " bytes kept";
}

// Reads into the capture until it holds all that the writer sent, leaving it between
// growths, while the writer's end stays open.
void read_everything_sent(OutputCapture& capture, const std::atomic<bool>& sent) {
  for (;;) {
    const bool all_sent = sent;  // before the count, so that the count covers all
    int held = 0;
    ASSERT_EQ(::ioctl(capture.fd(), FIONREAD, &held), 0);
    if (all_sent && held == 0 && !capture.growing()) return;
    pollfd watched{capture.fd(), POLLIN, 0};
    if (capture.growing() || ::poll(&watched, 1, 10) == 1) capture.read_ready();
  }
}

// The last look once time is up: what the pipe holds is taken without waiting,
// growing the capture where a slice completes the move; the stream ends there only
// when no writer is left. Left unfinished, nothing is lost: reading on takes the rest.
TEST(OutputCapture, ALastLookTakesWhatThePipeHolds) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t first;  // read before the look
    std::size_t held;   // in the pipe at the look
    bool writer_open;  // at the look
    std::size_t limit;
    bool finished;
    bool over;
  };
  const Case cases[] = {
      {0, 0, false, kMax, true, false},
      {0, 100, false, kMax, true, false},
      {0, 100, true, kMax, false, false},
      {4096, 20'000, false, kMax, true, false},  // two growths, each moving less than a slice
      {kMiB, 10, false, kMax, true, false},       // the largest growth made at the look
      {4 * kMiB, 10, false, kMax, false, false},  // a growth too large to make at the look
      {0, 100, false, 100, true, false},
      {0, 101, false, 100, true, true},
      {4096, 0, false, 4096, true, false},
      {4096, 1, false, 4096, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " read, " + std::to_string(c.held) + " held" +
                 (c.writer_open ? ", writer open" : "") +
                 (c.limit == kMax ? "" : ", limit " + std::to_string(c.limit)));
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    std::string sent(c.first + c.held, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + i / 4093);
    OutputCapture capture(std::move(pipe->read_end), c.limit);
    std::atomic<bool> first_sent{false};
    std::thread writer([&] {
      (void)write_all(pipe->write_end.get(), std::string_view(sent).substr(0, c.first));
      first_sent = true;
    });
    read_everything_sent(capture, first_sent);
    writer.join();
    ASSERT_TRUE(write_all(pipe->write_end.get(), std::string_view(sent).substr(c.first)));
    if (!c.writer_open) pipe->write_end.reset();

    capture.read_held();
    EXPECT_EQ(capture.finished(), c.finished);
    EXPECT_EQ(capture.over_limit(), c.over);
    pipe->write_end.reset();
    while (!capture.finished()) capture.read_ready();
    const std::string kept = capture.take();
    EXPECT_TRUE(c.over ? kept.empty() : kept == sent) << kept.size() << " bytes kept";
  }
}

// Holds SIGPIPE off the calling thread while it lives, so that a write there to a pipe
// whose reader is gone fails with EPIPE instead of ending the whole test run. Unlike
// block_sigpipe_in_this_thread(), it gives the thread its mask back; a SIGPIPE raised
// meanwhile is still pending then, and is taken first, or unblocking would deliver it.
class SigpipeHeldOff {
 public:
  SigpipeHeldOff() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    sigset_t before;
    // Already blocked: whoever blocked it keeps it so, and what is pending stays theirs.
    unblock_ = ::pthread_sigmask(SIG_BLOCK, &pipe_signal_, &before) == 0 && sigismember(&before, SIGPIPE) == 0;
  }
  ~SigpipeHeldOff() {
    if (!unblock_) return;
    const int saved_errno = errno;
    const timespec no_wait{};
    for (;;) {
      const int taken = ::sigtimedwait(&pipe_signal_, nullptr, &no_wait);
      if (taken == SIGPIPE || (taken < 0 && errno == EINTR)) continue;
      break;  // EAGAIN: none left
    }
    (void)::pthread_sigmask(SIG_UNBLOCK, &pipe_signal_, nullptr);
    errno = saved_errno;
  }
  SigpipeHeldOff(const SigpipeHeldOff&) = delete;
  SigpipeHeldOff& operator=(const SigpipeHeldOff&) = delete;

 private:
  sigset_t pipe_signal_;
  bool unblock_ = false;
};

// Keeps a pipe full from the reading thread itself: each read that frees room in the
// pipe has the kernel signal the write end's owner (SIGIO, the end being O_ASYNC),
// and the handler, run as that read returns and before the reader's next step,
// writes into the freed room without waiting. So bytes arrive between any two reads
// of the reader's, whatever the load, with no writer of its own to fall behind.
// The owner is this thread alone, and SIGPIPE is held off it while armed: a reader
// that closes its end, which signals the writer too, makes the refill fail with EPIPE
// and leaves the verdict to the test's assertions rather than to a signal.
class RefilledAfterEveryRead {
 public:
  explicit RefilledAfterEveryRead(int write_end) : write_end_(write_end) {
    write_end_for_handler = write_end;
    struct sigaction action {};
    action.sa_handler = refill;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    const f_owner_ex owner{F_OWNER_TID, ::gettid()};
    handling_ = ::sigaction(SIGIO, &action, &previous_) == 0;
    flags_ = ::fcntl(write_end, F_GETFL);
    armed_ = handling_ && flags_ >= 0 && ::fcntl(write_end, F_SETOWN_EX, &owner) == 0 &&
             ::fcntl(write_end, F_SETFL, flags_ | O_NONBLOCK | O_ASYNC) == 0;
    if (armed_) refill(SIGIO);
  }
  ~RefilledAfterEveryRead() {
    // No more signals before the handler goes.
    if (flags_ >= 0) (void)::fcntl(write_end_, F_SETFL, flags_);
    if (handling_) (void)::sigaction(SIGIO, &previous_, nullptr);
    write_end_for_handler = -1;
  }
  RefilledAfterEveryRead(const RefilledAfterEveryRead&) = delete;
  RefilledAfterEveryRead& operator=(const RefilledAfterEveryRead&) = delete;

  bool armed() const { return armed_; }

 private:
  static void refill(int) {
    static const char chunk[64 * 1024] = {};
    const int saved_errno = errno;
    while (::write(write_end_for_handler, chunk, sizeof chunk) > 0) {
    }
    errno = saved_errno;
  }

  static inline volatile std::sig_atomic_t write_end_for_handler = -1;
  // First, so that it outlives the arming: no SIGIO, and so no refill, once it goes.
  SigpipeHeldOff sigpipe_held_off_;
  int write_end_;
  int flags_ = -1;
  bool handling_ = false;
  bool armed_ = false;
  struct sigaction previous_ {};
};

// A last look while the pipe is refilled after every read, so that its bytes fall
// between all of the look's reads: they are never the end of the stream, and they
// never stretch the look past what the pipe held when it began. The first look comes
// with the room nearly full and small enough to grow at the look; its bytes are then
// taken, so that the next starts from an empty room. A pipe of 1 MiB where the
// system allows it, so that a look reads in several pieces, with growths between
// them.
TEST(OutputCapture, ALastLookAtAStreamStillWrittenTakesWhatThePipeHeldAndNoMore) {
  constexpr std::size_t kFirst = 250'000;  // of a room of 256 KiB
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  (void)::fcntl(pipe->write_end.get(), F_SETPIPE_SZ, 1 << 20);
  const int capacity = ::fcntl(pipe->write_end.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  OutputCapture capture(std::move(pipe->read_end));
  std::atomic<bool> first_sent{false};
  std::thread first([&] {
    (void)write_all(pipe->write_end.get(), std::string(kFirst, 'a'));
    first_sent = true;
  });
  read_everything_sent(capture, first_sent);
  first.join();

  const RefilledAfterEveryRead refilled(pipe->write_end.get());
  ASSERT_TRUE(refilled.armed()) << std::strerror(errno);
  std::size_t before = kFirst;
  for (int look = 0; look < 2; ++look) {
    SCOPED_TRACE("look " + std::to_string(look));
    int held = 0;
    ASSERT_EQ(::ioctl(capture.fd(), FIONREAD, &held), 0);
    ASSERT_GT(held, capacity / 2) << "the pipe was not refilled";
    capture.read_held();
    ASSERT_FALSE(capture.finished()) << "the look read past what the pipe held and took an end of stream";
    const std::size_t taken = capture.take().size() - before;
    ASSERT_EQ(taken, static_cast<std::size_t>(held));
    before = 0;
  }
}

// Handing a large capture back to the system takes long; a run that passed its limit
// must leave that to whoever drops the capture, not pay for it while reading.
TEST(OutputCapture, PastItsLimitKeepsTheBytesForWhoeverDropsIt) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  const std::string sent(kLimit + 1, 'x');
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  std::thread writer([fd = std::move(pipe->write_end), &sent]() mutable {
    block_sigpipe_in_this_thread();
    (void)write_all(fd.get(), sent);
    fd.reset();
  });
  ::malloc_trim(0);
  const std::size_t before = resident_bytes();
  OutputCapture capture(std::move(pipe->read_end), kLimit);
  while (!capture.finished()) capture.read_ready();
  writer.join();
  ASSERT_TRUE(capture.over_limit());
  EXPECT_GE(resident_bytes(), before + kLimit * 3 / 4);
}

}  // namespace
