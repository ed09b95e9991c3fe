// Reading JSON text into a generic value, and writing a map as one, over objects of
// 10^3 to 10^6 keys: the time per key must stay flat as the object grows. An array
// of as many elements is read alongside, as the baseline of the same run. A payload
// like those of frames (a digest of turns) is read as a generic value next to the
// JSON library's own parse of the same text, and so are the smaller objects (the
// library's ordered objects look each key up as they grow, which the larger would
// make last minutes).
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

void BM_OrderedJsonParseObject(benchmark::State& state) {
  const std::string text = text_of(state.range(0), true);
  for (auto _ : state) {
    auto value = Json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  per_member(state, state.range(0), text.size());
}

// A digest result of 40 turns, each an input and entries of every kind, as a frame
// carries it.
std::string payload_text() {
  std::string turns;
  for (int t = 0; t < 40; ++t) {
    if (t > 0) turns += ',';
    const std::string n = std::to_string(t);
    turns += R"({"input":"please look at the build of module )" + n + R"( and fix what fails","entries":[)" +
             R"({"Agent":"I will read the configuration first, then run the tests — one moment."},)" +
             R"({"ToolSprint":[{"name":"Read","arg":"src/module)" + n + R"(/config.toml"},)" +
             R"({"name":"Bash","arg":"cargo test --package module)" + n + R"( -- --nocapture…"}]},)" +
             R"({"Context":{"kind":"note","body":"tests pass","ts":"2024-05-01T10:)" + std::to_string(10 + t) +
             R"(:00Z"}},{"Boundary":{"kind":"clear","ts":null}}]})";
  }
  return R"({"digest":{"turns":[)" + turns + R"(]},"version":1234})";
}

void BM_ReadGenericPayload(benchmark::State& state) {
  const std::string text = payload_text();
  for (auto _ : state) {
    auto value = kiv::records::read_json_text<Json>(text);
    if (!value) state.SkipWithError("the text did not read");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_OrderedJsonParsePayload(benchmark::State& state) {
  const std::string text = payload_text();
  for (auto _ : state) {
    auto value = Json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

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

BENCHMARK(BM_ReadGenericPayload)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_OrderedJsonParsePayload)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ReadGenericObject)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_OrderedJsonParseObject)->RangeMultiplier(10)->Range(1000, 10000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ReadGenericArray)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_WriteMapAsGenericValue)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

}  // namespace
