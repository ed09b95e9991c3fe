#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "allocation_watch.hpp"
#include "kiv/sys/descriptor_starvation.hpp"
#include "test_support.hpp"

namespace {

using namespace daemon_test;
using kiv::daemon::DigestOverride;
using kiv::daemon::Envelope;
using kiv::daemon::read_frame;
using kiv::sys::LocalStream;
using namespace kiv::term;

const Turn turn_A = turn("a", {DigestEntry::agent("x")});
const Turn turn_B = turn("b");
const Turn turn_C = turn("c");

// The reply to a snapshot of an id whose first build gave [turn_A].
const char* const kReplyOfA = R"({"digest":{"turns":[{"input":"a","entries":[{"Agent":"x"}]}]},"version":1})";

// A hub whose builder gives [turn_A] for "cc" until the test says otherwise.
struct HubOfA {
  std::shared_ptr<BuilderScript> script = std::make_shared<BuilderScript>();
  RunningHub running;
  HubOfA() {
    script->set("cc", digest_of({turn_A}));
    running = start_hub(script);
  }
};

// A client stream whose reads give up after a while, so that a hub that keeps a
// connection open where it should end it fails the test instead of hanging it.
LocalStream open_client(const std::string& endpoint, bool say_hello = true) {
  auto stream = connect_when_listening(endpoint);
  EXPECT_TRUE(stream) << stream.error().to_string();
  timeval limit{20, 0};
  ::setsockopt(stream->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (say_hello) {
    EXPECT_TRUE(write_raw(*stream, frame_bytes(hello_body())));
  }
  return std::move(*stream);
}

void send_frame(LocalStream& stream, std::string_view kind, std::string_view payload) {
  ASSERT_TRUE(write_raw(stream, frame_bytes(request_body(kind, payload))));
}

// The bytes before the hub closed the connection; none when it did not close it.
// A close that leaves unread requests behind reaches the client as a reset.
std::optional<std::string> bytes_until_closed(LocalStream& stream) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto n = stream.read_some(buffer, sizeof buffer);
    if (!n && n.error().kind == IoErrorKind::ConnectionReset) return bytes;
    if (!n) return std::nullopt;
    if (*n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

std::string payload_text(const Envelope& envelope) { return kiv::records::dump_json(envelope.payload).value(); }

// Waits for a frame and checks its kind.
std::string next_payload(LocalStream& stream, std::string_view kind) {
  auto envelope = read_frame(stream);
  EXPECT_TRUE(envelope) << envelope.error().to_string();
  if (!envelope) return "";
  EXPECT_EQ(envelope->kind, kind);
  return payload_text(*envelope);
}

TEST(HubServer, ConnectionsWithoutAProperHelloEndWithoutAByte) {
  const HubOfA fixture;
  const RunningHub& hub = fixture.running;
  BuilderScript* const script = fixture.script.get();
  const std::string snapshot = frame_bytes(request_body("digest_snapshot", R"({"id":"cc"})"));
  const std::string openings[] = {
      snapshot,
      frame_bytes(request_body("hello", R"({"protocol_version":1,"role":"broker"})")) + snapshot,
      frame_bytes(request_body("hello", R"({"protocol_version":0,"role":"brain"})")) + snapshot,
      frame_bytes(request_body("hello", R"({"protocol_version":1})")) + snapshot,
      length_prefix(kiv::daemon::MAX_FRAME_LEN + 1) + snapshot,
  };
  for (const std::string& opening : openings) {
    LocalStream client = open_client(hub.endpoint, false);
    ASSERT_TRUE(write_raw(client, opening));
    EXPECT_EQ(bytes_until_closed(client), "");
  }
  EXPECT_EQ(script->builds("cc"), 0);
}

TEST(HubServer, SnapshotsAreAnsweredInOrderAndOtherKindsIgnored) {
  const HubOfA fixture;
  const RunningHub& hub = fixture.running;
  BuilderScript* const script = fixture.script.get();
  LocalStream client = open_client(hub.endpoint);
  send_frame(client, "ping", R"({"id":"cc"})");
  send_frame(client, "digest_result", R"(null)");
  send_frame(client, "digest_snapshot", R"({"id":"cc"})");
  send_frame(client, "digest_snapshot", R"(["cc"])");
  ::shutdown(client.fd(), SHUT_WR);
  EXPECT_EQ(bytes_until_closed(client), frame_bytes(request_body("digest_result", kReplyOfA)) +
                                            frame_bytes(request_body("digest_result", kReplyOfA)));
  EXPECT_EQ(script->builds("cc"), 2);
}

TEST(HubServer, OnlyAnIdThatNeverHadContentIsAnsweredWithoutADigest) {
  auto script = std::make_shared<BuilderScript>();
  script->set("cc", Digest{});
  const RunningHub hub = start_hub(script);
  LocalStream client = open_client(hub.endpoint);
  send_frame(client, "digest_snapshot", R"({"id":"cc"})");
  EXPECT_EQ(next_payload(client, "digest_result"), R"({"version":0})");
  script->set("cc", digest_of({turn_A}));
  send_frame(client, "digest_snapshot", R"({"id":"cc"})");
  EXPECT_EQ(next_payload(client, "digest_result"), kReplyOfA);
  script->set("cc", Digest{});
  send_frame(client, "digest_snapshot", R"({"id":"cc"})");
  EXPECT_EQ(next_payload(client, "digest_result"), R"({"digest":{"turns":[]},"version":2})");
}

TEST(HubServer, TheRequestsOverridesReachTheBuilder) {
  std::promise<DigestOverride> seen;
  const RunningHub hub = start_hub([&seen](const std::string&, const DigestOverride& over) {
    seen.set_value(over);
    return std::optional<Digest>(Digest{});
  });
  LocalStream client = open_client(hub.endpoint);
  send_frame(client, "digest_snapshot", R"({"id":"cc","over":{"window_turns":2,"sprint_collapse":false}})");
  EXPECT_EQ(next_payload(client, "digest_result"), R"({"version":0})");
  EXPECT_EQ(seen.get_future().get(), (DigestOverride{2, std::nullopt, false}));
}

TEST(HubServer, BadRequestsEndOnlyTheirOwnConnection) {
  const HubOfA fixture;
  const RunningHub& hub = fixture.running;
  LocalStream bystander = open_client(hub.endpoint);
  const std::string requests[] = {
      frame_bytes(request_body("digest_snapshot", "{}")),
      frame_bytes(request_body("digest_snapshot", R"({"id":"cc","over":null})")),
      frame_bytes(request_body("digest_reproject", R"({"id":5})")),
      frame_bytes(request_body("digest_subscribe", R"([])")),
      frame_bytes("garbage that is no JSON"),
      frame_bytes(""),
      length_prefix(kiv::daemon::MAX_FRAME_LEN + 1),
      // The builder refuses the id: no reply, and nothing published.
      frame_bytes(request_body("digest_snapshot", R"({"id":"refused"})")),
      frame_bytes(request_body("digest_subscribe", R"({"id":"refused"})")),
  };
  for (const std::string& request : requests) {
    LocalStream client = open_client(hub.endpoint);
    ASSERT_TRUE(write_raw(client, request));
    EXPECT_EQ(bytes_until_closed(client), "");
  }
  EXPECT_EQ(hub.hub->subscriber_count("refused"), 0u);
  send_frame(bystander, "digest_snapshot", R"({"id":"cc"})");
  EXPECT_EQ(next_payload(bystander, "digest_result"), kReplyOfA);
}

TEST(HubServer, ASubscriptionGetsItsBaseThenEveryLaterChange) {
  struct Case {
    const char* name;
    std::uint64_t from_version;
  };
  // The hub stands at version 2 when each subscription starts; a from_version above it
  // (a client that saw an earlier hub) still gets the base and every later change.
  for (const Case& c : {Case{"from zero", 0}, Case{"from the current version", 2}, Case{"from above it", 7}}) {
    auto script = std::make_shared<BuilderScript>();
    const RunningHub hub = start_hub(script);
    hub.hub->publish("cc", digest_of({turn_A}));
    script->set("cc", digest_of({turn_A, turn_B}));
    LocalStream client = open_client(hub.endpoint);
    send_frame(client, "digest_subscribe", R"({"id":"cc","from_version":)" + std::to_string(c.from_version) + "}");
    EXPECT_EQ(next_payload(client, "digest_delta"),
              R"({"version":2,"from":0,"turns":[{"input":"a","entries":[{"Agent":"x"}]},{"input":"b","entries":[]}]})")
        << c.name;
    // Requests on a subscribed connection are never read.
    send_frame(client, "digest_snapshot", R"({"id":"cc"})");

    script->set("cc", digest_of({turn_A, turn_C}));
    ASSERT_TRUE(kiv::daemon::reproject_digest(hub.endpoint, "cc"));
    EXPECT_EQ(next_payload(client, "digest_delta"), R"({"version":3,"from":1,"turns":[{"input":"c","entries":[]}]})")
        << c.name;
    // An unchanged rebuild pushes nothing; the next change comes next.
    ASSERT_TRUE(kiv::daemon::reproject_digest(hub.endpoint, "cc"));
    script->set("cc", digest_of({}));
    ASSERT_TRUE(kiv::daemon::reproject_digest(hub.endpoint, "cc"));
    EXPECT_EQ(next_payload(client, "digest_delta"), R"({"version":4,"from":0,"turns":[]})") << c.name;
  }
}

TEST(HubServer, AnEmptyIdStillGetsABaseDelta) {
  auto script = std::make_shared<BuilderScript>();
  script->set("cc", Digest{});
  const RunningHub hub = start_hub(script);
  LocalStream client = open_client(hub.endpoint);
  send_frame(client, "digest_subscribe", R"({"id":"cc"})");
  EXPECT_EQ(next_payload(client, "digest_delta"), R"({"version":0,"from":0,"turns":[]})");
}

TEST(HubServer, AGoneSubscriberNeitherHurtsTheHubNorStaysListed) {
  const HubOfA fixture;
  const RunningHub& hub = fixture.running;
  BuilderScript* const script = fixture.script.get();
  {
    LocalStream client = open_client(hub.endpoint);
    send_frame(client, "digest_subscribe", R"({"id":"cc"})");
    next_payload(client, "digest_delta");
  }
  EXPECT_EQ(hub.hub->subscriber_count("cc"), 1u);
  // Its handler learns of the departure from a failed write (a broken pipe, not a
  // signal that would end this process); a later change then prunes it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int round = 0;
  while (hub.hub->subscriber_count("cc") != 0 && std::chrono::steady_clock::now() < deadline) {
    script->set("cc", digest_of({turn("round " + std::to_string(++round))}));
    ASSERT_TRUE(kiv::daemon::reproject_digest(hub.endpoint, "cc"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(hub.hub->subscriber_count("cc"), 0u);
  const auto snapshot = kiv::daemon::snapshot_digest(hub.endpoint, "cc");
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  EXPECT_TRUE(snapshot->has_value());
}

// A client gone before its base delta is written: the failed write ends the
// connection there, instead of leaving its thread waiting, and listed, for a change
// of the session that may never come. The session does not change meanwhile.
TEST(HubServer, ASubscriberGoneBeforeItsBaseEndsItsConnectionAtOnce) {
  auto script = std::make_shared<BuilderScript>();
  script->set("cc", digest_of({turn_A}));
  kiv::daemon::DigestHub hub;
  ScriptedStream stream(frame_bytes(hello_body()) + frame_bytes(request_body("digest_subscribe", R"({"id":"cc"})")),
                        RecordingWriter(std::numeric_limits<std::size_t>::max(), 0));
  auto served = std::async(std::launch::async, [&] {
    return kiv::daemon::handle_connection(
        stream, hub, [&](const std::string& id, const DigestOverride&) { return script->build(id); });
  });
  // A guard against hanging only: the handler either returns at once or waits for a change.
  const bool ended = served.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // A handler left waiting is let go by a change, whose write fails too.
  if (!ended) hub.publish("cc", digest_of({turn_A, turn_B}));
  const auto outcome = served.get();
  ASSERT_TRUE(ended) << "the connection waited for a change after its base could not be written";
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, IoErrorKind::BrokenPipe) << outcome.error().to_string();
  EXPECT_TRUE(stream.written().empty());
}

// A snapshot that comes while a build of its id runs is answered by the next build,
// which reads what the transcript holds by then; the running one answers only its own.
TEST(HubServer, ASnapshotDuringABuildIsAnsweredByTheNextBuild) {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_started = false;
  bool first_released = false;
  int builds = 0;
  const RunningHub hub = start_hub([&](const std::string&, const DigestOverride&) -> std::optional<Digest> {
    std::unique_lock lock(mutex);
    if (++builds == 1) {
      first_started = true;
      changed.notify_all();
      changed.wait(lock, [&] { return first_released; });
      return digest_of({turn_A});  // what the transcript held when this build read it
    }
    return digest_of({turn_A, turn_B});
  });
  auto first = std::async(std::launch::async, [&] { return kiv::daemon::snapshot_digest(hub.endpoint, "cc"); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return first_started; });
  }
  auto second = std::async(std::launch::async, [&] { return kiv::daemon::snapshot_digest(hub.endpoint, "cc"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (hub.hub->requests_in_line("cc") != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(hub.hub->requests_in_line("cc"), 2u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(builds, 1);
    first_released = true;
  }
  changed.notify_all();
  const auto early = first.get();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->value(), std::pair(digest_of({turn_A}), std::uint64_t{1}));
  const auto late = second.get();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->value(), std::pair(digest_of({turn_A, turn_B}), std::uint64_t{2}));
  EXPECT_EQ(hub.hub->subscribe("cc").digest, digest_of({turn_A, turn_B}));
}

// Builds a sockaddr for a name before fork, so the child needs no allocation.
struct RawAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

RawAddress raw_address(const std::string& name) {
  RawAddress out;
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

TEST(HubServer, APeerOfAnotherUserIsDroppedWithoutAWord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  constexpr uid_t kOtherUser = 65534;
  const std::string endpoint = unique_endpoint("uid");
  const RawAddress address = raw_address(endpoint);
  const std::string request =
      frame_bytes(hello_body()) + frame_bytes(request_body("digest_snapshot", R"({"id":"cc"})"));
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  // Forked before this test starts any thread; the child only makes system calls.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(10);
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(11);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ::_exit(12);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) ::_exit(13);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char reply[64];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    // Closed without a byte; unread requests turn the close into a reset.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ::_exit(0);
    ::_exit(n > 0 ? 1 : 2);
  }
  ::close(go[0]);

  auto script = std::make_shared<BuilderScript>();
  script->set("cc", digest_of({turn_A}));
  auto shared_hub = std::make_shared<kiv::daemon::DigestHub>();
  ASSERT_FALSE(kiv::sys::spawn_detached([endpoint, shared_hub, script] {
    (void)kiv::daemon::serve(endpoint, shared_hub,
                             [script](const std::string& id, const DigestOverride&) { return script->build(id); });
  }));
  ASSERT_TRUE(connect_when_listening(endpoint));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the stranger got a reply; 2: its read failed; 1x: the child could not run";
  EXPECT_EQ(script->builds("cc"), 0);
  // The hub goes on serving its own user.
  const auto snapshot = kiv::daemon::snapshot_digest(endpoint, "cc");
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  EXPECT_EQ(snapshot->value().second, 1u);
}

// With every descriptor taken, accept fails; the loop pauses and tries again
// instead of ending, and serves the waiting client once descriptors are free.
TEST(HubServer, TheAcceptLoopOutlastsRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own memory checks need free descriptors";
#endif
  const HubOfA fixture;
  const RunningHub& hub = fixture.running;
  const RawAddress address = raw_address(hub.endpoint);
  // Both client sockets exist before descriptors run out; connecting takes none.
  LocalStream first{kiv::sys::OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  LocalStream second{kiv::sys::OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  ASSERT_TRUE(first.fd() >= 0 && second.fd() >= 0);

  kiv::sys::DescriptorStarvation starvation;

  // A waiting accept already holds the descriptor it will return, so the first
  // client is accepted; the accept after it finds none left.
  const int first_connected = ::connect(first.fd(), reinterpret_cast<const sockaddr*>(&address.address), address.length);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int second_connected = ::connect(second.fd(), reinterpret_cast<const sockaddr*>(&address.address), address.length);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bool starved = starvation.starving();
  starvation.end();
  ASSERT_TRUE(starved);
  ASSERT_EQ(first_connected, 0);
  ASSERT_EQ(second_connected, 0) << std::strerror(errno) << ": the accept loop ended";

  for (LocalStream* client : {&second, &first}) {
    timeval limit{20, 0};
    ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_TRUE(write_raw(*client, frame_bytes(hello_body())));
    send_frame(*client, "digest_snapshot", R"({"id":"cc"})");
    EXPECT_EQ(next_payload(*client, "digest_result"), kReplyOfA);
  }
}

}  // namespace

namespace subscription_memory {

using namespace daemon_test;
using kiv::daemon::DigestHub;
using namespace kiv::term;

// Something one side waits for and the other says has happened.
class Moment {
 public:
  void happen() {
    std::lock_guard lock(mutex_);
    happened_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return happened_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool happened_ = false;
};

// A subscriber's end of the connection: it sends its requests, takes the base delta
// (counted, not kept) and is gone by the next delta, whose write fails once the test
// has looked at what the process holds while the connection's thread writes it.
class SubscriberThatLeaves : public kiv::sys::ByteStream {
 public:
  explicit SubscriberThatLeaves(std::string requests) : requests_(std::move(requests)) {}

  IoResult<std::size_t> read_some(char* buffer, std::size_t size) override { return requests_.read_some(buffer, size); }
  IoResult<std::size_t> write_some(std::string_view bytes) override {
    written_ += bytes.size();
    return bytes.size();
  }
  IoResult<void> flush() override {
    if (++flushes_ == 1) {
      base_bytes = written_;
      base_sent.happen();
      return {};
    }
    writing_next.happen();
    looked.wait();
    return kiv::sys::io_fail(IoError::from_errno(EPIPE));
  }

  std::size_t base_bytes = 0;
  Moment base_sent;
  Moment writing_next;
  Moment looked;

 private:
  ScriptedReader requests_;
  std::size_t written_ = 0;
  int flushes_ = 0;
};

// A subscriber's end that sends its requests and then reads nothing: the first
// write waits until the test has looked at what the process holds meanwhile, then
// fails as it would once the subscriber is gone.
class SubscriberThatDoesNotRead : public kiv::sys::ByteStream {
 public:
  explicit SubscriberThatDoesNotRead(std::string requests) : requests_(std::move(requests)) {}

  IoResult<std::size_t> read_some(char* buffer, std::size_t size) override { return requests_.read_some(buffer, size); }
  IoResult<std::size_t> write_some(std::string_view bytes) override {
    asked_bytes = bytes.size();
    writing.happen();
    looked.wait();
    return kiv::sys::io_fail(IoError::from_errno(EPIPE));
  }
  IoResult<void> flush() override { return {}; }

  std::size_t asked_bytes = 0;
  Moment writing;
  Moment looked;

 private:
  ScriptedReader requests_;
};

constexpr std::size_t kTextBytes = 4000 * 1000;

// A hub that holds, for "cc", a digest of some megabytes (4,000 turns of 1,000 bytes
// of agent text), and a builder that gives the same digest again.
struct HubOfMegabytes {
  HubOfMegabytes() {
    const std::string long_text(1000, 'x');
    std::vector<Turn> turns;
    for (int i = 0; i < 4000; ++i) turns.push_back(turn(std::to_string(i), {DigestEntry::agent(long_text)}));
    big = digest_of(std::move(turns));
    script->set("cc", big);
    EXPECT_EQ(hub->publish("cc", big).second, 1u);
  }

  Digest big;
  std::shared_ptr<BuilderScript> script = std::make_shared<BuilderScript>();
  kiv::daemon::DigestBuilder build = [script = script](const std::string& id, const DigestOverride&) {
    return script->build(id);
  };
  std::shared_ptr<DigestHub> hub = std::make_shared<DigestHub>();
};

// The stream served on a thread of its own, which reads a frame first, so that its
// own kept storage for reading is in place before the count starts, as it is on any
// thread that served a request. `before` is what the process held just before the
// thread began to serve; `ended` what serving returned, once joined.
struct CountedConnection {
  CountedConnection(kiv::sys::ByteStream& stream, HubOfMegabytes& fixture) {
    thread = std::thread([&] {
      ScriptedReader first(frame_bytes(hello_body()));
      EXPECT_TRUE(kiv::daemon::read_frame(first));
      thread_ready.happen();
      go.wait();
      ended = kiv::daemon::handle_connection(stream, *fixture.hub, fixture.build);
    });
    thread_ready.wait();
    before = allocations::live_bytes();
    go.happen();
  }
  // What the process holds now beyond `before`.
  std::size_t grown() const {
    const std::size_t now = allocations::live_bytes();
    return now > before ? now - before : 0;
  }

  Moment thread_ready;
  Moment go;
  std::size_t before = 0;
  std::optional<IoResult<void>> ended;
  std::thread thread;
};

// A subscriber that took the base delta of a digest of some megabytes and left: while
// its connection's thread waits for the next change, and writes it, the thread holds
// nothing that grows with the digest or with the request: neither the base it sent
// nor the request's frame. The process's kept storage for large texts is made ready
// by reading the same request once beforehand.
TEST(HubServer, ASubscriberThatLeftHoldsNothingOfTheDigestWhileItsThreadWaits) {
  HubOfMegabytes fixture;
  // A request padded with a key nobody reads, far larger than what may stay held.
  const std::string subscribe =
      request_body("digest_subscribe", R"({"id":"cc","from_version":1,"padding":")" + std::string(1 << 20, 'p') + R"("})");
  ASSERT_TRUE(kiv::records::read_json_text<kiv::records::Json>(subscribe));
  SubscriberThatLeaves stream(frame_bytes(hello_body()) + frame_bytes(subscribe));

  CountedConnection connection(stream, fixture);
  stream.base_sent.wait();
  Digest changed = fixture.big;
  changed.turns.push_back(turn("one more"));
  (void)fixture.hub->publish("cc", std::move(changed));
  stream.writing_next.wait();
  const std::size_t grown = connection.grown();
  stream.looked.happen();
  connection.thread.join();

  ASSERT_GT(stream.base_bytes, kTextBytes);
  // The stored digest grew by one turn; the delta being written is that turn.
  EXPECT_LT(grown, std::size_t{256} << 10) << "held " << grown << " bytes more while writing the next delta";
}

// While the base waits to be written to a subscriber that does not read, the
// connection's thread holds the base's frame and no other copy of the digest: not
// the turns it was made from, nor their generic value, nor a body apart from the frame.
TEST(HubServer, ASubscriberThatDoesNotReadHoldsOnlyTheFrameOfItsBase) {
  HubOfMegabytes fixture;
  SubscriberThatDoesNotRead stream(frame_bytes(hello_body()) +
                                   frame_bytes(request_body("digest_subscribe", R"({"id":"cc"})")));

  CountedConnection connection(stream, fixture);
  stream.writing.wait();
  const std::size_t grown = connection.grown();
  stream.looked.happen();
  connection.thread.join();

  ASSERT_TRUE(connection.ended.has_value());
  EXPECT_FALSE(*connection.ended);
  ASSERT_GT(stream.asked_bytes, kTextBytes);
  // The frame is written from a string whose room grew by doubling.
  EXPECT_LE(grown, 2 * stream.asked_bytes + (std::size_t{256} << 10))
      << "held " << grown << " bytes for a frame of " << stream.asked_bytes;
}

}  // namespace subscription_memory
