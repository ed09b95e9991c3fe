/*
 * Tests snapshot_digest, subscribe_digest and reproject_digest, mostly against FakeHub. FakeHub
 * accepts one connection on its own thread, records the first two frame bodies the client sends,
 * writes a canned byte script, half-closes and waits for the client to close. Table-driven cases
 * check how each call reads that script and the exact hello and request bodies it sent. The last
 * test runs the calls against a hub from start_hub, with a subscriber thread reporting each
 * version over a channel.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace daemon_test;
using kiv::daemon::DigestUpdate;
using kiv::sys::LocalStream;
using namespace kiv::term;

// Reads one frame by hand: a 4-byte length, then that many body bytes, looping over short reads.
// It returns nullopt on a read error or if the stream ends before either part is complete.
std::optional<std::string> read_raw_frame(LocalStream& stream) {
  std::string prefix(4, '\0');
  std::size_t got = 0;
  while (got < 4) {
    auto n = stream.read_some(prefix.data() + got, 4 - got);
    if (!n || *n == 0) return std::nullopt;
    got += *n;
  }
  // Big-endian: prefix bytes 00 00 01 02 give 256 + 2 = 258.
  const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(prefix[0])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>(prefix[1])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(prefix[2])} << 8) |
                               std::uint32_t{static_cast<unsigned char>(prefix[3])};
  std::string body(length, '\0');
  got = 0;
  while (got < length) {
    auto n = stream.read_some(body.data() + got, length - got);
    if (!n || *n == 0) return std::nullopt;
    got += *n;
  }
  return body;
}

// A stand-in for the hub that takes one connection, reads the hello and the
// request, writes its script, and then waits for the client to close.
class FakeHub {
 public:
  explicit FakeHub(std::string script) : endpoint_(unique_endpoint("fake")) {
    auto listener = kiv::daemon::listen(endpoint_);
    EXPECT_TRUE(listener) << listener.error().to_string();
    // Captures this, so the FakeHub must stay where it is until the thread is joined. The listener
    // moves into the thread and closes when the thread ends.
    thread_ = std::thread([this, listener = std::move(*listener), script = std::move(script)]() mutable {
      auto stream = listener.accept();
      if (!stream) return;
      // Exactly two frames are attempted, the hello and the request. A frame that fails to read is
      // not recorded, so received_ can hold fewer than two.
      for (int i = 0; i < 2; ++i) {
        if (auto body = read_raw_frame(*stream)) received_.push_back(std::move(*body));
      }
      (void)write_raw(*stream, script);
      ::shutdown(stream->fd(), SHUT_WR);
      (void)read_to_end(*stream);  // until the client closes
    });
  }
  // Joining blocks until the client closes its end, since the thread reads to the end of the
  // stream.
  ~FakeHub() { join(); }

  const std::string& endpoint() const { return endpoint_; }
  // What the client sent, once the exchange is over.
  const std::vector<std::string>& received() {
    // Joins first, so the thread no longer writes received_ while it is read. Later calls return
    // the same vector.
    join();
    return received_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string endpoint_;
  std::thread thread_;
  std::vector<std::string> received_;
};

// Frames an envelope body of the given kind and payload into the bytes FakeHub writes.
std::string reply(std::string_view kind, std::string_view payload) { return frame_bytes(request_body(kind, payload)); }

// A one-turn digest_delta whose input names its version. For version 2 the payload is
// {"version":2,"from":0,"turns":[{"input":"v2","entries":[]}]}.
std::string delta(std::uint64_t version) {
  return reply("digest_delta", R"({"version":)" + std::to_string(version) + R"(,"from":0,"turns":[{"input":"v)" +
                                   std::to_string(version) + R"(","entries":[]}]})");
}

TEST(SnapshotDigest, TakesTheFirstFrameAsTheReply) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::pair<Digest, std::uint64_t>> snapshot;
    std::optional<IoErrorKind> error;
  };
  // Only the first frame counts, and its kind is not checked. A version without a digest, or a
  // delta payload, yields nullopt. Non-object payloads, a digest lacking turns, a body that is no
  // envelope and a length over MAX_FRAME_LEN all fail as InvalidData. An empty script gives
  // UnexpectedEof.
  const Case cases[] = {
      {"no digest yet", reply("digest_result", R"({"version":0})"), std::nullopt, std::nullopt},
      {"a version but no digest", reply("digest_result", R"({"version":5})"), std::nullopt, std::nullopt},
      {"a digest", reply("digest_result", R"({"digest":{"turns":[{"input":"a","entries":[]}]},"version":3})"),
       std::pair(digest_of({turn("a")}), std::uint64_t{3}), std::nullopt},
      {"an empty digest", reply("digest_result", R"({"digest":{"turns":[]},"version":2})"), std::pair(Digest{}, std::uint64_t{2}),
       std::nullopt},
      {"another kind all the same", reply("whatever", R"({"digest":{"turns":[]},"version":1})"),
       std::pair(Digest{}, std::uint64_t{1}), std::nullopt},
      {"a delta read as a result", reply("digest_delta", R"({"version":4,"from":1,"turns":[]})"), std::nullopt, std::nullopt},
      {"a null payload", reply("digest_result", "null"), std::nullopt, IoErrorKind::InvalidData},
      {"a string payload", reply("digest_result", R"("x")"), std::nullopt, IoErrorKind::InvalidData},
      {"a digest without turns", reply("digest_result", R"({"digest":{},"version":1})"), std::nullopt, IoErrorKind::InvalidData},
      {"no envelope", frame_bytes("[]"), std::nullopt, IoErrorKind::InvalidData},
      {"an oversized frame", length_prefix(kiv::daemon::MAX_FRAME_LEN + 1), std::nullopt, IoErrorKind::InvalidData},
      {"closed without a reply", "", std::nullopt, IoErrorKind::UnexpectedEof},
  };
  for (const Case& c : cases) {
    FakeHub hub(c.script);
    const auto snapshot = kiv::daemon::snapshot_digest(hub.endpoint(), "cc");
    if (c.error) {
      ASSERT_FALSE(snapshot) << c.name;
      EXPECT_EQ(snapshot.error().kind, *c.error) << c.name;
    } else {
      ASSERT_TRUE(snapshot) << c.name << ": " << snapshot.error().to_string();
      EXPECT_EQ(*snapshot, c.snapshot) << c.name;
    }
    // Each case also pins what the client sent: the hello, then a digest_snapshot request for "cc"
    // with from_version 0 and an empty over.
    EXPECT_EQ(hub.received(), (std::vector<std::string>{
                                  hello_body(),
                                  R"({"protocol_version":1,"kind":"digest_snapshot","payload":{"id":"cc","from_version":0,"over":{}}})"}))
        << c.name;
  }
}

TEST(SubscribeDigest, HandsEveryDeltaToTheCallbackUntilTheStreamEnds) {
  struct Case {
    const char* name;
    std::string script;
    int stop_after;  // the callback returns false on this call; 0: never
    std::vector<std::uint64_t> versions_seen;
    std::optional<IoErrorKind> error;
  };
  // Kinds other than digest_delta, including a differently cased one, are skipped. An oversized
  // frame or an unparseable body ends the call with success. A digest_delta lacking from fails
  // with InvalidData, after the deltas before it were delivered.
  const Case cases[] = {
      {"two deltas, then the hub closes", delta(1) + delta(2), 0, {1, 2}, std::nullopt},
      {"other kinds are skipped", delta(1) + reply("digest_result", "null") + reply("Digest_delta", "7") + delta(2), 0, {1, 2},
       std::nullopt},
      {"the callback stops at the first", delta(1) + delta(2), 1, {1}, std::nullopt},
      {"an oversized frame ends it quietly", delta(1) + length_prefix(kiv::daemon::MAX_FRAME_LEN + 1) + delta(2), 0, {1},
       std::nullopt},
      {"a body that is no envelope ends it quietly", delta(1) + frame_bytes("{") + delta(2), 0, {1}, std::nullopt},
      {"a delta without from is an error", delta(1) + reply("digest_delta", R"({"version":4,"turns":[]})") + delta(5), 0, {1},
       IoErrorKind::InvalidData},
  };
  for (const Case& c : cases) {
    FakeHub hub(c.script);
    std::vector<std::uint64_t> seen;
    const auto result = kiv::daemon::subscribe_digest(hub.endpoint(), "cc2", 3, [&](const DigestUpdate& update) {
      seen.push_back(update.version);
      EXPECT_EQ(update.turns.size(), 1u);
      // Returns false on call number stop_after. With stop_after 0 the size, which is at least 1,
      // never matches, so the callback never stops.
      return static_cast<int>(seen.size()) != c.stop_after;
    });
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << result.error().to_string();
    }
    EXPECT_EQ(seen, c.versions_seen) << c.name;
    // The from_version passed as 3 is carried into the request body.
    EXPECT_EQ(hub.received().at(1),
              R"({"protocol_version":1,"kind":"digest_subscribe","payload":{"id":"cc2","from_version":3,"over":{}}})")
        << c.name;
  }
}

TEST(ReprojectDigest, SucceedsOnceTheRequestIsWritten) {
  FakeHub hub("");
  // With an empty script the hub sends no reply, so success shows only that the request was
  // written.
  EXPECT_TRUE(kiv::daemon::reproject_digest(hub.endpoint(), "cc"));
  EXPECT_EQ(hub.received().at(1),
            R"({"protocol_version":1,"kind":"digest_reproject","payload":{"id":"cc","from_version":0,"over":{}}})");
}

TEST(ClientCalls, FailAtOnceWhenNobodyListens) {
  const std::string endpoint = unique_endpoint("nobody");
  EXPECT_EQ(kiv::daemon::snapshot_digest(endpoint, "cc").error().kind, IoErrorKind::ConnectionRefused);
  EXPECT_EQ(kiv::daemon::reproject_digest(endpoint, "cc").error().kind, IoErrorKind::ConnectionRefused);
  EXPECT_EQ(kiv::daemon::subscribe_digest(endpoint, "cc", 0, [](const DigestUpdate&) { return true; }).error().kind,
            IoErrorKind::ConnectionRefused);
  // An empty endpoint fails as InvalidInput rather than ConnectionRefused.
  EXPECT_EQ(kiv::daemon::snapshot_digest("", "cc").error().kind, IoErrorKind::InvalidInput);
}

// The calls against the real hub: a subscriber sees the base, then the change a
// re-projection made, as the scenario relies on.
TEST(ClientCalls, WorkTogetherAgainstTheHub) {
  auto script = std::make_shared<BuilderScript>();
  script->set("cc", Digest{});
  const RunningHub hub = start_hub(script);
  // An empty digest from the builder gives no snapshot. After the builder changes, the one-turn
  // digest is reported at version 1.
  EXPECT_EQ(kiv::daemon::snapshot_digest(hub.endpoint, "cc").value(), std::nullopt);
  script->set("cc", digest_of({turn("first")}));
  EXPECT_EQ(kiv::daemon::snapshot_digest(hub.endpoint, "cc").value(), std::pair(digest_of({turn("first")}), std::uint64_t{1}));

  auto subscriber_ready = kiv::sys::channel<std::uint64_t>();
  std::vector<DigestUpdate> seen;
  std::thread subscriber([&, ready = std::move(subscriber_ready.first)] {
    const auto result = kiv::daemon::subscribe_digest(hub.endpoint, "cc", 1, [&](const DigestUpdate& update) {
      seen.push_back(update);
      ready.send(update.version);
      // Returns false once version 2 arrives, so subscribe_digest returns and the thread can be
      // joined.
      return update.version < 2;
    });
    EXPECT_TRUE(result);
  });
  // Waiting until the subscriber has received version 1 before changing the builder means the
  // re-projection reaches it as a separate delta.
  EXPECT_EQ(subscriber_ready.second.recv_timeout(std::chrono::seconds(20)), std::optional<std::uint64_t>(1));
  script->set("cc", digest_of({turn("first"), turn("second")}));
  ASSERT_TRUE(kiv::daemon::reproject_digest(hub.endpoint, "cc"));
  EXPECT_EQ(subscriber_ready.second.recv_timeout(std::chrono::seconds(20)), std::optional<std::uint64_t>(2));
  subscriber.join();
  // The second update has from 1 and holds only the added turn, not the whole digest.
  EXPECT_EQ(seen, (std::vector<DigestUpdate>{DigestUpdate{1, 0, {turn("first")}}, DigestUpdate{2, 1, {turn("second")}}}));
}

}  // namespace
