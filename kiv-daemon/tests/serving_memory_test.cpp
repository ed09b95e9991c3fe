// What a daemon of its own keeps resident while it serves, measured as the system
// counts it (VmRSS of the serving process), not as bytes in use: what the allocator
// has been handed back it may still keep resident. The figure means something only
// in the plain build; the sanitizers keep memory of their own.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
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

// Clients that, one after another, subscribe to a session whose digest makes a
// frame of 5 MB, take the base and leave. Each leaves a thread that waits for the
// session's next change, holding no digest; what each costs the process is about
// what that thread holds, its stack included, not what building the base took.
TEST(ServingMemory, ASubscriberThatLeftCostsAboutWhatItsThreadHolds) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  const ServingChild server(5000, 1000);
  const std::size_t before = server.status().resident_bytes;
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
  EXPECT_EQ(after.threads, std::size_t{kSubscribers + 1});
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
  const std::size_t before = server.status().resident_bytes;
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
  EXPECT_TRUE(server.wait_for_status([](const ProcessStatus& now) { return now.threads == 1; }))
      << server.status().threads << " threads still serving";
  const std::size_t after = server.status().resident_bytes;
  const std::size_t grown = after > before ? after - before : 0;
  EXPECT_LT(grown, kiv::records::kSharedTapeText + 8 * kMiB) << "grown by " << grown / kMiB << " MiB";
}

}  // namespace serving_memory
