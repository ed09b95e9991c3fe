// Child processes with piped standard streams, each in a process group of its own,
// waited for with a time limit and killed as a whole group.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/sys/fd.hpp"
#include "kiv/sys/io_error.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::sys {

struct ExitStatus {
  std::optional<std::int32_t> code;  // absent when a signal ended the child

  bool operator==(const ExitStatus&) const = default;
};

// The parent's end of one of a child's output pipes and the bytes read from it, at
// most `limit` of them. The bytes are read straight into the text that take() hands
// over, which grows geometrically, so that handing it over copies nothing. What was
// read moves into a larger text a slice at a time, between which the caller's time
// is watched, so that no round of reading lasts long however much the child writes;
// each slice moved goes back to the system at once, so that the bytes are held about
// once. Past the limit the bytes stay held until the capture is dropped, so that its
// owner chooses the thread that pays for handing them back.
class OutputCapture {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OutputCapture(OwnedFd pipe, std::size_t limit = std::numeric_limits<std::size_t>::max())
      : pipe_(std::move(pipe)), limit_(limit) {}

  // The stream has ended, failed (which ends it too) or passed the limit.
  bool finished() const { return !pipe_.valid(); }
  // More than `limit` bytes arrived; the pipe is then closed and take() gives nothing.
  bool over_limit() const { return over_limit_; }
  std::size_t limit() const { return limit_; }
  int fd() const { return pipe_.get(); }
  // A move into a larger text is under way: read_ready has work to do whether or not
  // the pipe is ready.
  bool growing() const { return moved_ < previous_.size(); }
  // Whether the bytes read so far are valid UTF-8, checked as they arrived.
  bool valid_utf8() const { return utf8_.valid(); }

  // While growing, moves a slice at least, more until `until`, and reads nothing.
  // Else one read from the pipe, which poll reported ready, so that it cannot block.
  void read_ready(Clock::time_point until = Clock::time_point::max());

  // A last look once time is up: takes what the pipe holds now, and its end when no
  // writer is left, without waiting. Reads no more than the pipe held when called, so
  // that a descendant still writing cannot stretch it, and grows only where one
  // slice completes the move; with a move under way, or one too large to make now,
  // it leaves the stream unfinished.
  void read_held();

  // Everything read, as one text, without a copy.
  std::string take();

 private:
  void start_growth();
  void move_some(Clock::time_point until);
  void end_stream();
  void pass_limit();

  OwnedFd pipe_;
  std::size_t limit_;
  // text_.size() is the room: its first size_ bytes are the capture, the rest is
  // written by reads before it counts. While growing, previous_ still holds the
  // first previous_.size() bytes, of which moved_ are in text_ already.
  std::string text_;
  std::size_t size_ = 0;
  std::string previous_;
  std::size_t moved_ = 0;
  bool over_limit_ = false;
  Utf8Check utf8_;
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
  // A program or argument holding a NUL byte is refused as InvalidInput before
  // anything is made: the system would cut it short there.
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
  // for output on an unfinished capture, reads what is ready (a growing capture does
  // not wait: it goes on growing until `limit` has passed), then answers like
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
