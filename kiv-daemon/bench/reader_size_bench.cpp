// Every reader of one JSON text (a transcript line as a record, as a context note
// and as the log path outlines it; a frame) over texts of 16 KiB to 16 MiB, text-heavy
// (one long string) and value-heavy (an object of many small values, an array of many
// numbers), and the writer of frames over the same values: the bytes per second must
// stay within a factor of two of the reader's (or writer's) best size. The sizes sit on both sides of every size where a reader's kept storage
// changes hands, and each reading is followed by one of a small line, as in a log.
// A copy of the same bytes is the baseline: past the caches, text-heavy readings
// are bound by what memory gives, as the copy is.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/daemon/codec.hpp"
#include "kiv/daemon/digest.hpp"
#include "memory_reader.hpp"
#include "kiv/records/json.hpp"
#include "kiv/term/projection.hpp"

namespace {

enum class Shape { Text, Object, Array };

// The members of a value of about `bytes` bytes of the shape, as they stand between
// its brackets: "xxx…" for text, "k0":1,"k1":1,… for an object, 1,2,… for an array.
std::string value_of(Shape shape, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 32);
  switch (shape) {
    case Shape::Text:
      out = "\"";
      out.append(bytes > 2 ? bytes - 2 : 0, 'x');
      out += "\"";
      break;
    case Shape::Object:
      out = "{";
      for (std::size_t i = 0; out.size() + 1 < bytes; ++i) {
        if (i > 0) out += ',';
        out += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 100);
      }
      out += "}";
      break;
    case Shape::Array:
      out = "[";
      for (std::size_t i = 0; out.size() + 1 < bytes; ++i) {
        if (i > 0) out += ',';
        out += std::to_string(i % 1000);
      }
      out += "]";
      break;
  }
  return out;
}

// A record line whose text, or an unknown key beside it, holds the value.
std::string record_line(Shape shape, std::size_t bytes) {
  if (shape == Shape::Text) return R"({"role":"agent","text":)" + value_of(shape, bytes) + R"(,"ts":"2024-05-01T10:00:00Z"})";
  return R"({"role":"tool","tool":{"name":"Read","arg":"src/main.cpp"},"result":)" + value_of(shape, bytes) +
         R"(,"ts":"2024-05-01T10:00:00Z"})";
}

std::string context_line(Shape shape, std::size_t bytes) {
  if (shape == Shape::Text) return R"({"context_kind":"note","body":)" + value_of(shape, bytes) + R"(,"ts":"2024-05-01T10:00:00Z"})";
  return R"({"context_kind":"note","body":"b","detail":)" + value_of(shape, bytes) + R"(,"ts":"2024-05-01T10:00:00Z"})";
}

std::string frame_body(Shape shape, std::size_t bytes) {
  return R"({"protocol_version":1,"kind":"digest_result","payload":{"value":)" + value_of(shape, bytes) + "}}";
}

std::string frame_of(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
                    static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
  return frame.append(body);
}

constexpr std::string_view kSmallRecord = R"({"role":"input","text":"last","ts":"2024-05-01T11:00:00Z"})";

using kiv_bench::DroppingWriter;
using kiv_bench::MemoryReader;

void report(benchmark::State& state, std::size_t bytes) {
  state.counters["text_KiB"] = static_cast<double>(bytes) / 1024;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

Shape shape_of(const benchmark::State& state) { return static_cast<Shape>(state.range(0)); }
std::size_t size_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(1)); }

void BM_ParseRecord(benchmark::State& state) {
  const std::string line = record_line(shape_of(state), size_of(state));
  for (auto _ : state) {
    auto record = kiv::term::parse_record(line);
    if (!record) state.SkipWithError("the line did not read");
    benchmark::DoNotOptimize(record);
    auto small = kiv::term::parse_record(kSmallRecord);
    benchmark::DoNotOptimize(small);
  }
  report(state, line.size());
}

void BM_ParseContext(benchmark::State& state) {
  const std::string line = context_line(shape_of(state), size_of(state));
  for (auto _ : state) {
    auto context = kiv::term::parse_context(line);
    if (!context) state.SkipWithError("the line did not read");
    benchmark::DoNotOptimize(context);
    auto small = kiv::term::parse_context(kSmallRecord);
    benchmark::DoNotOptimize(small);
  }
  report(state, line.size());
}

// As the log path reads its lines: padded, in the buffer they were read into.
void BM_OutlineLogLine(benchmark::State& state) {
  const std::string padded = record_line(shape_of(state), size_of(state)) + std::string(kiv::records::kJsonPadding, ' ');
  const std::string_view line(padded.data(), padded.size() - kiv::records::kJsonPadding);
  for (auto _ : state) {
    auto outline = kiv::term::outline_log_line(line, true);
    if (outline.kind != kiv::term::LogLineOutline::Kind::Record) state.SkipWithError("the line did not read");
    benchmark::DoNotOptimize(outline);
    auto small = kiv::term::outline_log_line(kSmallRecord);
    benchmark::DoNotOptimize(small);
  }
  report(state, line.size());
}

void BM_ReadFrame(benchmark::State& state) {
  const std::string body = frame_body(shape_of(state), size_of(state));
  if (body.size() > kiv::daemon::MAX_FRAME_LEN) state.SkipWithError("the frame is over the limit");
  const std::string frames = frame_of(body) + frame_of(R"({"protocol_version":1,"kind":"hello","payload":{}})");
  for (auto _ : state) {
    MemoryReader reader(frames);
    auto envelope = kiv::daemon::read_frame(reader);
    if (!envelope) state.SkipWithError("the frame did not read");
    benchmark::DoNotOptimize(envelope);
    auto small = kiv::daemon::read_frame(reader);
    benchmark::DoNotOptimize(small);
  }
  report(state, body.size());
}

// A reply of the value written as a frame, encoded and written whole.
void BM_WriteFrame(benchmark::State& state) {
  auto payload = kiv::records::read_json_text<kiv::records::Json>(R"({"value":)" + value_of(shape_of(state), size_of(state)) + "}");
  if (!payload) state.SkipWithError("the payload did not read");
  const kiv::daemon::Envelope envelope = kiv::daemon::Envelope::make("digest_result", std::move(*payload));
  DroppingWriter writer;
  for (auto _ : state) {
    if (!kiv::daemon::write_frame(writer, envelope)) state.SkipWithError("the frame was not written");
    benchmark::ClobberMemory();
  }
  report(state, writer.written() / std::max<std::size_t>(state.iterations(), 1));
}

// The base a subscriber is sent: turns of 1000 bytes of agent text (1043 bytes each
// in the frame), made into the delta's envelope and written, as the server does it;
// a value of another shape is the one entry of a single turn.
void BM_WriteDelta(benchmark::State& state) {
  kiv::daemon::DigestUpdate update;
  if (shape_of(state) == Shape::Text) {
    for (std::size_t bytes = 1043; bytes <= size_of(state); bytes += 1043) {
      update.turns.push_back(kiv::term::Turn{"input", {kiv::term::DigestEntry::agent(std::string(1000, 'x'))}});
    }
  } else {
    // Written as a string, the object's quotes take two bytes each.
    const std::size_t bytes = shape_of(state) == Shape::Object ? size_of(state) * 5 / 6 : size_of(state);
    update.turns.push_back(kiv::term::Turn{"input", {kiv::term::DigestEntry::agent(value_of(shape_of(state), bytes))}});
  }
  DroppingWriter writer;
  for (auto _ : state) {
    if (!kiv::daemon::write_frame(writer, kiv::daemon::delta_envelope(update))) state.SkipWithError("the frame was not written");
    benchmark::ClobberMemory();
  }
  report(state, writer.written() / std::max<std::size_t>(state.iterations(), 1));
}

// The baseline: the bytes of a text-heavy line copied once into storage kept from
// copy to copy, which shows what the memory itself gives at each size.
void BM_CopyText(benchmark::State& state) {
  const std::string line = record_line(Shape::Text, size_of(state));
  std::string copy(line.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), line.data(), line.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  report(state, line.size());
}

// Both sides of where kept storage changes hands (the fast parser's first growth at
// 64 KiB, the thread's own tape up to 256 KiB, 1 MiB where the fast path once ended)
// and sizes up to the largest frame body.
void sizes(benchmark::internal::Benchmark* b) {
  constexpr std::int64_t KiB = 1024;
  const std::vector<std::int64_t> each = {16 * KiB,   63 * KiB,   65 * KiB,   200 * KiB,  255 * KiB,
                                          257 * KiB,  600 * KiB,  900 * KiB,  1023 * KiB, 1025 * KiB,
                                          1536 * KiB, 4096 * KiB, 8192 * KiB, 16383 * KiB};
  for (const int shape : {0, 1, 2}) {
    for (const std::int64_t size : each) b->Args({shape, size});
  }
  b->ArgNames({"shape", "bytes"});
}

// The fastest repetition is the least disturbed by other work on the machine.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

BENCHMARK(BM_CopyText)->Apply(sizes)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ParseRecord)->Apply(sizes)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ParseContext)->Apply(sizes)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_OutlineLogLine)->Apply(sizes)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ReadFrame)->Apply(sizes)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_WriteFrame)->Apply(sizes)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_WriteDelta)->Apply(sizes)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

}  // namespace
