// Decoding one frame whose payload is an object of 10^3 to 10^6 keys, read from
// memory: the time per key must stay flat as the payload grows, up to a frame near
// the 16 MiB limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/daemon/codec.hpp"
#include "memory_reader.hpp"

namespace {

using kiv_bench::MemoryReader;

// A frame whose payload is {"k0":1,"k1":1,...}.
std::string frame_of(std::int64_t keys) {
  std::string body = R"({"protocol_version":1,"kind":"digest_snapshot","payload":{)";
  for (std::int64_t i = 0; i < keys; ++i) {
    if (i > 0) body += ',';
    body += "\"k" + std::to_string(i) + "\":1";
  }
  body += "}}";
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
                    static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
  return frame + body;
}

void BM_ReadFrameOfManyKeys(benchmark::State& state) {
  const std::string frame = frame_of(state.range(0));
  if (frame.size() - 4 > kiv::daemon::MAX_FRAME_LEN) state.SkipWithError("the frame is over the limit");
  for (auto _ : state) {
    MemoryReader reader(frame);
    auto envelope = kiv::daemon::read_frame(reader);
    if (!envelope) state.SkipWithError("the frame did not read");
    benchmark::DoNotOptimize(envelope);
  }
  state.counters["per_key"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                 benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

// The fastest repetition is the least disturbed by other work on the machine.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

BENCHMARK(BM_ReadFrameOfManyKeys)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);

}  // namespace
