// A small program the runner's tests start as their child, so that each behaviour
// they need (exit codes, streams, signals, sleeping, descendants) is one mode away
// instead of a shell trick.
//
//   test_child [pidfile PATH] MODE ARGS...
//   args A B ...        each argument on a line of its own
//   exit N              exits with code N
//   streams OUT ERR     OUT on standard output, ERR on standard error
//   bad-utf8            bytes that are not UTF-8 on standard output, "fine" on error
//   echo                copies standard input to standard output
//   stdin-kind          "pipe N" or "null N": what standard input is, and its byte count
//   sleep MS            sleeps MS milliseconds
//   killed              ends itself with SIGKILL
//   descendant PATH MS  leaves a descendant holding the output open for MS
//                       milliseconds, writes its pid to PATH and exits 0
//   error-descendant PATH MS
//                       the same, but the descendant holds only standard error
//   late-error N        writes "early" and closes standard output, then exits 0,
//                       leaving a descendant that writes N bytes to standard error
//                       once the child has exited
//   write STREAM N      N bytes to STREAM (out or err), then exits 0
//   paced STREAM N AT [M]
//                       N bytes of the wide text to STREAM, then M more (none when
//                       absent) once the steady clock, which all processes share,
//                       reads AT nanoseconds, then exits 0
//   flood STREAM        writes to STREAM (out or err) without end
//   flood-group PATH    leaves a descendant that holds no pipe and sleeps a minute,
//                       writes its pid to PATH and floods standard output
//   fds                 its open descriptors, separated by spaces
//   signals             "sigpipe=default|other mask=empty|blocked"
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pattern_text.hpp"

namespace {

void write_out(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::exit(90);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all_stdin() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

int stream_fd(const std::string& stream) { return stream == "err" ? STDERR_FILENO : STDOUT_FILENO; }

[[noreturn]] void flood(int fd) {
  const std::string chunk(64 * 1024, 'z');
  for (;;) write_out(fd, chunk);
}

void write_wide(int fd, std::size_t first, std::size_t size) {
  test_child::for_each_wide_slice(first, size, [fd](std::string_view slice) { write_out(fd, slice); });
}

void sleep_ms(const char* ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms))); }

void write_pid_file(const char* path, pid_t pid) {
  std::ofstream(path) << pid << '\n';
}

int open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 91;
  std::string listed;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == ::dirfd(dir)) continue;
    if (!listed.empty()) listed += ' ';
    listed += entry->d_name;
  }
  ::closedir(dir);
  write_out(STDOUT_FILENO, listed);
  return 0;
}

int signal_state() {
  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  bool blocked = false;
  for (int sig = 1; sig < NSIG; ++sig) blocked = blocked || sigismember(&mask, sig) == 1;
  write_out(STDOUT_FILENO, std::string("sigpipe=") + (action.sa_handler == SIG_DFL ? "default" : "other") +
                               " mask=" + (blocked ? "blocked" : "empty"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "pidfile") {
    write_pid_file(args[1].c_str(), ::getpid());
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return 99;
  const std::string& mode = args[0];
  const auto arg = [&](std::size_t i) { return i < args.size() ? args[i].c_str() : ""; };

  if (mode == "args") {
    for (std::size_t i = 1; i < args.size(); ++i) write_out(STDOUT_FILENO, args[i] + "\n");
    return 0;
  }
  if (mode == "exit") return std::atoi(arg(1));
  if (mode == "streams") {
    write_out(STDOUT_FILENO, arg(1));
    write_out(STDERR_FILENO, arg(2));
    return 0;
  }
  if (mode == "bad-utf8") {
    write_out(STDOUT_FILENO, "ok \xFF\xFE");
    write_out(STDERR_FILENO, "fine");
    return 0;
  }
  if (mode == "echo") {
    write_out(STDOUT_FILENO, read_all_stdin());
    return 0;
  }
  if (mode == "stdin-kind") {
    struct stat info {};
    ::fstat(STDIN_FILENO, &info);
    const char* kind = S_ISFIFO(info.st_mode) ? "pipe" : S_ISCHR(info.st_mode) ? "null" : "other";
    write_out(STDOUT_FILENO, std::string(kind) + " " + std::to_string(read_all_stdin().size()));
    return 0;
  }
  if (mode == "sleep") {
    sleep_ms(arg(1));
    return 0;
  }
  if (mode == "killed") {
    ::kill(::getpid(), SIGKILL);
    return 98;
  }
  if (mode == "descendant") {
    const pid_t pid = ::fork();
    if (pid < 0) return 92;
    if (pid == 0) {
      sleep_ms(arg(2));
      ::_exit(0);
    }
    write_pid_file(arg(1), pid);
    return 0;
  }
  if (mode == "error-descendant") {
    const pid_t pid = ::fork();
    if (pid < 0) return 92;
    if (pid == 0) {
      ::close(STDOUT_FILENO);
      sleep_ms(arg(2));
      ::_exit(0);
    }
    write_pid_file(arg(1), pid);
    return 0;
  }
  if (mode == "late-error") {
    write_out(STDOUT_FILENO, "early");
    ::close(STDOUT_FILENO);
    int gate[2];
    if (::pipe(gate) != 0) return 93;
    const pid_t pid = ::fork();
    if (pid < 0) return 92;
    if (pid == 0) {
      // The gate ends when the child has exited and its end of it is closed.
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      write_out(STDERR_FILENO, test_child::pattern_text(std::strtoull(arg(1), nullptr, 10)));
      ::_exit(0);
    }
    return 0;
  }
  if (mode == "write") {
    write_out(stream_fd(arg(1)), test_child::pattern_text(std::strtoull(arg(2), nullptr, 10)));
    return 0;
  }
  if (mode == "paced") {
    const int fd = stream_fd(arg(1));
    const std::size_t early = std::strtoull(arg(2), nullptr, 10);
    write_wide(fd, 0, early);
    const std::chrono::nanoseconds at(std::strtoll(arg(3), nullptr, 10));
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(at));
    write_wide(fd, early, std::strtoull(arg(4), nullptr, 10));
    return 0;
  }
  if (mode == "flood") flood(stream_fd(arg(1)));
  if (mode == "flood-group") {
    const pid_t pid = ::fork();
    if (pid < 0) return 92;
    if (pid == 0) {
      // Holds no pipe, so only the end of its group ends it.
      ::close(STDOUT_FILENO);
      ::close(STDERR_FILENO);
      sleep_ms("60000");
      ::_exit(0);
    }
    write_pid_file(arg(1), pid);
    flood(STDOUT_FILENO);
  }
  if (mode == "fds") return open_descriptors();
  if (mode == "signals") return signal_state();
  return 97;
}
