#include "kiv/sys/process.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kiv/sys/file.hpp"

namespace kiv::sys {
namespace {

// Owns the spawn attribute objects for the span of one start.
struct SpawnActions {
  posix_spawn_file_actions_t value;
  int init_error = ::posix_spawn_file_actions_init(&value);
  ~SpawnActions() {
    if (init_error == 0) ::posix_spawn_file_actions_destroy(&value);
  }
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  int init_error = ::posix_spawnattr_init(&value);
  ~SpawnAttributes() {
    if (init_error == 0) ::posix_spawnattr_destroy(&value);
  }
};

IoResult<void> check(int rc) {
  if (rc != 0) return io_fail(IoError::from_errno(rc));
  return {};
}

IoResult<void> prepare_actions(posix_spawn_file_actions_t& actions, const Pipe* in, const Pipe& out, const Pipe& err) {
  auto ok = in != nullptr ? check(::posix_spawn_file_actions_adddup2(&actions, in->read_end.get(), STDIN_FILENO))
                          : check(::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  if (!ok) return ok;
  if (ok = check(::posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), STDOUT_FILENO)); !ok) return ok;
  if (ok = check(::posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), STDERR_FILENO)); !ok) return ok;
  // Our own descriptors are close-on-exec already; this also catches those that other
  // code in the process opened without the flag.
  return check(::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1));
}

IoResult<void> prepare_attributes(posix_spawnattr_t& attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // the host ignores it; children expect the default
  sigset_t mask;
  sigemptyset(&mask);
  if (auto ok = check(::posix_spawnattr_setsigdefault(&attributes, &defaults)); !ok) return ok;
  if (auto ok = check(::posix_spawnattr_setsigmask(&attributes, &mask)); !ok) return ok;
  // A group of its own, so that a time-out can end the child's descendants with it.
  if (auto ok = check(::posix_spawnattr_setpgroup(&attributes, 0)); !ok) return ok;
  const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  return check(::posix_spawnattr_setflags(&attributes, flags));
}

// The room a capture gets when its first byte arrives, and how many times larger
// each growth makes it: a page of a room that is never written costs nothing, while
// a growth copies all that was read, so few growths beat a tight fit.
constexpr std::size_t kFirstRoom = 4 * 1024;
constexpr std::size_t kGrowth = 4;
// What a growth moves between two looks at the clock: a few milliseconds even where
// every page it writes is touched for the first time.
constexpr std::size_t kMoveSlice = 1024 * 1024;

// Hands back to the system the pages that lie wholly inside the first `moved` bytes
// of `text` and not already inside its first `moved_before` (a page it shares with
// the allocator's own records is kept); the bytes there read as zeros afterwards.
void release_moved_pages(const char* text, std::size_t moved_before, std::size_t moved) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(text);
  const std::uintptr_t first = std::max((start + page - 1) / page * page, (start + moved_before) / page * page);
  const std::uintptr_t last = (start + moved) / page * page;
  // Advice only: should it fail, the pages go back when the text is freed.
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

ExitStatus status_of_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  return status;
}

}  // namespace

void OutputCapture::read_ready(Clock::time_point until) {
  if (growing()) {
    move_some(until);
    return;
  }
  if (size_ == text_.size()) {
    // Full: one byte tells whether more is coming before a larger text is paid for.
    char byte = 0;
    auto n = read_some(pipe_.get(), &byte, 1);
    if (!n || *n == 0) return end_stream();
    if (size_ == limit_) return pass_limit();
    start_growth();
    text_[size_++] = byte;
    utf8_.add(std::string_view(&byte, 1));
    if (growing()) move_some(until);
    return;
  }
  auto n = read_some(pipe_.get(), text_.data() + size_, text_.size() - size_);
  if (!n || *n == 0) return end_stream();
  utf8_.add(std::string_view(text_.data() + size_, *n));
  size_ += *n;
  // The room never passes the limit by more than the one byte that tells it was passed.
  if (size_ > limit_) pass_limit();
}

void OutputCapture::read_held() {
  if (finished() || growing()) return;
  int held = 0;
  if (::ioctl(pipe_.get(), FIONREAD, &held) != 0 || held < 0) return;
  for (auto budget = static_cast<std::size_t>(held);;) {
    int now_held = 0;
    if (::ioctl(pipe_.get(), FIONREAD, &now_held) != 0 || now_held < 0) return;
    if (now_held == 0) {
      // Nothing held: the stream has ended when poll reports a hang-up and no bytes.
      pollfd watched{pipe_.get(), POLLIN, 0};
      if (::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) == 0 && (watched.revents & POLLHUP) != 0) {
        end_stream();
      }
      return;
    }
    if (budget == 0) return;  // a writer is still there, writing
    if (size_ == text_.size()) {
      if (size_ == limit_) return pass_limit();
      if (size_ > kMoveSlice) return;
      start_growth();
      if (growing()) move_some(Clock::time_point::min());  // one slice moves it all
    }
    const std::size_t length = std::min({text_.size() - size_, static_cast<std::size_t>(now_held), budget});
    auto n = read_some(pipe_.get(), text_.data() + size_, length);
    if (!n || *n == 0) return end_stream();
    utf8_.add(std::string_view(text_.data() + size_, *n));
    size_ += *n;
    budget -= *n;
    if (size_ > limit_) return pass_limit();
  }
}

void OutputCapture::start_growth() {
  const std::size_t most = limit_ == std::numeric_limits<std::size_t>::max() ? limit_ : limit_ + 1;
  const std::size_t room =
      text_.size() > most / kGrowth ? most : std::min(std::max(kFirstRoom, kGrowth * text_.size()), most);
  std::string larger;
  // Only reads and the move ever write the room; nothing needs filling first.
  larger.resize_and_overwrite(room, [](char*, std::size_t length) { return length; });
  previous_ = std::exchange(text_, std::move(larger));
  moved_ = 0;
}

void OutputCapture::move_some(Clock::time_point until) {
  do {
    const std::size_t length = std::min(kMoveSlice, previous_.size() - moved_);
    std::memcpy(text_.data() + moved_, previous_.data() + moved_, length);
    // What was moved is never read again: its pages go back at once, so that the
    // capture is held about once while it moves, not twice.
    release_moved_pages(previous_.data(), moved_, moved_ + length);
    moved_ += length;
  } while (moved_ < previous_.size() && Clock::now() < until);
  if (moved_ < previous_.size()) return;
  // Its pages went back as it moved: freeing it costs little more than its mapping.
  previous_ = std::string();
  moved_ = 0;
}

void OutputCapture::end_stream() { pipe_.reset(); }

void OutputCapture::pass_limit() {
  over_limit_ = true;
  pipe_.reset();
}

std::string OutputCapture::take() {
  if (over_limit_) return {};
  if (growing()) move_some(Clock::time_point::max());
  text_.resize(size_);  // only shortens: the capture stays where it was read
  size_ = 0;
  return std::exchange(text_, {});
}

IoResult<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args, bool pipe_stdin) {
  if (holds_nul(program) || std::ranges::any_of(args, [](const std::string& arg) { return holds_nul(arg); })) {
    return io_fail(IoError::custom(IoErrorKind::InvalidInput, "program or argument contains a NUL byte"));
  }
  std::optional<Pipe> in;
  if (pipe_stdin) {
    auto pipe = make_pipe();
    if (!pipe) return io_fail(std::move(pipe.error()));
    in = std::move(*pipe);
  }
  auto out = make_pipe();
  if (!out) return io_fail(std::move(out.error()));
  auto err = make_pipe();
  if (!err) return io_fail(std::move(err.error()));

  SpawnActions actions;
  if (auto ok = check(actions.init_error); !ok) return io_fail(std::move(ok.error()));
  if (auto ok = prepare_actions(actions.value, in ? &*in : nullptr, *out, *err); !ok) return io_fail(std::move(ok.error()));
  SpawnAttributes attributes;
  if (auto ok = check(attributes.init_error); !ok) return io_fail(std::move(ok.error()));
  if (auto ok = prepare_attributes(attributes.value); !ok) return io_fail(std::move(ok.error()));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec here, synchronously, so no child is ever left to
  // pretend it ran and exited 127.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), environ);
  if (rc != 0) return io_fail(IoError::from_errno(rc));

  Child child;
  child.pid_ = pid;  // from here on the destructor kills and reaps on every early return
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by the kernel's rule
  if (pidfd < 0) {
    // Gone before it could be watched: only a reaper elsewhere does that, and the pid
    // may name another process by now, so it is never signalled. Reported as the exit
    // query reports a child reaped elsewhere.
    if (errno == ESRCH) {
      child.reaped_ = true;
      return io_fail(IoError::from_errno(ECHILD));
    }
    return io_fail_errno();
  }
  child.pidfd_ = OwnedFd(static_cast<int>(pidfd));
  if (in) child.stdin_ = std::move(in->write_end);
  child.stdout_ = std::move(out->read_end);
  child.stderr_ = std::move(err->read_end);
  // The child's ends close here with the pipes, so that end of stream arrives once
  // the child's side is done with them.
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      exited_(std::move(other.exited_)),
      reaped_(other.reaped_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    exited_ = std::move(other.exited_);
    reaped_ = other.reaped_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  if (pid_ <= 0 || reaped_) return;
  if (!exited_) (void)kill_group();
  (void)wait();  // nothing to report to at release
}

IoResult<std::optional<ExitStatus>> Child::try_wait() {
  if (exited_) return exited_;
  siginfo_t info{};
  // WNOWAIT: the child stays a zombie, holding its pid and group id, until reaped.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    // Reaped elsewhere: the pid may already name another process, never signal it.
    if (errno == ECHILD) reaped_ = true;
    return io_fail_errno();
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  ExitStatus status;
  if (info.si_code == CLD_EXITED) status.code = info.si_status;
  exited_ = status;
  return exited_;
}

IoResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::nanoseconds limit, std::span<OutputCapture> captures) {
  using Clock = OutputCapture::Clock;
  limit = std::max(limit, std::chrono::nanoseconds{0});
  const Clock::time_point now = Clock::now();
  const Clock::time_point until = limit > Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  // Rounded up: waking early would only spin. A growing capture has work at once.
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(limit);
  const bool growing = std::ranges::any_of(captures, [](const OutputCapture& capture) { return capture.growing(); });
  const int timeout_ms =
      growing ? 0 : static_cast<int>(std::min<std::chrono::milliseconds::rep>(millis.count(), INT_MAX));
  std::vector<pollfd> watched;
  std::vector<OutputCapture*> watched_captures;
  watched.reserve(captures.size() + 1);
  // Once the child has exited its pidfd stays readable; watching it would spin.
  if (!exited_) watched.push_back(pollfd{pidfd_.get(), POLLIN, 0});
  for (OutputCapture& capture : captures) {
    if (capture.finished()) continue;
    watched.push_back(pollfd{capture.fd(), POLLIN, 0});
    watched_captures.push_back(&capture);
  }
  if (watched.empty()) return try_wait();
  while (::poll(watched.data(), watched.size(), timeout_ms) < 0) {
    if (errno != EINTR) return io_fail_errno();
  }
  const std::size_t first_capture = exited_ ? 0 : 1;
  for (std::size_t i = 0; i < watched_captures.size(); ++i) {
    if (watched[first_capture + i].revents == 0 && !watched_captures[i]->growing()) continue;
    watched_captures[i]->read_ready(until);
  }
  return try_wait();
}

IoResult<void> Child::kill_group() {
  if (pid_ <= 0 || reaped_) return {};
  const int group_rc = ::kill(-pid_, SIGKILL);
  const int group_errno = errno;
  // The child may have left its group; while unreaped its pid is still its own.
  ::kill(pid_, SIGKILL);
  if (group_rc != 0 && group_errno != ESRCH) return io_fail(IoError::from_errno(group_errno));
  return {};
}

IoResult<ExitStatus> Child::wait() {
  if (reaped_) return exited_.value_or(ExitStatus{});
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) != pid_) {
    if (errno == EINTR) continue;
    if (errno == ECHILD) reaped_ = true;
    return io_fail_errno();
  }
  reaped_ = true;
  exited_ = status_of_wait(raw);
  return *exited_;
}

void block_sigpipe_in_this_thread() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

}  // namespace kiv::sys
