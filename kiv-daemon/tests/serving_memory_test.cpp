// What a daemon of its own keeps resident while it serves, and what handing memory
// back costs it, measured as the system counts them: the serving process's VmRSS,
// CPU time and page faults, and how its threads were scheduled; not bytes in use,
// nor how long anything took. The figures mean something only in the plain build;
// the sanitizers keep memory of their own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/daemon/serving_allocator.hpp"
#include "kiv/sys/process.hpp"
#include "kiv/sys/resident_memory.hpp"
#include "test_support.hpp"

namespace serving_memory {

using namespace daemon_test;
using namespace std::chrono_literals;
using kiv::sys::Child;
using kiv::sys::LocalStream;
using kiv::sys::process_status;
using kiv::sys::process_usage;
using kiv::sys::ProcessStatus;
using kiv::sys::ProcessUsage;
using kiv::sys::thread_schedule;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The body of an answer about "big", as the serving child builds it, is larger;
// one about "huge" is larger than three times that.
constexpr std::size_t kBigFrame = 5000 * 1000;
// What a burst may leave resident above what the process kept before it, once its
// last connection has ended...
constexpr std::size_t kLeftByABurst = 64 * kMiB;
// ...and how soon after that. The returner hands a burst's memory back some seconds
// after its answers have stopped; a busy machine delays that by far less than this.
constexpr auto kBackWithin = std::chrono::seconds(30);

// The serving child, started on an endpoint of its own with a digest of `turns`
// turns of `turn_bytes` bytes of agent text for the session "big" (and the others
// it serves); killed when dropped.
class ServingChild {
 public:
  // How the child serves: with `serve`, or with an accept loop of its own that hands
  // each connection to `connection_thread`.
  enum class Accepting { ByServe, InALoopOfItsOwn };

  ServingChild(int turns, int turn_bytes, Accepting accepting = Accepting::ByServe)
      : endpoint_(unique_endpoint("serving")) {
    std::vector<std::string> arguments{endpoint_, std::to_string(turns), std::to_string(turn_bytes)};
    if (accepting == Accepting::InALoopOfItsOwn) arguments.emplace_back("own-accept-loop");
    auto child = Child::spawn(KIV_SERVING_CHILD, arguments, false);
    if (!child) {
      ADD_FAILURE() << "the serving child did not start: " << child.error().to_string();
      return;
    }
    child_.emplace(std::move(*child));
    serving_ = wait_until_listening(endpoint_);
    if (!serving_) ADD_FAILURE() << "the serving child does not listen";
  }

  bool serving() const { return serving_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::string& endpoint() const { return endpoint_; }
  ProcessStatus status() const {
    const auto status = child_ ? process_status(child_->pid()) : std::nullopt;
    EXPECT_TRUE(status) << "the serving child is gone";
    return status.value_or(ProcessStatus{});
  }
  ProcessUsage usage() const {
    const auto usage = child_ ? process_usage(child_->pid()) : std::nullopt;
    EXPECT_TRUE(usage) << "the serving child is gone";
    return usage.value_or(ProcessUsage{});
  }
  // Waits until the status passes the test; false if it has not after a minute,
  // which only guards against waiting for ever.
  template <class Test>
  bool wait_for_status(Test&& test) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!test(status())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::string endpoint_;
  std::optional<Child> child_;
  bool serving_ = false;
};

// A connection on which the hello has gone, whose reads give up after a minute;
// none, and the test failed, when it cannot be made.
std::optional<LocalStream> client_of(const ServingChild& server) {
  auto stream = connect_when_listening(server.endpoint());
  if (!stream) {
    ADD_FAILURE() << "no connection to the serving child: " << stream.error().to_string();
    return std::nullopt;
  }
  timeval limit{60, 0};
  ::setsockopt(stream->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (auto sent = write_raw(*stream, frame_bytes(hello_body())); !sent) {
    ADD_FAILURE() << "the hello did not go: " << sent.error().to_string();
    return std::nullopt;
  }
  return std::move(*stream);
}

// The body of the next frame, read whole; empty when the stream ends first.
std::string next_frame_body(LocalStream& stream) {
  const auto read_exactly = [&](std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t got = 0; got < size;) {
      auto n = stream.read_some(bytes.data() + got, size - got);
      if (!n || *n == 0) return std::string();
      got += *n;
    }
    return bytes;
  };
  const std::string prefix = read_exactly(4);
  if (prefix.size() != 4) return "";
  std::size_t length = 0;
  for (const char byte : prefix) length = length << 8 | static_cast<unsigned char>(byte);
  return read_exactly(length);
}

// Runs `body(i)` for i in [0, count), each on a thread of its own, all at once.
template <class Body>
void at_once(int count, const Body& body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back([&body, i] { body(i); });
  for (std::thread& thread : threads) thread.join();
}

std::string id_payload(const std::string& id) { return R"({"id":")" + id + R"("})"; }

std::string snapshot_request(const std::string& id) {
  return frame_bytes(request_body("digest_snapshot", id_payload(id)));
}

// Asks for the snapshot of `id` on `client`: the size of the answer's body, 0 when
// none came.
std::size_t snapshot_size(LocalStream& client, const std::string& id) {
  if (!write_raw(client, snapshot_request(id))) return 0;
  return next_frame_body(client).size();
}

// Asks for the snapshot of `id` `count` times, on one connection of its own or on a
// new one each time.
void ask_for_snapshots(const ServingChild& server, const std::string& id, int count, bool one_connection) {
  std::optional<LocalStream> client;
  for (int i = 0; i < count; ++i) {
    if (!client || !one_connection) client = client_of(server);
    ASSERT_TRUE(client);
    ASSERT_GT(snapshot_size(*client, id), kBigFrame);
  }
}

// Clients at once (32 unless said) that each ask for the snapshot of `id` ("big"
// unless said) twice, half of them on one connection each, half on a new
// connection each time.
void burst_of_snapshots(const ServingChild& server, int clients = 32, const std::string& id = "big") {
  at_once(clients, [&](int i) { ask_for_snapshots(server, id, 2, i % 2 == 0); });
}

// Subscribes to `id`, takes the base and leaves.
void subscribe_and_leave(const ServingChild& server, const std::string& id) {
  auto client = client_of(server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(write_raw(*client, frame_bytes(request_body("digest_subscribe", id_payload(id)))));
  ASSERT_GT(next_frame_body(*client).size(), kBigFrame);
}

// Waits for the serving child to be back to `threads` threads, its last connection
// of a burst ended, and then for what it keeps resident to fall under `limit`,
// which must take less than kBackWithin; says how far it fell when it does not.
::testing::AssertionResult settles_under(const ServingChild& server, std::size_t threads, std::size_t limit) {
  if (!server.wait_for_status([&](const ProcessStatus& now) { return now.threads == threads; })) {
    return ::testing::AssertionFailure() << server.status().threads << " threads, not " << threads;
  }
  const auto ended = std::chrono::steady_clock::now();
  while (server.status().resident_bytes >= limit) {
    if (std::chrono::steady_clock::now() - ended > kBackWithin) {
      return ::testing::AssertionFailure() << server.status().resident_bytes / kMiB << " MiB resident "
                                           << kBackWithin.count() << " s after the last connection ended, not under "
                                           << limit / kMiB << " MiB";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionSuccess();
}

// What other clients do while a test goes on.
struct LightShape {
  int pollers = 0;                       // each asks for the snapshot of "small"
  std::chrono::milliseconds poll_every{0};  // 0: as soon as the last answer came
  bool republished = false;              // a subscriber of "small-changing", and its publisher
  std::optional<std::chrono::milliseconds> large_every{};  // a client asks for the snapshot of "big" this often
  int stopped_readers = 0;               // clients that asked for the snapshot of "big" and stopped reading
  int large_askers = 1;                  // how many clients ask for "big" every `large_every`
};

// Clients that go on asking for as long as they live: `pollers` clients that each
// ask for the snapshot of "small" every `poll_every`; when `republished`, a
// subscriber of "small-changing" that reads every change while a publisher has it
// built again every 500 ms; `large_askers` clients that each ask for the snapshot of
// "big" every `large_every` (0: back to back); and `stopped_readers` clients whose
// answers stay in flight, each stopped once the first byte of its frame came. Every
// connection is made, and answered once (or its answer begun), before the
// constructor returns.
class LightLoad {
 public:
  LightLoad(const ServingChild& server, LightShape shape) { start(server, shape); }

  ~LightLoad() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (subscriber_ != nullptr) ::shutdown(subscriber_->fd(), SHUT_RDWR);
    for (std::thread& thread : threads_) thread.join();
  }

  std::size_t connections() const { return streams_.size(); }
  // The answers and changes the light clients have had since they began.
  long answers() const { return answers_; }
  bool failed() const { return failed_; }

 private:
  void start(const ServingChild& server, LightShape shape) {
    for (int i = 0; i < shape.stopped_readers; ++i) {
      LocalStream* reader = connect(server);
      char first_byte = 0;
      if (reader == nullptr || !write_raw(*reader, snapshot_request("big")) ||
          reader->read_some(&first_byte, 1).value_or(0) != 1) {
        return fail("an answer to a reader that stops never began");
      }
    }
    for (int i = 0; shape.large_every && i < shape.large_askers; ++i) {
      LocalStream* asker = connect(server);
      if (asker == nullptr || snapshot_size(*asker, "big") <= kBigFrame) return fail("the large asker had no answer");
      threads_.emplace_back([this, asker, every = *shape.large_every] {
        while (paced(every)) {
          if (snapshot_size(*asker, "big") <= kBigFrame) return fail("the large asker had no answer");
        }
      });
    }
    for (int i = 0; i < shape.pollers; ++i) {
      LocalStream* poller = connect(server);
      if (poller == nullptr || snapshot_size(*poller, "small") == 0) return fail("a poller had no answer");
      threads_.emplace_back([this, poller, every = shape.poll_every] {
        while (paced(every)) {
          if (snapshot_size(*poller, "small") == 0) return fail("a poller had no answer");
          ++answers_;
        }
      });
    }
    if (!shape.republished) return;
    subscriber_ = connect(server);
    LocalStream* publisher = connect(server);
    if (subscriber_ == nullptr || publisher == nullptr) return;
    if (!write_raw(*subscriber_, frame_bytes(request_body("digest_subscribe", id_payload("small-changing")))) ||
        next_frame_body(*subscriber_).empty()) {
      return fail("the subscriber had no base");
    }
    threads_.emplace_back([this] {
      while (!next_frame_body(*subscriber_).empty()) ++answers_;
      if (!stopping()) fail("the subscriber's stream ended");
    });
    threads_.emplace_back([this, publisher] {
      const std::string publish = frame_bytes(request_body("digest_reproject", id_payload("small-changing")));
      while (paced(500ms)) {
        if (!write_raw(*publisher, publish)) return fail("the publisher's request did not go");
      }
    });
  }

  LocalStream* connect(const ServingChild& server) {
    auto client = client_of(server);
    if (!client) {
      failed_ = true;
      return nullptr;
    }
    return &streams_.emplace_back(std::move(*client));
  }
  void fail(const char* what) {
    ADD_FAILURE() << what;
    failed_ = true;
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  // Waits `every`; false once the load stops.
  bool paced(std::chrono::milliseconds every) {
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, every, [&] { return stop_; });
  }

  std::deque<LocalStream> streams_;  // a deque, so that the threads' pointers stay good
  LocalStream* subscriber_ = nullptr;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::atomic<long> answers_{0};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

// Clients that, one after another, subscribe to a session whose digest makes a
// frame of 5 MB, take the base and leave. Each leaves a thread that waits for the
// session's next change, holding no digest; what each costs the process is about
// what that thread holds, its stack included, not what building the base took.
TEST(ServingMemory, ASubscriberThatLeftCostsAboutWhatItsThreadHolds) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  ASSERT_TRUE(server.serving());
  const ProcessStatus start = server.status();
  const std::size_t before = start.resident_bytes;
  constexpr int kSubscribers = 40;
  std::size_t base_bytes = 0;
  for (int i = 0; i < kSubscribers; ++i) {
    auto client = client_of(server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(write_raw(*client, frame_bytes(request_body("digest_subscribe", R"({"id":"big"})"))));
    const std::string base = next_frame_body(*client);
    ASSERT_GT(base.size(), kBigFrame);
    base_bytes = base.size();
  }
  const ProcessStatus after = server.status();
  EXPECT_EQ(after.threads, start.threads + kSubscribers);
  const std::size_t grown = after.resident_bytes > before ? after.resident_bytes - before : 0;
  EXPECT_LT(grown, kSubscribers * 3 * kMiB)
      << "grown by " << grown / kMiB << " MiB for " << kSubscribers << " subscribers of a base of " << base_bytes
      << " bytes";
}

// Peers that each send a hello and half of a frame that announces the largest
// length, then close: while they are connected the process holds what came, and
// once they have gone and their threads have ended it is back to what it keeps for
// reading the largest texts, a room of about the largest frame.
TEST(ServingMemory, PeersThatSentHalfALargeFrameLeaveNothingBehindOnceGone) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(1, 10);
  ASSERT_TRUE(server.serving());
  const ProcessStatus start = server.status();
  const std::size_t before = start.resident_bytes;
  constexpr std::size_t kPeers = 12;
  constexpr std::size_t kSent = 8 * kMiB;
  const std::string half_frame =
      length_prefix(16 * kMiB) + R"({"protocol_version":1,"kind":"x","payload":")" + std::string(kSent, 'p');
  std::vector<LocalStream> peers;
  for (std::size_t i = 0; i < kPeers; ++i) {
    auto peer = client_of(server);
    ASSERT_TRUE(peer);
    peers.push_back(std::move(*peer));
    ASSERT_TRUE(write_raw(peers.back(), half_frame));
  }
  EXPECT_TRUE(server.wait_for_status([&](const ProcessStatus& now) {
    return now.resident_bytes >= before + kPeers * kSent * 3 / 4;
  })) << "the peers' bytes never arrived: " << server.status().resident_bytes / kMiB << " MiB resident";
  peers.clear();
  EXPECT_TRUE(server.wait_for_status([&](const ProcessStatus& now) { return now.threads == start.threads; }))
      << server.status().threads << " threads still serving";
  const std::size_t after = server.status().resident_bytes;
  const std::size_t grown = after > before ? after - before : 0;
  EXPECT_LT(grown, kiv::records::kSharedTapeText + 8 * kMiB) << "grown by " << grown / kMiB << " MiB";
}

// The same subscribers, all at once: what their bases took at once lies between
// blocks that live on, and must not stay resident once they wait.
TEST(ServingMemory, SubscribersThatCameTogetherCostAboutWhatTheirThreadsHold) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  ASSERT_TRUE(server.serving());
  const ProcessStatus start = server.status();
  constexpr int kSubscribers = 40;
  at_once(kSubscribers, [&](int) { subscribe_and_leave(server, "big"); });
  EXPECT_TRUE(settles_under(server, start.threads + kSubscribers, start.resident_bytes + kSubscribers * 3 * kMiB));
}

// Clients that ask for the snapshot of a digest of 5 MB over and over, all at once,
// some on one connection each, some on a new connection each time: once they have
// gone, the process keeps about what the hub holds, not what their busiest moment
// needed.
TEST(ServingMemory, ABurstOfSnapshotsLeavesAboutWhatTheHubHoldsOnceItsClientsHaveGone) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  ASSERT_TRUE(server.serving());
  const ProcessStatus start = server.status();
  at_once(32, [&](int i) { ask_for_snapshots(server, "big", 4, i % 2 == 0); });
  EXPECT_TRUE(settles_under(server, start.threads, start.resident_bytes + kLeftByABurst));
}

// Snapshot clients, subscribers that read every change, and a publisher, all at
// once; then every connection ends, the subscribers' with the first change after
// they have left.
TEST(ServingMemory, AMixedBurstLeavesAboutWhatTheHubHoldsOnceEveryConnectionHasEnded) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  ASSERT_TRUE(server.serving());
  const ProcessStatus start = server.status();
  constexpr int kSnapshotClients = 32;
  constexpr int kSubscribers = 32;
  const std::string publish = frame_bytes(request_body("digest_reproject", id_payload("changing")));
  std::optional<LocalStream> publisher = client_of(server);
  ASSERT_TRUE(publisher);

  std::vector<LocalStream> subscribers;
  for (int i = 0; i < kSubscribers; ++i) {
    auto subscriber = client_of(server);
    ASSERT_TRUE(subscriber);
    subscribers.push_back(std::move(*subscriber));
  }
  std::latch based(kSubscribers);
  std::vector<std::thread> readers;
  for (LocalStream& subscriber : subscribers) {
    readers.emplace_back([&] {
      EXPECT_TRUE(write_raw(subscriber, frame_bytes(request_body("digest_subscribe", id_payload("changing")))));
      EXPECT_GT(next_frame_body(subscriber).size(), kBigFrame);
      based.count_down();
      // Every change, until the test shuts the stream.
      while (!next_frame_body(subscriber).empty()) {
      }
    });
  }
  at_once(kSnapshotClients + 1, [&](int i) {
    if (i < kSnapshotClients) return ask_for_snapshots(server, "big", 4, i % 2 == 0);
    for (int change = 0; change < 20; ++change) ASSERT_TRUE(write_raw(*publisher, publish));
  });
  based.wait();
  for (LocalStream& subscriber : subscribers) ::shutdown(subscriber.fd(), SHUT_RDWR);
  for (std::thread& reader : readers) reader.join();
  subscribers.clear();

  // The change that the subscribers' threads fail to write; the snapshot's answer
  // says the publisher's requests have all been served.
  ASSERT_TRUE(write_raw(*publisher, publish));
  ASSERT_TRUE(write_raw(*publisher, frame_bytes(request_body("digest_snapshot", id_payload("changing")))));
  ASSERT_GT(next_frame_body(*publisher).size(), kBigFrame);
  publisher.reset();
  EXPECT_TRUE(settles_under(server, start.threads, start.resident_bytes + kLeftByABurst));
}

// ----- a burst's memory, handed back while light clients go on asking --------------

struct LoadThroughBursts {
  const char* name;
  LightShape light;
  int bursts;
  int burst_clients = 32;
};

void PrintTo(const LoadThroughBursts& load, std::ostream* out) { *out << load.name; }

std::string load_name(const ::testing::TestParamInfo<LoadThroughBursts>& load) { return load.param.name; }

class ABurstUnderALightLoad : public ::testing::TestWithParam<LoadThroughBursts> {};

// Bursts of snapshots of a digest of 5 MB while light clients go on asking: once a
// burst's last connection has ended, the process is back to about what it kept
// before the burst, while the light load goes on. No quiet moment, no time without
// a connection or without a subscriber is needed for that.
TEST_P(ABurstUnderALightLoad, LeavesAboutWhatTheProcessKeptBeforeIt) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  ASSERT_TRUE(server.serving());
  const std::size_t idle_threads = server.status().threads;
  const LightLoad light(server, GetParam().light);
  ASSERT_FALSE(light.failed());
  const std::size_t threads = idle_threads + light.connections();
  ASSERT_TRUE(server.wait_for_status([&](const ProcessStatus& now) { return now.threads == threads; }));
  const std::size_t before = server.status().resident_bytes;
  for (int burst = 1; burst <= GetParam().bursts; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    burst_of_snapshots(server, GetParam().burst_clients);
    ASSERT_TRUE(settles_under(server, threads, before + kLeftByABurst));
  }
  EXPECT_FALSE(light.failed());
}

INSTANTIATE_TEST_SUITE_P(
    ServingMemory, ABurstUnderALightLoad,
    ::testing::Values(LoadThroughBursts{"AClientAskingNowAndThen", {1, 400ms, false}, 1},
                      LoadThroughBursts{"ASubscriberOfASessionRepublished", {0, 0ms, true}, 1},
                      LoadThroughBursts{"ASteadyLightLoad", {2, 100ms, true}, 1},
                      LoadThroughBursts{"FourClientsAskingThroughThreeBursts", {4, 250ms, false}, 3},
                      LoadThroughBursts{"SixteenClientsAskingBackToBackBesideALargeAsker", {16, 0ms, false, 2s}, 1, 8},
                      LoadThroughBursts{"EightReadersThatStoppedBesideALargeAsker", {0, 0ms, false, 2s, 8}, 1, 8},
                      LoadThroughBursts{"AClientAskingForLargeSnapshotsBackToBack", {0, 0ms, false, 0ms}, 1},
                      LoadThroughBursts{"EightClientsAskingForLargeSnapshotsBackToBack",
                                        {0, 0ms, false, 0ms, 0, 8}, 1}),
    load_name);

// A client that asks for the snapshot of "big" and stops reading once its answer
// has begun: that answer stays in flight, its frame waiting for room in the socket,
// for as long as the client stays connected. A burst that comes meanwhile still
// leaves about what the process kept before it, the stuck answer's frame included.
TEST(ServingMemory, AClientThatStopsReadingHoldsNoBurstsMemoryResident) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  ASSERT_TRUE(server.serving());
  const std::size_t idle_threads = server.status().threads;
  auto stuck = client_of(server);
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(write_raw(*stuck, snapshot_request("big")));
  char first_byte = 0;
  ASSERT_EQ(stuck->read_some(&first_byte, 1).value_or(0), std::size_t{1}) << "the answer never began";
  const std::size_t before = server.status().resident_bytes;
  burst_of_snapshots(server);
  EXPECT_TRUE(settles_under(server, idle_threads + 1, before + kLeftByABurst));
}

// A program that accepts connections in a loop of its own and hands each to
// connection_thread, without `serve`: its first answer starts the returner, and a
// burst leaves about what the process kept before it.
TEST(ServingMemory, AProgramWithAnAcceptLoopOfItsOwnHandsABurstsMemoryBack) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000, ServingChild::Accepting::InALoopOfItsOwn);
  ASSERT_TRUE(server.serving());
  const std::size_t idle_threads = server.status().threads;
  {
    auto client = client_of(server);
    ASSERT_TRUE(client);
    ASSERT_GT(snapshot_size(*client, "small"), std::size_t{0});
  }
  // The connection's thread has ended, the returner's goes on.
  ASSERT_TRUE(server.wait_for_status([&](const ProcessStatus& now) { return now.threads == idle_threads + 1; }))
      << server.status().threads << " threads";
  const std::size_t before = server.status().resident_bytes;
  burst_of_snapshots(server);
  EXPECT_TRUE(settles_under(server, idle_threads + 1, before + kLeftByABurst));
}

// The name the kernel keeps for a thread of a process; empty once it has gone.
std::string thread_name(pid_t pid, pid_t tid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The serving child's thread that hands memory back, once it has named itself as it
// starts; none if it has not after a minute, which only guards against waiting for ever.
std::optional<pid_t> returner_of(const ServingChild& server) {
  std::optional<pid_t> returner;
  server.wait_for_status([&](const ProcessStatus&) {
    for (const pid_t tid : kiv::sys::thread_ids(server.pid())) {
      if (thread_name(server.pid(), tid) == "kiv-returner") returner = tid;
    }
    return returner.has_value();
  });
  return returner;
}

std::chrono::nanoseconds time_run(const ServingChild& server, pid_t tid) {
  const auto schedule = thread_schedule(server.pid(), tid);
  EXPECT_TRUE(schedule) << "the thread is gone";
  return schedule ? schedule->running : std::chrono::nanoseconds(0);
}

// A large answer whose build goes on for longer than the returner remembers answers
// by, while light answers end: a copy of "big" held until the test lets it go, after
// a burst whose memory lies free. What the build will take again is not handed back
// meanwhile, and so nothing is: the returner only looks until the build has ended,
// and hands the burst's memory back once it has.
TEST(ServingMemory, AnAnswerBuiltForLongerThanTheReturnerRemembersKeepsWhatItWillTakeAgain) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  ASSERT_TRUE(server.serving());
  const auto returner = returner_of(server);
  ASSERT_TRUE(returner) << "no thread named kiv-returner";
  const std::size_t idle_threads = server.status().threads;
  const LightLoad light(server, {4, 0ms, false});
  ASSERT_FALSE(light.failed());
  auto held = client_of(server);
  auto releaser = client_of(server);
  ASSERT_TRUE(held && releaser);
  const std::size_t threads = idle_threads + light.connections() + 2;
  ASSERT_TRUE(server.wait_for_status([&](const ProcessStatus& now) { return now.threads == threads; }));
  const std::size_t before = server.status().resident_bytes;
  burst_of_snapshots(server);
  ASSERT_TRUE(server.wait_for_status([&](const ProcessStatus& now) { return now.threads == threads; }));
  ASSERT_TRUE(write_raw(*held, snapshot_request("held-big")));
  const auto ran_before = time_run(server, *returner);
  std::this_thread::sleep_for(kiv::daemon::kUnusedBeforeHandingBack + 5s);
  const auto while_built = time_run(server, *returner) - ran_before;
  ASSERT_GT(snapshot_size(*releaser, "release"), std::size_t{0});
  ASSERT_GT(next_frame_body(*held).size(), kBigFrame);
  ASSERT_TRUE(settles_under(server, threads, before + kLeftByABurst));
  const auto after = time_run(server, *returner) - ran_before - while_built;
  EXPECT_LT(while_built * 10, after) << "the returner ran "
                                     << std::chrono::duration_cast<std::chrono::microseconds>(while_built).count()
                                     << " us while the build went on and "
                                     << std::chrono::duration_cast<std::chrono::microseconds>(after).count()
                                     << " us once it had ended";
  EXPECT_FALSE(light.failed());
}

struct LargeAnswers {
  const char* id;
  std::size_t frame_larger_than;
};

void PrintTo(const LargeAnswers& answers, std::ostream* out) { *out << answers.id; }

class ABurstOfLargeAnswers : public ::testing::TestWithParam<LargeAnswers> {};

// Four light clients that ask back to back while 32 clients each ask for two large
// snapshots: while those answers are built and written, what they free is taken
// again by the next ones and must not be handed back meanwhile, whatever light
// answers end, however long the large ones take. Told from what the returner did:
// it hands back pages by the hundred thousand after the burst, and during it only
// looks, which costs a small part of that.
TEST_P(ABurstOfLargeAnswers, HandsNothingBackWhileItsAnswersAreInFlight) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  ASSERT_TRUE(server.serving());
  const auto returner = returner_of(server);
  ASSERT_TRUE(returner) << "no thread named kiv-returner";
  const std::size_t idle_threads = server.status().threads;
  const LightLoad light(server, {4, 0ms, false});
  ASSERT_FALSE(light.failed());
  const std::size_t threads = idle_threads + light.connections();
  ASSERT_TRUE(server.wait_for_status([&](const ProcessStatus& now) { return now.threads == threads; }));
  const std::size_t before = server.status().resident_bytes;
  const auto ran_before = time_run(server, *returner);
  at_once(32, [&](int i) {
    std::optional<LocalStream> client;
    for (int answer = 0; answer < 2; ++answer) {
      if (!client || i % 2 == 1) client = client_of(server);
      ASSERT_TRUE(client);
      ASSERT_TRUE(write_raw(*client, snapshot_request(GetParam().id)));
      ASSERT_GT(next_frame_body(*client).size(), GetParam().frame_larger_than);
    }
  });
  const auto during = time_run(server, *returner) - ran_before;
  ASSERT_TRUE(settles_under(server, threads, before + kLeftByABurst));
  const auto after = time_run(server, *returner) - ran_before - during;
  EXPECT_LT(during * 10, after) << "the returner ran " << std::chrono::duration_cast<std::chrono::microseconds>(during).count()
                                << " us during the burst and "
                                << std::chrono::duration_cast<std::chrono::microseconds>(after).count()
                                << " us once it was over";
  EXPECT_FALSE(light.failed());
}


// ----- what handing memory back costs ------------------------------------------------

std::chrono::nanoseconds own_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// How every thread of a process has been scheduled so far, by thread id.
std::map<pid_t, kiv::sys::ThreadSchedule> schedules_of(pid_t pid) {
  std::map<pid_t, kiv::sys::ThreadSchedule> schedules;
  for (const pid_t tid : kiv::sys::thread_ids(pid)) {
    if (const auto schedule = thread_schedule(pid, tid)) schedules.emplace(tid, *schedule);
  }
  return schedules;
}

// How long the serving thread `server_tid` of `server` slept while it answered one
// snapshot of `id` asked on `client`, for another reason than a busy machine: the
// time from the request to the answer, less what that thread and this one ran and
// waited to run meanwhile, and less what the server's other threads waited to run,
// since a thread that holds a lock the answer needs may wait to run with it. What
// remains is time the serving thread slept on work of the process: on a lock held
// while memory is handed back, say. None when no answer came.
std::optional<std::chrono::nanoseconds> time_blocked_answering(LocalStream& client, const std::string& id,
                                                               pid_t server, pid_t server_tid) {
  const pid_t self = ::getpid();
  const pid_t self_tid = ::gettid();
  const auto serving_before = schedules_of(server);
  const auto asking_before = thread_schedule(self, self_tid);
  const auto cpu_before = own_cpu_time();
  const auto asked = std::chrono::steady_clock::now();
  const bool answered = snapshot_size(client, id) > 0;
  const auto took = std::chrono::steady_clock::now() - asked;
  const auto cpu = own_cpu_time() - cpu_before;
  const auto asking_after = thread_schedule(self, self_tid);
  const auto serving_after = schedules_of(server);
  if (!answered || !asking_before || !asking_after || !serving_before.contains(server_tid) ||
      !serving_after.contains(server_tid)) {
    return std::nullopt;
  }
  auto accounted = cpu + (asking_after->waiting_to_run - asking_before->waiting_to_run);
  for (const auto& [tid, after] : serving_after) {
    const auto before = serving_before.find(tid);
    if (before == serving_before.end()) continue;
    accounted += after.waiting_to_run - before->second.waiting_to_run;
    if (tid == server_tid) accounted += after.running - before->second.running;
  }
  return std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(took) - accounted);
}

// A light answer may take 50 ms, its scheduling included. Asleep on work of the
// process it spends well under a millisecond while a burst's memory is handed back,
// even that of the largest snapshots; a hand-back that holds the allocator's lock
// while it takes out thousands of extents made it sleep tens of milliseconds.
constexpr auto kLongestSleep = 20ms;

// A client that asks for a small snapshot over and over, from before a burst ends
// until its memory has been handed back: once the burst's connections have ended,
// the thread that answers it never sleeps as long as kLongestSleep, whatever the
// size of the burst's answers. Before that, its answers wait for the burst's
// threads, which hold the allocator's locks in turn.
TEST_P(ABurstOfLargeAnswers, LeavesLightAnswersUnblockedWhileItsMemoryIsHandedBack) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  ASSERT_TRUE(server.serving());
  const ProcessStatus start = server.status();
  const auto idle_threads = kiv::sys::thread_ids(server.pid());
  auto client = client_of(server);
  ASSERT_TRUE(client);
  ASSERT_GT(snapshot_size(*client, "small"), std::size_t{0});
  std::vector<pid_t> serving_thread;
  std::ranges::set_difference(kiv::sys::thread_ids(server.pid()), idle_threads, std::back_inserter(serving_thread));
  ASSERT_EQ(serving_thread.size(), std::size_t{1}) << "one thread more: the client's";
  const std::size_t threads = start.threads + 1;
  const std::size_t before = start.resident_bytes;

  std::atomic<bool> burst_answered{false};
  std::thread burst([&] {
    burst_of_snapshots(server, 32, GetParam().id);
    burst_answered = true;
  });
  std::chrono::nanoseconds longest{0};
  int answers = 0;
  bool handed_back = false;
  // Bounded only so that memory that never comes back cannot hang the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!handed_back && std::chrono::steady_clock::now() < give_up) {
    const ProcessStatus now = server.status();
    const bool burst_ended = burst_answered && now.threads == threads;
    handed_back = burst_ended && now.resident_bytes < before + kLeftByABurst;
    const auto blocked = time_blocked_answering(*client, "small", server.pid(), serving_thread.front());
    if (!blocked) {
      ADD_FAILURE() << "no answer";
      break;
    }
    if (burst_ended) {
      longest = std::max(longest, *blocked);
      ++answers;
    }
  }
  burst.join();
  EXPECT_TRUE(handed_back) << server.status().resident_bytes / kMiB << " MiB resident, not under "
                           << (before + kLeftByABurst) / kMiB << " MiB";
  EXPECT_LT(longest, kLongestSleep) << "the longest of " << answers << " answers slept "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(ServingMemory, ABurstOfLargeAnswers,
                         ::testing::Values(LargeAnswers{"big", kBigFrame}, LargeAnswers{"huge", 3 * kBigFrame}),
                         [](const ::testing::TestParamInfo<LargeAnswers>& answers) {
                           return std::string(answers.param.id == std::string("big") ? "Of5MB" : "Of15MB");
                         });

// CPU time the serving child takes over two seconds.
std::chrono::nanoseconds cpu_over_two_seconds(const ServingChild& server) {
  const auto before = server.usage().cpu;
  std::this_thread::sleep_for(2s);
  return server.usage().cpu - before;
}

// Handing a burst's memory back is little work, and a process with nothing to
// serve, nor to hand back, does none at all.
TEST(ServingMemory, AServingProcessTakesNoCpuWhileNothingIsServed) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  ASSERT_TRUE(server.serving());
  const ProcessStatus start = server.status();
  burst_of_snapshots(server);
  ASSERT_TRUE(server.wait_for_status([&](const ProcessStatus& now) { return now.threads == start.threads; }));
  const auto handing_back = cpu_over_two_seconds(server);
  EXPECT_LT(handing_back, 250ms) << "the first two quiet seconds took "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(handing_back).count()
                                 << " ms of CPU";
  ASSERT_TRUE(settles_under(server, start.threads, start.resident_bytes + kLeftByABurst));
  const auto idle = cpu_over_two_seconds(server);
  EXPECT_LT(idle, 50ms) << "two idle seconds took " << std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()
                        << " ms of CPU";
}

// Minor page faults of the serving child for each of the light load's answers,
// over the next `answers` of them.
double faults_per_light_answer(const ServingChild& server, const LightLoad& light, long answers) {
  const long first = light.answers();
  const std::size_t before = server.usage().minor_faults;
  // Bounded only so that a load that stopped cannot hang the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (light.answers() < first + answers && !light.failed() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  const long got = light.answers() - first;
  EXPECT_GE(got, answers) << "the light load stopped";
  return static_cast<double>(server.usage().minor_faults - before) / static_cast<double>(std::max(got, 1L));
}

// A steady light load, then a burst whose memory is handed back meanwhile: the
// light answers keep finding the pages they used before, never handed back under
// them. A snapshot of "small" alone touches about 100 pages afresh.
TEST(ServingMemory, ASteadyLightLoadKeepsThePagesItUses) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  ASSERT_TRUE(server.serving());
  const std::size_t idle_threads = server.status().threads;
  const LightLoad light(server, {2, 100ms, true});
  ASSERT_FALSE(light.failed());
  (void)faults_per_light_answer(server, light, 10);  // their first answers touch their pages
  EXPECT_LT(faults_per_light_answer(server, light, 60), 16.0) << "in a steady light load";
  const std::size_t before = server.status().resident_bytes;
  burst_of_snapshots(server);
  ASSERT_TRUE(server.wait_for_status(
      [&](const ProcessStatus& now) { return now.threads == idle_threads + light.connections(); }));
  const long answered = light.answers();
  const std::size_t faults = server.usage().minor_faults;
  ASSERT_TRUE(settles_under(server, idle_threads + light.connections(), before + kLeftByABurst));
  const long answers = light.answers() - answered;
  EXPECT_LT(static_cast<double>(server.usage().minor_faults - faults) / static_cast<double>(std::max(answers, 1L)), 16.0)
      << "while the burst's memory was handed back, over " << answers << " answers";
  EXPECT_FALSE(light.failed());
}

// Clients that ask for a snapshot of "big" round after round, each on a connection
// of its own, back to back or with a pause between rounds in which the returner
// looks and finds nothing in flight: once the first two rounds have touched what
// answers need, the later rounds find it still there, since what answers held at
// once is not handed back while they keep coming. A lone client finds nearly every
// page again; clients at once less, since their answers overlap more in some rounds
// than in others. So too once a burst's memory has been handed back: what the rounds
// free between them does not go with it.
struct RoundsOfSnapshots {
  int clients;
  std::chrono::milliseconds between_rounds;
  std::size_t fewer_faults_than_the_first_round_by;
  bool after_a_burst = false;
};

class RoundsOfLargeAnswers : public ::testing::TestWithParam<RoundsOfSnapshots> {};

TEST_P(RoundsOfLargeAnswers, FindThePagesTheirFirstRoundsTouched) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const int clients_at_once = GetParam().clients;
  const ServingChild server(5000, 1000);
  ASSERT_TRUE(server.serving());
  if (GetParam().after_a_burst) {
    const ProcessStatus start = server.status();
    burst_of_snapshots(server);
    ASSERT_TRUE(settles_under(server, start.threads, start.resident_bytes + kLeftByABurst));
  }
  constexpr int kLaterRounds = 6;
  std::vector<LocalStream> clients;
  for (int i = 0; i < clients_at_once; ++i) {
    auto client = client_of(server);
    ASSERT_TRUE(client);
    clients.push_back(std::move(*client));
  }
  const auto round = [&] {
    at_once(clients_at_once, [&](int i) { EXPECT_GT(snapshot_size(clients[i], "big"), kBigFrame); });
  };
  const std::size_t cold = server.usage().minor_faults;
  round();
  const std::size_t first_round = server.usage().minor_faults - cold;
  round();
  const std::size_t warm = server.usage().minor_faults;
  for (int i = 0; i < kLaterRounds; ++i) {
    std::this_thread::sleep_for(GetParam().between_rounds);
    round();
  }
  const std::size_t first_answer = first_round / clients_at_once;
  const std::size_t later_answer = (server.usage().minor_faults - warm) / (kLaterRounds * clients_at_once);
  EXPECT_LT(later_answer, first_answer / GetParam().fewer_faults_than_the_first_round_by)
      << first_answer << " page faults for each answer of the first round, " << later_answer
      << " for each of the later ones";
}

void PrintTo(const RoundsOfSnapshots& rounds, std::ostream* out) {
  *out << rounds.clients << " at once, " << rounds.between_rounds.count() << " ms apart"
       << (rounds.after_a_burst ? ", after a burst" : "");
}

std::string rounds_name(const ::testing::TestParamInfo<RoundsOfSnapshots>& rounds) {
  const std::string who = rounds.param.clients == 1 ? "ALoneClient" : std::to_string(rounds.param.clients) + "ClientsAtOnce";
  return who + (rounds.param.between_rounds > 0ms ? "PausingBetweenRounds" : "") +
         (rounds.param.after_a_burst ? "AfterABurstsMemoryWentBack" : "");
}

// The pause is longer than the returner's look, shorter than what it remembers.
INSTANTIATE_TEST_SUITE_P(ServingMemory, RoundsOfLargeAnswers,
                         ::testing::Values(RoundsOfSnapshots{1, 0ms, 64}, RoundsOfSnapshots{8, 0ms, 2},
                                           RoundsOfSnapshots{1, 1500ms, 64}, RoundsOfSnapshots{8, 1500ms, 2},
                                           RoundsOfSnapshots{1, 1500ms, 64, true}),
                         rounds_name);

}  // namespace serving_memory
