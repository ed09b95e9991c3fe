// Child processes with piped standard streams, each in a process group of its own,
// waited for with a time limit and killed as a whole group.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/sys/fd.hpp"
#include "kiv/sys/io_error.hpp"

namespace kiv::sys {

struct ExitStatus {
  std::optional<std::int32_t> code;  // absent when a signal ended the child

  bool operator==(const ExitStatus&) const = default;
};

// The parent's end of one of a child's output pipes and the bytes read from it so far.
struct OutputCapture {
  OwnedFd pipe;  // released at the end of the stream, or at a read error (which ends it too)
  std::string bytes;

  bool finished() const { return !pipe.valid(); }
};

// A started child. Dropping a Child whose process still runs kills the process's
// group; a finished process is reaped, never left a zombie.
//
// The exit is observed without reaping (the zombie keeps its pid, and so the group
// id, from being reused) until `wait` or the destructor, so that killing the group
// after the child has exited can never hit an unrelated process.
class Child {
 public:
  // Starts `program` (searched in PATH when it holds no slash) with `args` after it.
  // Standard input is a pipe when `pipe_stdin`, else /dev/null; standard output and
  // error are pipes. The child inherits the working folder and the environment, gets
  // an empty signal mask and the default action for SIGPIPE, and only descriptors
  // 0, 1 and 2. A program that cannot be started is an error, never a child.
  static IoResult<Child> spawn(const std::string& program, const std::vector<std::string>& args, bool pipe_stdin);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  int pid() const { return pid_; }

  // The parent's ends of the pipes; empty once taken (and stdin when not piped).
  OwnedFd take_stdin() { return std::move(stdin_); }
  OwnedFd take_stdout() { return std::move(stdout_); }
  OwnedFd take_stderr() { return std::move(stderr_); }

  // Whether the child has exited, without waiting.
  IoResult<std::optional<ExitStatus>> try_wait();

  // Waits at most `limit` for the child to exit (once it has, no longer for that) or
  // for output on an unfinished capture, reads what is ready, then answers like
  // try_wait. The captures are drained while the child runs, so it never stalls on
  // a full pipe.
  IoResult<std::optional<ExitStatus>> wait_for(std::chrono::nanoseconds limit, std::span<OutputCapture> captures = {});

  // SIGKILL to the child's whole process group and to the child itself.
  IoResult<void> kill_group();

  // Waits for the child to end and reaps it.
  IoResult<ExitStatus> wait();

 private:
  Child() = default;
  void release() noexcept;

  int pid_ = -1;
  OwnedFd pidfd_;  // readable once the child has exited
  OwnedFd stdin_;
  OwnedFd stdout_;
  OwnedFd stderr_;
  std::optional<ExitStatus> exited_;
  bool reaped_ = false;
};

// Holds SIGPIPE off the calling thread for the rest of its life, so that a write to
// a pipe whose reader is gone fails with a broken-pipe error instead of ending the
// process, whatever the process does with SIGPIPE.
void block_sigpipe_in_this_thread();

}  // namespace kiv::sys
