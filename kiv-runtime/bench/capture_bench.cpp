// What capturing a child's output costs in memory and time, and how closely the time
// limit holds against a writer that never stops.
//
// BM_RunCommandCapture/N and BM_BareCapture/N both read N MiB that `head` writes;
// the bare one appends them to one growing string, as the simplest code would. The
// counter peak_per_byte is the growth of the peak resident memory during the run
// divided by N MiB: 1.0 means the output was held once. Compare the two counters,
// and the two times, of the same N.
//
// BM_EndlessWriterLimit runs `cat /dev/zero` with a time limit; elapsed_per_limit is
// how long the run took divided by the limit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kiv/runtime/runtime.hpp"

namespace {

using kiv::runtime::Duration;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

// A line "Name:   123 kB" of /proc/self/status, in bytes.
std::size_t status_bytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

// Hands freed memory back to the system, then sets the peak resident size back to
// the current one, so that the next peak shows only what a run holds.
void reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs `capture` once per iteration and reports its peak memory growth per byte.
template <class Capture>
void measure(benchmark::State& state, Capture capture) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
  double peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    const std::size_t before = status_bytes("VmRSS");
    state.ResumeTiming();
    const std::size_t got = capture(bytes);
    state.PauseTiming();
    peak_growth += static_cast<double>(status_bytes("VmHWM") - before);
    if (got != bytes) state.SkipWithError("lost bytes");
    state.ResumeTiming();
  }
  state.counters["peak_per_byte"] =
      benchmark::Counter(peak_growth / static_cast<double>(bytes) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_RunCommandCapture(benchmark::State& state) {
  measure(state, [](std::size_t bytes) -> std::size_t {
    auto output = kiv::runtime::run_command("head -c " + std::to_string(bytes) + " /dev/zero", {},
                                            Duration::from_secs(60), std::nullopt, std::nullopt);
    return output ? output->stdout.size() : 0;
  });
}

void BM_BareCapture(benchmark::State& state) {
  measure(state, [](std::size_t bytes) -> std::size_t {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string count = std::to_string(bytes);
    char head[] = "head";
    char flag[] = "-c";
    char zero[] = "/dev/zero";
    char* argv[] = {head, flag, count.data(), zero, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, head, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string received;
    char buffer[65536];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    return received.size();
  });
}

void BM_EndlessWriterLimit(benchmark::State& state) {
  const Duration limit = Duration::from_millis(static_cast<std::uint64_t>(state.range(0)));
  double elapsed = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto output = kiv::runtime::run_command("cat /dev/zero", {}, limit, std::nullopt, std::nullopt);
    elapsed += std::chrono::duration<double>(Clock::now() - started).count();
    if (output || output.error().timeout() == nullptr) state.SkipWithError("no time-out");
  }
  state.counters["elapsed_per_limit"] = benchmark::Counter(
      elapsed / static_cast<double>(state.iterations()) / std::chrono::duration<double>(limit.to_chrono()).count());
}

BENCHMARK(BM_BareCapture)->Arg(16)->Arg(300)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunCommandCapture)->Arg(16)->Arg(300)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndlessWriterLimit)->Arg(100)->Arg(500)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
