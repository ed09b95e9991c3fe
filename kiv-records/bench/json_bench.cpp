// Reading JSON text into a generic value, and writing a map as one, over objects of
// 10^3 to 10^6 keys: the time per key must stay flat as the object grows. An array
// of as many elements is read alongside, as the baseline of the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kiv/records/json.hpp"

namespace {

using kiv::records::Json;

// {"k0":1,"k1":1,...}, or [1,1,...] with as many elements.
std::string text_of(std::int64_t count, bool object) {
  std::string text(1, object ? '{' : '[');
  for (std::int64_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    if (object) text += "\"k" + std::to_string(i) + "\":";
    text += '1';
  }
  text += object ? '}' : ']';
  return text;
}

void per_member(benchmark::State& state, std::int64_t count, std::size_t bytes) {
  state.counters["per_key"] = benchmark::Counter(static_cast<double>(count),
                                                 benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void read_generic(benchmark::State& state, bool object) {
  const std::string text = text_of(state.range(0), object);
  for (auto _ : state) {
    auto value = kiv::records::read_json_text<Json>(text);
    if (!value) state.SkipWithError("the text did not read");
    benchmark::DoNotOptimize(value);
  }
  per_member(state, state.range(0), text.size());
}

void BM_ReadGenericObject(benchmark::State& state) { read_generic(state, true); }
void BM_ReadGenericArray(benchmark::State& state) { read_generic(state, false); }

void BM_WriteMapAsGenericValue(benchmark::State& state) {
  // Keys of one width, inserted in their order, so that walking the map is no chase
  // through memory and the figure is the writer's own.
  std::map<std::string, std::uint64_t> map;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    const std::string digits = std::to_string(i);
    map.emplace_hint(map.end(), "k" + std::string(7 - digits.size(), '0') + digits, 1);
  }
  for (auto _ : state) {
    Json value = kiv::records::to_json_value(map);
    benchmark::DoNotOptimize(value);
  }
  per_member(state, state.range(0), 0);
}

// The fastest repetition is the least disturbed by other work on the machine.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

BENCHMARK(BM_ReadGenericObject)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ReadGenericArray)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_WriteMapAsGenericValue)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

}  // namespace
