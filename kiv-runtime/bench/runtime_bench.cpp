// The runner's cost against the bare minimum of starting the same command:
// posix_spawnp + waitpid, with the pipes drained by hand where there is input.
// Compare the medians of each Run*/Bare* pair of the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "kiv/runtime/runtime.hpp"

namespace {

using kiv::runtime::Duration;

// 1 MiB of 'm' bytes fed to cat; both cat benchmarks check that the same size comes back.
const std::string kMiB(1024 * 1024, 'm');

void BM_RunCommandTrue(benchmark::State& state) {
  for (auto _ : state) {
    // The 60-second limit is far above the run time, so the limit plays no part in what is
    // measured.
    auto output = kiv::runtime::run_command("true", {}, Duration::from_secs(60), std::nullopt, std::nullopt);
    if (!output || !output->success()) state.SkipWithError("true failed");
  }
}

void BM_BareSpawnTrue(benchmark::State& state) {
  char program[] = "true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

void BM_RunCommandCat1MiB(benchmark::State& state) {
  for (auto _ : state) {
    // kMiB is passed as the child's input; stdout must hold all of it back.
    auto output = kiv::runtime::run_command("cat", {}, Duration::from_secs(60), kMiB, std::nullopt);
    if (!output || output->stdout.size() != kMiB.size()) state.SkipWithError("cat failed");
  }
}

// One thread feeding cat's input and draining its output with poll.
void BM_BareSpawnCat1MiB(benchmark::State& state) {
  char program[] = "cat";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) state.SkipWithError("pipe failed");
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);  // a full pipe must not stall the draining
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, program, &actions, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);

    std::string received;
    std::size_t sent = 0;
    int writer = in[1];
    char buffer[65536];
    for (;;) {
      // Output is polled on every pass, and input only while the writer is still open; feeding
      // without draining would let cat block on a full output pipe and stop reading.
      pollfd fds[2] = {{out[0], POLLIN, 0}, {writer, POLLOUT, 0}};
      ::poll(fds, writer >= 0 ? 2 : 1, -1);
      if (writer >= 0 && (fds[1].revents & (POLLOUT | POLLERR)) != 0) {
        const ssize_t n = ::write(writer, kMiB.data() + sent, kMiB.size() - sent);
        if (n > 0) sent += static_cast<std::size_t>(n);
        // EAGAIN only means the input pipe is full and is retried on the next POLLOUT. Closing
        // once everything is sent gives cat end of input, so it exits.
        if ((n < 0 && errno != EAGAIN) || sent == kMiB.size()) {
          ::close(writer);
          writer = -1;
        }
      }
      // POLLHUP is included so the loop sees cat closing its output and reads the final 0.
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // End of output or a read error ends the loop.
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(out[0]);
    if (writer >= 0) ::close(writer);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (received.size() != kMiB.size()) state.SkipWithError("cat lost bytes");
  }
}

// Fifteen repetitions with aggregates only, so the medians of each Bare and Run pair can be
// compared.
BENCHMARK(BM_BareSpawnTrue)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunCommandTrue)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSpawnCat1MiB)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunCommandCat1MiB)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
