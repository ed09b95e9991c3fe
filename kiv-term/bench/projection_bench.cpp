// Typed reading of a transcript plus its projection, next to a bare DOM parse of
// the same lines; and parse_context of one line of 10^3 to 10^6 keys, whose time per
// key must stay flat as the line grows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/term/projection.hpp"

namespace {

// The number of generated lines, which is the same on every run.
constexpr std::size_t kLines = 100000;

// A fixed pseudo-random sequence, so every run measures the same transcript.
struct Lcg {
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  std::uint32_t next() {
    // The step wraps modulo 2^64 through unsigned overflow. Shifting right by 33 returns the top
    // 31 bits.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
};

// Appends space-separated words until at least `bytes` bytes are reached, so the result can
// overshoot by one word. The non-ASCII words put multi-byte UTF-8 into the text.
std::string words(Lcg& rng, std::size_t bytes) {
  static const char* const kWords[] = {"the", "file", "build", "reads", "config", "and", "then", "writes", "a",
                                       "small", "patch", "to", "src/main.rs", "with", "tests", "passing", "é", "—"};
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += ' ';
    out += kWords[rng.next() % (sizeof kWords / sizeof kWords[0])];
  }
  return out;
}

// Inputs, agent messages of a few hundred bytes and tool uses with long arguments.
const std::vector<std::string>& transcript() {
  // Built once on first use. Each benchmark calls transcript() before its timed loop, so the
  // generation cost is never measured.
  static const std::vector<std::string> lines = [] {
    Lcg rng;
    std::vector<std::string> out;
    out.reserve(kLines);
    static const char* const kTools[] = {"Read", "Write", "Edit", "Bash", "Grep"};
    for (std::size_t i = 0; i < kLines; ++i) {
      // Out of every 10 picks, 1 makes an input, 4 make agent messages and 5 make tool uses.
      const std::uint32_t pick = rng.next() % 10;
      // The minute field is 10 + i % 50, so it stays between 10 and 59 and always has two digits.
      const std::string ts = "\"ts\":\"2024-05-01T10:" + std::to_string(10 + i % 50) + ":00Z\"";
      if (pick == 0) {
        out.push_back("{\"role\":\"input\",\"text\":\"" + words(rng, 40 + rng.next() % 120) + "\"," + ts + "}");
      } else if (pick < 5) {
        out.push_back("{\"role\":\"agent\",\"text\":\"" + words(rng, 200 + rng.next() % 300) + "\"," + ts + "}");
      } else {
        out.push_back(std::string("{\"role\":\"tool\",\"tool\":{\"name\":\"") + kTools[rng.next() % 5] +
                      "\",\"arg\":\"" + words(rng, 80 + rng.next() % 400) + "\"}," + ts + "}");
      }
    }
    return out;
  }();
  return lines;
}

// Recomputed on each call and used only to turn iterations into a byte rate.
std::int64_t transcript_bytes() {
  std::int64_t bytes = 0;
  for (const std::string& line : transcript()) bytes += static_cast<std::int64_t>(line.size());
  return bytes;
}

void BM_ParseRecordAndProject(benchmark::State& state) {
  const auto& lines = transcript();
  const kiv::term::ProjectionOptions options;
  for (auto _ : state) {
    std::vector<kiv::term::TranscriptItem> items;
    items.reserve(lines.size());
    for (const std::string& line : lines) {
      auto record = kiv::term::parse_record(line);
      if (record) items.push_back(kiv::term::TranscriptItem::Record{std::move(*record)});
    }
    if (items.size() != lines.size()) state.SkipWithError("a generated line did not read");
    // Uses the default options: a window of 3 turns and 25-character arguments.
    auto digest = kiv::term::project(items, options);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * transcript_bytes());
}
// The fastest repetition is the least disturbed by other work on the machine.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

BENCHMARK(BM_ParseRecordAndProject)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// The baseline. It builds a DOM with ordered_json for each line and does no typed reading or
// projection, so its byte rate can be compared with the benchmark above.
void BM_OrderedJsonParse(benchmark::State& state) {
  const auto& lines = transcript();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto value = nlohmann::ordered_json::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(state.iterations() * transcript_bytes());
}
BENCHMARK(BM_OrderedJsonParse)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// {"context_kind":"note","k0":1,"k1":1,...}
void BM_ParseContextOfManyKeys(benchmark::State& state) {
  std::string line = R"({"context_kind":"note")";
  // For example, range 1000 appends members k0 through k999 after context_kind.
  for (std::int64_t i = 0; i < state.range(0); ++i) line += ",\"k" + std::to_string(i) + "\":1";
  line += '}';
  for (auto _ : state) {
    auto context = kiv::term::parse_context(line);
    // A failed read marks the run as an error instead of timing an early return.
    if (!context) state.SkipWithError("the line did not read");
    benchmark::DoNotOptimize(context);
  }
  // The counter is multiplied by the iteration count, divided by the elapsed time, then inverted,
  // which gives time per key. It stays flat across the range only if parsing grows linearly with
  // the number of keys.
  state.counters["per_key"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                 benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
// Runs with 1000, 10000, 100000 and 1000000 keys.
BENCHMARK(BM_ParseContextOfManyKeys)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);

}  // namespace
