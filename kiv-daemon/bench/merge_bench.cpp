// The merge by timestamp of both paths (merge_contexts on the live path, the log
// path's project_log) from 10^3 to 10^6 items, in the shapes that could make it cost
// more than n log n: contexts out of order, records without timestamps, records out
// of order. The time per item ("per_item") should stay flat across the sizes. Also
// one log line with a long timestamp: the time per byte should stay flat. Run with
// --benchmark_enable_random_interleaving=true so that both sides of a ratio meet
// the same machine load.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kiv/daemon/session_digest.hpp"

namespace {

using kiv::term::TranscriptItem;

enum Shape : std::int64_t { InOrder, ContextsReversed, RecordsWithoutTs, RecordsShuffled };

std::string ts_of(std::size_t n) { return fmt::format("2024-05-01T{:09}Z", n); }

// Timestamps of the records and of the contexts for `items` items, a quarter of
// them contexts; none where a record has no timestamp.
struct Timeline {
  std::vector<std::optional<std::string>> records;
  std::vector<std::optional<std::string>> contexts;
};

Timeline timeline(Shape shape, std::size_t items) {
  std::mt19937_64 random(11);
  Timeline t;
  for (std::size_t i = 0; i < items; ++i) {
    if (i % 4 == 3) {
      t.contexts.push_back(ts_of(shape == ContextsReversed ? items - i : i));
    } else if (shape == RecordsWithoutTs && i % 1000 != 0) {
      t.records.push_back(std::nullopt);
    } else {
      t.records.push_back(ts_of(shape == RecordsShuffled ? random() % items : i));
    }
  }
  return t;
}

void count_items(benchmark::State& state, std::size_t items) {
  state.counters["per_item"] = benchmark::Counter(static_cast<double>(items),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// Runs `merge` over copies of the shape's records and contexts; the copies are made,
// and the merged list freed, outside the timing.
template <class Merge>
void time_merge(benchmark::State& state, Merge&& merge) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto items = static_cast<std::size_t>(state.range(1));
  const Timeline t = timeline(shape, items);
  std::vector<TranscriptItem> records;
  std::vector<TranscriptItem> contexts;
  for (const auto& ts : t.records) {
    records.emplace_back(TranscriptItem::Record{kiv::term::DigestRecord{kiv::term::DigestRole::Agent, "x", std::nullopt, ts}});
  }
  for (const auto& ts : t.contexts) {
    contexts.emplace_back(TranscriptItem::ContextLine{kiv::term::ContextRecord{"note", "n", ts}});
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TranscriptItem> r = records;
    std::vector<TranscriptItem> c = contexts;
    state.ResumeTiming();
    std::vector<TranscriptItem> merged = merge(std::move(r), std::move(c));
    benchmark::DoNotOptimize(merged);
    state.PauseTiming();
    merged = {};
    state.ResumeTiming();
  }
  count_items(state, items);
}

void BM_MergeContexts(benchmark::State& state) {
  time_merge(state, [](std::vector<TranscriptItem> records, std::vector<TranscriptItem> contexts) {
    return kiv::daemon::merge_contexts(std::move(records), std::move(contexts));
  });
}

// The baseline of the merge: the same items moved into one new list as they come,
// which no merge can beat; the growth of its time per item is the memory's, as the
// items leave the caches.
void BM_MoveIntoOneList(benchmark::State& state) {
  time_merge(state, [](std::vector<TranscriptItem> records, std::vector<TranscriptItem> contexts) {
    std::vector<TranscriptItem> merged;
    merged.reserve(records.size() + contexts.size());
    for (TranscriptItem& item : records) merged.push_back(std::move(item));
    for (TranscriptItem& item : contexts) merged.push_back(std::move(item));
    return merged;
  });
}

const std::string& log_text(Shape shape, std::size_t items) {
  static std::map<std::pair<Shape, std::size_t>, std::string> made;
  auto [at, inserted] = made.try_emplace({shape, items});
  if (!inserted) return at->second;
  const Timeline t = timeline(shape, items);
  std::string& text = at->second;
  std::size_t r = 0;
  std::size_t c = 0;
  for (std::size_t i = 0; i < items; ++i) {
    if (i % 4 == 3) {
      text += fmt::format(R"({{"context_kind":"note","body":"n","ts":"{}"}})", *t.contexts[c++]);
    } else {
      const std::string role = i % 12 == 0 ? "input" : "agent";
      const auto& ts = t.records[r++];
      text += ts ? fmt::format(R"({{"role":"{}","text":"line {}","ts":"{}"}})", role, i, *ts)
                 : fmt::format(R"({{"role":"{}","text":"line {}"}})", role, i);
    }
    text += '\n';
  }
  return text;
}

void BM_ProjectLog(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto items = static_cast<std::size_t>(state.range(1));
  const std::string& log = log_text(shape, items);
  for (auto _ : state) benchmark::DoNotOptimize(kiv::daemon::project_log("bench", log, kiv::term::ProjectionOptions{}));
  count_items(state, items);
}

// One record whose text is a run of a's and whose timestamp is a shorter run of a's
// ended by a b: every place in the text begins a long near match of the timestamp.
void BM_ProjectLogLongTimestamp(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string line = R"({"role":"input","text":")" + std::string(bytes, 'a') + R"(","ts":")" +
                           std::string(bytes / 2, 'a') + "b\"}\n";
  for (auto _ : state) benchmark::DoNotOptimize(kiv::daemon::project_log("bench", line, kiv::term::ProjectionOptions{}));
  state.counters["per_byte"] = benchmark::Counter(static_cast<double>(line.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t shape : {InOrder, ContextsReversed, RecordsWithoutTs, RecordsShuffled}) {
    for (const std::int64_t items : {1'000, 10'000, 100'000, 1'000'000}) b->Args({shape, items});
  }
  b->ArgNames({"shape", "items"});
}

BENCHMARK(BM_MoveIntoOneList)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeContexts)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectLog)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectLogLongTimestamp)->RangeMultiplier(10)->Range(1'000, 1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
