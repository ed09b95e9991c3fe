// What a daemon of its own keeps resident while it serves, measured as the system
// counts it (VmRSS of the serving process), not as bytes in use: what the allocator
// has been handed back it may still keep resident. The figure means something only
// in the plain build; the sanitizers keep memory of their own.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/sys/process.hpp"
#include "kiv/sys/resident_memory.hpp"
#include "test_support.hpp"

namespace serving_memory {

using namespace daemon_test;
using kiv::sys::Child;
using kiv::sys::LocalStream;
using kiv::sys::process_status;
using kiv::sys::ProcessStatus;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The serving child, started on an endpoint of its own with a digest of `turns`
// turns of `turn_bytes` bytes of agent text for the session "big"; killed when dropped.
class ServingChild {
 public:
  ServingChild(int turns, int turn_bytes) : endpoint_(unique_endpoint("serving")) {
    auto child = Child::spawn(KIV_SERVING_CHILD, {endpoint_, std::to_string(turns), std::to_string(turn_bytes)}, false);
    EXPECT_TRUE(child) << child.error().to_string();
    if (child) child_.emplace(std::move(*child));
    EXPECT_TRUE(wait_until_listening(endpoint_));
  }

  const std::string& endpoint() const { return endpoint_; }
  ProcessStatus status() const {
    const auto status = child_ ? process_status(child_->pid()) : std::nullopt;
    EXPECT_TRUE(status) << "the serving child is gone";
    return status.value_or(ProcessStatus{});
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
};

LocalStream client_of(const ServingChild& server) {
  auto stream = connect_when_listening(server.endpoint());
  EXPECT_TRUE(stream) << stream.error().to_string();
  timeval limit{60, 0};
  ::setsockopt(stream->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_TRUE(write_raw(*stream, frame_bytes(hello_body())));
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

// Asks for the snapshot of `id` `count` times, on one connection of its own or on a
// new one each time.
void ask_for_snapshots(const ServingChild& server, const std::string& id, int count, bool one_connection) {
  std::optional<LocalStream> client;
  for (int i = 0; i < count; ++i) {
    if (!client || !one_connection) client.emplace(client_of(server));
    ASSERT_TRUE(write_raw(*client, frame_bytes(request_body("digest_snapshot", id_payload(id)))));
    ASSERT_GT(next_frame_body(*client).size(), std::size_t{5000 * 1000});
  }
}

// Subscribes to `id`, takes the base and leaves.
void subscribe_and_leave(const ServingChild& server, const std::string& id) {
  LocalStream client = client_of(server);
  ASSERT_TRUE(write_raw(client, frame_bytes(request_body("digest_subscribe", id_payload(id)))));
  ASSERT_GT(next_frame_body(client).size(), std::size_t{5000 * 1000});
}

// Waits for the serving child to be back to `threads` threads, and then for what it
// keeps resident to fall under `limit`; says how far it fell when it does not.
::testing::AssertionResult settles_under(const ServingChild& server, std::size_t threads, std::size_t limit) {
  if (!server.wait_for_status([&](const ProcessStatus& now) { return now.threads == threads; })) {
    return ::testing::AssertionFailure() << server.status().threads << " threads, not " << threads;
  }
  if (!server.wait_for_status([&](const ProcessStatus& now) { return now.resident_bytes < limit; })) {
    return ::testing::AssertionFailure() << server.status().resident_bytes / kMiB << " MiB resident, not under "
                                         << limit / kMiB << " MiB";
  }
  return ::testing::AssertionSuccess();
}

// Clients that, one after another, subscribe to a session whose digest makes a
// frame of 5 MB, take the base and leave. Each leaves a thread that waits for the
// session's next change, holding no digest; what each costs the process is about
// what that thread holds, its stack included, not what building the base took.
TEST(ServingMemory, ASubscriberThatLeftCostsAboutWhatItsThreadHolds) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  const ProcessStatus start = server.status();
  const std::size_t before = start.resident_bytes;
  constexpr int kSubscribers = 40;
  std::size_t base_bytes = 0;
  for (int i = 0; i < kSubscribers; ++i) {
    LocalStream client = client_of(server);
    ASSERT_TRUE(write_raw(client, frame_bytes(request_body("digest_subscribe", R"({"id":"big"})"))));
    const std::string base = next_frame_body(client);
    ASSERT_GT(base.size(), std::size_t{5000 * 1000});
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
  const ProcessStatus start = server.status();
  const std::size_t before = start.resident_bytes;
  constexpr std::size_t kPeers = 12;
  constexpr std::size_t kSent = 8 * kMiB;
  const std::string half_frame =
      length_prefix(16 * kMiB) + R"({"protocol_version":1,"kind":"x","payload":")" + std::string(kSent, 'p');
  std::vector<LocalStream> peers;
  for (std::size_t i = 0; i < kPeers; ++i) {
    peers.push_back(client_of(server));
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
  const ProcessStatus start = server.status();
  at_once(32, [&](int i) { ask_for_snapshots(server, "big", 4, i % 2 == 0); });
  EXPECT_TRUE(settles_under(server, start.threads, start.resident_bytes + 64 * kMiB));
}

// Snapshot clients, subscribers that read every change, and a publisher, all at
// once; then every connection ends, the subscribers' with the first change after
// they have left.
TEST(ServingMemory, AMixedBurstLeavesAboutWhatTheHubHoldsOnceEveryConnectionHasEnded) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  const ProcessStatus start = server.status();
  constexpr int kSnapshotClients = 32;
  constexpr int kSubscribers = 32;
  const std::string publish = frame_bytes(request_body("digest_reproject", id_payload("changing")));
  std::optional<LocalStream> publisher(client_of(server));

  std::vector<LocalStream> subscribers;
  for (int i = 0; i < kSubscribers; ++i) subscribers.push_back(client_of(server));
  std::latch based(kSubscribers);
  std::vector<std::thread> readers;
  for (LocalStream& subscriber : subscribers) {
    readers.emplace_back([&] {
      EXPECT_TRUE(write_raw(subscriber, frame_bytes(request_body("digest_subscribe", id_payload("changing")))));
      EXPECT_GT(next_frame_body(subscriber).size(), std::size_t{5000 * 1000});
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
  ASSERT_GT(next_frame_body(*publisher).size(), std::size_t{5000 * 1000});
  publisher.reset();
  EXPECT_TRUE(settles_under(server, start.threads, start.resident_bytes + 64 * kMiB));
}

}  // namespace serving_memory
