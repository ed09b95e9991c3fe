// project_session on the log path for a session whose digest.log holds 100,000
// lines (2% of them context notes), next to reading the same file and parsing every
// line as a generic JSON value. Each side also reports the peak of the memory it
// allocated, against the file's size. Run with
// --benchmark_enable_random_interleaving=true so that both sides meet the same load.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kiv/daemon/session_digest.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/sys/env.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"
#include "kiv/sys/text.hpp"

// ----- allocation counting ------------------------------------------------------------
// Counts the bytes held while `counting` is set; the peak is what a run needed.

namespace {
std::atomic<bool> counting{false};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void note_allocated(void* p) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const auto now = live_bytes.fetch_add(size) + size;
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

void note_freed(void* p) {
  if (counting.load(std::memory_order_relaxed)) live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  note_freed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr std::size_t kLines = 100000;
constexpr std::size_t kContextEvery = 50;

// Prose of about `bytes` bytes, with some non-ASCII, drawn from a fixed seed so that
// every run measures the same log.
std::string prose(std::mt19937_64& random, std::size_t bytes) {
  static constexpr std::string_view kVocabulary[] = {"session", "digest", "reads", "the", "log", "and", "writes",
                                                     "kiv/src/main.cpp", "a", "turn", "for", "ü", "…", "each"};
  std::string out;
  out.reserve(bytes + 20);
  while (out.size() < bytes) {
    out += kVocabulary[random() % std::size(kVocabulary)];
    out += ' ';
  }
  return out;
}

// Inputs, agent messages and tool uses with timestamps, and a context note every
// kContextEvery lines.
std::string digest_log() {
  std::mt19937_64 random(7);
  static constexpr std::string_view kTools[] = {"Read", "Write", "Edit", "Bash", "Grep"};
  std::string out;
  for (std::size_t i = 0; i < kLines; ++i) {
    // One line a second, so the timestamps rise as the file goes on.
    const std::string ts = fmt::format("2024-05-{:02}T{:02}:{:02}:{:02}Z", 1 + i / 86400, i / 3600 % 24, i / 60 % 60, i % 60);
    const auto roll = random() % 10;
    if (i % kContextEvery == kContextEvery - 1) {
      out += fmt::format(R"({{"context_kind":"note","body":"{}","ts":"{}"}})", prose(random, 60), ts);
    } else if (roll == 0) {
      out += fmt::format(R"({{"role":"input","text":"{}","ts":"{}"}})", prose(random, 40 + random() % 120), ts);
    } else if (roll < 5) {
      out += fmt::format(R"({{"role":"agent","text":"{}","ts":"{}"}})", prose(random, 200 + random() % 300), ts);
    } else {
      out += fmt::format(R"({{"role":"tool","tool":{{"name":"{}","arg":"{}"}},"ts":"{}"}})", kTools[random() % 5],
                         prose(random, 80 + random() % 400), ts);
    }
    out += '\n';
  }
  return out;
}

// A home folder holding the session "bench", made before any benchmark runs.
struct BenchHome {
  kiv::sys::TempDir dir = std::move(kiv::sys::TempDir::create("kiv-session-bench-").value());
  std::filesystem::path log_path;
  std::int64_t log_bytes = 0;

  BenchHome() {
    kiv::sys::set_env_var("KIV_HOME", dir.path().string());
    const std::filesystem::path folder = kiv::store::session_dir("bench").value();
    std::filesystem::create_directories(folder);
    const std::string log = digest_log();
    log_path = folder / "digest.log";
    (void)kiv::sys::write_file(log_path, log);
    log_bytes = static_cast<std::int64_t>(log.size());
  }
};

const BenchHome& home() {
  static const BenchHome value;
  return value;
}
// Made at start-up, while no other thread can read the environment.
[[maybe_unused]] const BenchHome& home_at_start = home();

// The peak of the bytes one call of `run` holds at once.
template <class Run>
void report_peak(benchmark::State& state, Run&& run) {
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
  run();
  counting = false;
  const double peak = static_cast<double>(peak_bytes.load());
  state.counters["file_MiB"] = static_cast<double>(home().log_bytes) / (1 << 20);
  state.counters["peak_MiB"] = peak / (1 << 20);
  state.counters["peak_per_file_byte"] = peak / static_cast<double>(home().log_bytes);
  state.SetBytesProcessed(state.iterations() * home().log_bytes);
}

void BM_ProjectSessionLogPath(benchmark::State& state) {
  const auto once = [&] {
    auto digest = kiv::daemon::project_session("bench", {});
    if (!digest || digest->turns.empty()) state.SkipWithError("the session did not project");
    benchmark::DoNotOptimize(digest);
  };
  for (auto _ : state) once();
  report_peak(state, once);
}

void BM_ReadAndParseEveryLine(benchmark::State& state) {
  const auto once = [&] {
    auto text = kiv::sys::read_file(home().log_path);
    if (!text) state.SkipWithError("the log did not read");
    for (std::string_view line : kiv::sys::split_lines(*text)) {
      auto value = nlohmann::ordered_json::parse(line);
      benchmark::DoNotOptimize(value);
    }
  };
  for (auto _ : state) once();
  report_peak(state, once);
}

BENCHMARK(BM_ReadAndParseEveryLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ProjectSessionLogPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
