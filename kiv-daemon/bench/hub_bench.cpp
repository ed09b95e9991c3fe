// A snapshot against the hub next to a bare echo server with the same connection
// pattern, the cost per subscriber of pushing a change, many clients asking for
// one id at once, each request building (as the hub once served them) next to
// builds that run one at a time and are shared, and the snapshots a served hub
// answers to many clients at once, over the socket, from a process of its own. Run with
// --benchmark_enable_random_interleaving=true so that both sides of a ratio meet
// the same machine load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "kiv/daemon/codec.hpp"
#include "kiv/daemon/digesthub.hpp"
#include "kiv/daemon/session_digest.hpp"
#include "kiv/daemon/transport.hpp"
#include "kiv/sys/env.hpp"
#include "kiv/sys/fatal.hpp"
#include "kiv/sys/process.hpp"

namespace {

using namespace kiv::daemon;
using namespace kiv::term;

std::string bench_endpoint(std::string_view tag) {
  static std::atomic<int> counter{0};
  return "kiv-daemon-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::string(tag);
}

Digest scenario_digest() {
  return Digest{{Turn{"add a file", {DigestEntry::agent("on it"), DigestEntry::tool_sprint({{"Write", "src/a.rs"}})}}}};
}

std::string encoded(const Envelope& envelope) {
  struct Collect : kiv::sys::ByteWriter {
    std::string bytes;
    kiv::sys::IoResult<std::size_t> write_some(std::string_view part) override {
      bytes.append(part);
      return part.size();
    }
    kiv::sys::IoResult<void> flush() override { return {}; }
  } collect;
  (void)write_frame(collect, envelope);
  return collect.bytes;
}

// The frames a snapshot of "cc" exchanges, byte for byte.
struct SnapshotFrames {
  std::string hello = encoded(Envelope::make("hello", kiv::records::to_json_value(Hello::make(Role::Brain))));
  std::string request =
      encoded(Envelope::make("digest_snapshot", kiv::records::to_json_value(DigestReq{"cc", 0, DigestOverride{}})));
  std::string reply = encoded(
      Envelope::make("digest_result", kiv::records::to_json_value(DigestResult{scenario_digest(), 1})));
};

const SnapshotFrames& frames() {
  static const SnapshotFrames value;
  return value;
}

bool read_exactly(kiv::sys::ByteReader& stream, std::size_t size) {
  char buffer[4096];
  while (size > 0) {
    auto n = stream.read_some(buffer, std::min(size, sizeof buffer));
    if (!n || *n == 0) return false;
    size -= *n;
  }
  return true;
}

bool write_all(kiv::sys::ByteWriter& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = stream.write_some(bytes);
    if (!n) return false;
    bytes.remove_prefix(*n);
  }
  return true;
}

// One thread per connection: takes two frames of the snapshot's sizes, answers
// with a frame of the reply's size, and closes; no JSON anywhere.
void start_echo_server(const std::string& endpoint) {
  auto listener = std::make_shared<kiv::sys::LocalListener>(listen(endpoint).value());
  (void)kiv::sys::spawn_detached([listener] {
    for (;;) {
      auto accepted = listener->accept();
      if (!accepted) return;
      auto stream = std::make_shared<kiv::sys::LocalStream>(std::move(*accepted));
      (void)kiv::sys::spawn_detached([stream] {
        if (read_exactly(*stream, frames().hello.size()) && read_exactly(*stream, frames().request.size())) {
          (void)write_all(*stream, frames().reply);
        }
      });
    }
  });
}

void BM_EchoServerRoundTrip(benchmark::State& state) {
  const std::string endpoint = bench_endpoint("echo");
  start_echo_server(endpoint);
  for (auto _ : state) {
    auto stream = connect_stream(endpoint);
    if (!stream || !write_all(*stream, frames().hello) || !write_all(*stream, frames().request) ||
        !read_exactly(*stream, frames().reply.size())) {
      state.SkipWithError("echo round trip failed");
      return;
    }
  }
}

void BM_HubSnapshot(benchmark::State& state) {
  const std::string endpoint = bench_endpoint("hub");
  auto hub = std::make_shared<DigestHub>();
  (void)kiv::sys::spawn_detached([endpoint, hub] {
    (void)serve(endpoint, hub, [](const std::string&, const DigestOverride&) { return std::optional(scenario_digest()); });
  });
  while (!connect_stream(endpoint)) usleep(1000);
  for (auto _ : state) {
    auto snapshot = snapshot_digest(endpoint, "cc");
    if (!snapshot || !*snapshot) {
      state.SkipWithError("snapshot failed");
      return;
    }
    benchmark::DoNotOptimize(snapshot);
  }
}

// Publishes alternate between two 3-turn digests that differ in the last turn, so
// each publish pushes a one-turn tail to every subscriber.
void BM_PublishFanOut(benchmark::State& state) {
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  DigestHub hub;
  std::vector<kiv::sys::Receiver<DigestUpdate>> queues;
  for (std::size_t i = 0; i < subscribers; ++i) queues.push_back(hub.subscribe("cc").updates);
  const Turn first{"add a file", {DigestEntry::agent("on it"), DigestEntry::tool_sprint({{"Write", "src/a.rs"}})}};
  const Turn second{"run the tests", {DigestEntry::tool_sprint({{"Bash", "ctest -j 4"}}), DigestEntry::agent("all pass")}};
  const Digest even{{first, second, Turn{"commit", {DigestEntry::agent("done")}}}};
  const Digest odd{{first, second, Turn{"commit", {DigestEntry::agent("done, pushed")}}}};
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hub.publish("cc", (n++ % 2 == 0) ? even : odd));
    if (n % 64 == 0) {
      state.PauseTiming();
      for (auto& queue : queues) {
        while (queue.try_recv()) {
        }
      }
      state.ResumeTiming();
    }
  }
  state.counters["per_subscriber"] = benchmark::Counter(
      static_cast<double>(subscribers) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A fixed amount of work per build: the log path over a digest.log of 5,000 lines,
// held in memory so that no file system takes part.
std::optional<Digest> project_fixed_log(std::atomic<std::int64_t>& builds) {
  static const std::string log = [] {
    std::string text;
    for (int i = 0; i < 5000; ++i) {
      const std::string ts = fmt::format("2025-01-01T00:{:02}:{:02}.{:03}Z", i / 3600 % 60, i / 60 % 60, i % 1000);
      if (i % 4 == 0) {
        text += fmt::format(R"({{"role":"input","text":"request {}","ts":"{}"}})", i, ts);
      } else if (i % 4 == 3) {
        text += fmt::format(R"({{"role":"tool","text":"","tool":{{"name":"Read","arg":"src/file_{}.cpp"}},"ts":"{}"}})", i, ts);
      } else {
        text += fmt::format(R"({{"role":"agent","text":"line {} of the answer","ts":"{}"}})", i, ts);
      }
      text += '\n';
    }
    return text;
  }();
  builds.fetch_add(1, std::memory_order_relaxed);
  return project_log("cc", log, ProjectionOptions{});
}

// state.range(0) client threads each ask 10 times for the digest of one id, as
// snapshots do; range(1) = 1 shares builds, 0 builds for every request. Reports
// builds per request and requests per second.
void BM_ClientsAskingForOneId(benchmark::State& state) {
  const auto clients = static_cast<int>(state.range(0));
  const bool shared = state.range(1) == 1;
  constexpr int kRequestsPerClient = 10;
  std::atomic<std::int64_t> builds{0};
  std::int64_t requests = 0;
  for (auto _ : state) {
    DigestHub hub;
    const DigestBuilder build = [&builds](const std::string&, const DigestOverride&) {
      return project_fixed_log(builds);
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (int r = 0; r < kRequestsPerClient; ++r) {
          if (shared) {
            benchmark::DoNotOptimize(hub.build_and_publish("cc", {}, build));
          } else {
            benchmark::DoNotOptimize(hub.publish("cc", *build("cc", {})));
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    requests += static_cast<std::int64_t>(clients) * kRequestsPerClient;
  }
  state.counters["builds_per_request"] = static_cast<double>(builds.load()) / static_cast<double>(requests);
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}

// Reads one frame's bytes, unparsed; false if the stream ends first.
bool read_one_frame(kiv::sys::ByteReader& stream) {
  unsigned char prefix[4];
  for (std::size_t got = 0; got < sizeof prefix;) {
    auto n = stream.read_some(reinterpret_cast<char*>(prefix) + got, sizeof prefix - got);
    if (!n || *n == 0) return false;
    got += *n;
  }
  return read_exactly(stream, std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 |
                                  std::size_t{prefix[2]} << 8 | std::size_t{prefix[3]});
}

// The serving program: the tests' serving child, or another build's, named by
// KIV_BENCH_SERVING_CHILD, so that two builds can be measured by the same clients.
std::string serving_program() {
  const auto named = kiv::sys::env_var("KIV_BENCH_SERVING_CHILD");
  return named && !named->empty() ? *named : std::string(KIV_SERVING_CHILD);
}

// A serving process of its own, killed when dropped, so that a run measures one
// server: what an earlier run left resident, or its threads, weigh on no other.
class ServingProcess {
 public:
  explicit ServingProcess(std::int64_t turns) : endpoint_(bench_endpoint("serving")) {
    auto child = kiv::sys::Child::spawn(serving_program(), {endpoint_, std::to_string(turns), "1000"}, false);
    if (!child) return;
    child_.emplace(std::move(*child));
    while (!connect_stream(endpoint_)) {
      auto exited = child_->try_wait();
      if (!exited || *exited) return;
      usleep(1000);
    }
    listening_ = true;
  }
  bool listening() const { return listening_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  std::optional<kiv::sys::Child> child_;
  bool listening_ = false;
};

// `clients` clients at once, each on a connection of its own, ask for the snapshot
// of "big" `snapshots` times; false if one failed.
bool ask_at_once(const std::string& endpoint, int clients, int snapshots) {
  static const std::string request =
      encoded(Envelope::make("digest_snapshot", kiv::records::to_json_value(DigestReq{"big", 0, DigestOverride{}})));
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      auto stream = connect_stream(endpoint);
      if (!stream || !write_all(*stream, frames().hello)) {
        failed = true;
        return;
      }
      for (int r = 0; r < snapshots; ++r) {
        if (!write_all(*stream, request) || !read_one_frame(*stream)) {
          failed = true;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return !failed;
}

// state.range(0) clients at once, each on a connection of its own, ask for the
// snapshot of a digest of state.range(1) turns of 1 KB (frames of 100 KB to 16 MB),
// served by a process of its own for the run: 10 times each for the smallest, once
// for the largest. One round goes before the timing, so that the process has
// touched the memory its answers need. Reports snapshots answered per second.
void BM_SnapshotsAtOnce(benchmark::State& state) {
  const auto clients = static_cast<int>(state.range(0));
  const auto snapshots_per_client = static_cast<int>(std::max<std::int64_t>(1, 1000 / state.range(1)));
  const ServingProcess server(state.range(1));
  if (!server.listening() || !ask_at_once(server.endpoint(), clients, snapshots_per_client)) {
    state.SkipWithError("the serving process did not answer");
    return;
  }
  std::int64_t snapshots = 0;
  for (auto _ : state) {
    if (!ask_at_once(server.endpoint(), clients, snapshots_per_client)) {
      state.SkipWithError("a snapshot failed");
      return;
    }
    snapshots += static_cast<std::int64_t>(clients) * snapshots_per_client;
  }
  state.counters["snapshots"] = benchmark::Counter(static_cast<double>(snapshots), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_EchoServerRoundTrip)->UseRealTime()->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(BM_HubSnapshot)->UseRealTime()->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(BM_PublishFanOut)->Arg(1)->Arg(10)->Arg(100)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClientsAskingForOneId)
    ->ArgsProduct({{1, 8, 32}, {0, 1}})
    ->ArgNames({"clients", "shared"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Frames of 100 KB, 200 KB and 5 MB for up to 64 clients; of 15.6 MB, whose 64
// answers at once would need some gigabytes, for up to 32.
BENCHMARK(BM_SnapshotsAtOnce)
    ->ArgsProduct({{1, 8, 32, 64}, {100, 200, 5000}})
    ->ArgsProduct({{1, 8, 32}, {15000}})
    ->ArgNames({"clients", "turns"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
