#include "kiv/sys/process.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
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

// Blocks grow with what was read so far, within these bounds: few blocks for a long
// stream, and while they are joined the bytes are held once and one block more.
constexpr std::size_t kFirstBlock = 64 * 1024;  // a full pipe at its default size
constexpr std::size_t kLargestBlock = 32 * 1024 * 1024;

ExitStatus status_of_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  return status;
}

}  // namespace

void OutputCapture::Unmap::operator()(char* bytes) const noexcept { ::munmap(bytes, length); }

void OutputCapture::read_ready() {
  // One byte past the limit tells that it was passed; no more is ever held.
  const std::size_t most = limit_ == std::numeric_limits<std::size_t>::max() ? limit_ : limit_ + 1;
  if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
    const std::size_t capacity = std::min(std::clamp(size_, kFirstBlock, kLargestBlock), most - size_);
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();  // as an allocation from the heap would
    blocks_.push_back(Block{std::unique_ptr<char[], Unmap>(static_cast<char*>(mapped), Unmap{capacity}), 0, capacity});
  }
  Block& block = blocks_.back();
  auto n = read_some(pipe_.get(), block.bytes.get() + block.used, block.capacity - block.used);
  if (!n || *n == 0) {
    pipe_.reset();
    return;
  }
  block.used += *n;
  size_ += *n;
  if (size_ > limit_) {
    over_limit_ = true;
    blocks_.clear();
    pipe_.reset();
  }
}

std::string OutputCapture::take() {
  std::string text;
  text.reserve(size_);
  for (Block& block : blocks_) {
    text.append(block.bytes.get(), block.used);
    block.bytes.reset();
  }
  blocks_.clear();
  size_ = 0;
  return text;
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
  // Rounded up: waking early would only spin.
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(std::max(limit, std::chrono::nanoseconds{0}));
  const int timeout_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(millis.count(), INT_MAX));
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
    if (watched[first_capture + i].revents == 0) continue;
    watched_captures[i]->read_ready();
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
