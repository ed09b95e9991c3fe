// What cutting an extractor's output into lines (stdout_lines) costs in time and in
// memory, against cutting it into views only (sys::split_lines), for 16 MiB of line
// feeds (the most lines a text of that size holds) and for 16 MiB of ordinary
// transcript lines. peak_MiB is the most memory the call held at once, peak_per_line
// the same per line: a list of strings needs at least sizeof(std::string) a line.
// Compare each StdoutLines time with the SplitLines one of the same text and run.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kiv/live/digest.hpp"
#include "kiv/sys/text.hpp"

// ----- allocation counting ------------------------------------------------------------
// Counts the bytes held while `counting` is set; the peak is what a call needed.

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
// Kept out of line: inlined next to the operator new it pairs with, g++ takes the
// free for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  note_freed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr std::size_t kTextBytes = std::size_t{16} << 20;

const std::string& line_feeds() {
  static const std::string text(kTextBytes, '\n');
  return text;
}

// Transcript records of about 100 to 650 bytes, drawn from a fixed seed so that
// every run measures the same text.
const std::string& ordinary_lines() {
  static const std::string text = [] {
    std::mt19937_64 random(11);
    std::string out;
    out.reserve(kTextBytes + 1024);
    while (out.size() < kTextBytes) {
      const std::string body(40 + random() % 540, static_cast<char>('a' + random() % 26));
      out += fmt::format(R"({{"role":"agent","text":"{}","ts":"2024-05-01T10:00:00Z"}})", body);
      out += '\n';
    }
    return out;
  }();
  return text;
}

// Fixed allocator thresholds, so that every call finds the heap as the one before
// left it instead of as the interleaving of the benchmarks happened to: small blocks
// are reused, lists past 64 MiB are mapped afresh each time.
[[maybe_unused]] const bool fixed_heap = [] {
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

const std::string& text_of(const benchmark::State& state) { return state.range(0) == 0 ? line_feeds() : ordinary_lines(); }

// The peak of the bytes one call of `cut` holds at once, and the time of each call.
template <class Cut>
void measure(benchmark::State& state, Cut&& cut) {
  const std::string& text = text_of(state);
  std::size_t lines = 0;
  for (auto _ : state) {
    auto list = cut(text);
    lines = list.size();
    benchmark::DoNotOptimize(list);
  }
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
  benchmark::DoNotOptimize(cut(text));
  counting = false;
  const double peak = static_cast<double>(peak_bytes.load());
  state.SetLabel(state.range(0) == 0 ? "line feeds" : "ordinary lines");
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["peak_MiB"] = peak / (1 << 20);
  state.counters["peak_per_line"] = lines == 0 ? 0 : peak / static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StdoutLines(benchmark::State& state) {
  measure(state, [](std::string_view text) { return kiv::live::stdout_lines(text); });
}

void BM_SplitLines(benchmark::State& state) {
  measure(state, [](std::string_view text) { return kiv::sys::split_lines(text); });
}

BENCHMARK(BM_SplitLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_StdoutLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
