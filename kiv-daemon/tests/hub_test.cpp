#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "allocation_watch.hpp"
#include "test_support.hpp"

namespace {

using namespace daemon_test;
using kiv::daemon::common_prefix_len;
using kiv::daemon::DigestHub;
using kiv::daemon::DigestOverride;
using kiv::daemon::DigestUpdate;
using namespace kiv::term;

std::vector<DigestUpdate> drain(kiv::sys::Receiver<DigestUpdate>& updates) {
  std::vector<DigestUpdate> out;
  while (auto update = updates.try_recv()) out.push_back(std::move(*update));
  return out;
}

const Turn A = turn("a", {DigestEntry::agent("x")});
const Turn B = turn("b");
const Turn C = turn("c", {DigestEntry::tool_sprint({{"Read", "f"}})});
const Turn D = turn("d");
// A with one field that differs only in an absent against an empty `ts`.
const Turn A_with_empty_ts = turn("a", {DigestEntry::agent("x"), DigestEntry::boundary("k", "")});
const Turn A_without_ts = turn("a", {DigestEntry::agent("x"), DigestEntry::boundary("k", std::nullopt)});

TEST(DigestHub, PublishStoresChangesAndPushesTheChangedTail) {
  struct Case {
    const char* name;
    std::vector<Turn> stored;  // published first when not empty
    std::vector<Turn> published;
    std::uint64_t version;
    std::vector<DigestUpdate> pushed;
  };
  const Case cases[] = {
      {"empty under a new id equals the default", {}, {}, 0, {}},
      {"two turns under a new id", {}, {A, B}, 1, {DigestUpdate{1, 0, {A, B}}}},
      {"the same digest again", {A, B}, {A, B}, 1, {}},
      {"a changed tail after a common prefix", {A, B}, {A, C, D}, 2, {DigestUpdate{2, 1, {C, D}}}},
      {"a lost last turn", {A, B, C}, {A, B}, 2, {DigestUpdate{2, 2, {}}}},
      {"an added turn", {A}, {A, B}, 2, {DigestUpdate{2, 1, {B}}}},
      {"everything gone", {A, B}, {}, 2, {DigestUpdate{2, 0, {}}}},
      {"equality is exact", {A_without_ts, B}, {A_with_empty_ts, B}, 2, {DigestUpdate{2, 0, {A_with_empty_ts, B}}}},
  };
  for (const Case& c : cases) {
    DigestHub hub;
    if (!c.stored.empty()) {
      ASSERT_EQ(hub.publish("cc", digest_of(c.stored)).second, 1u) << c.name;
    }
    auto subscription = hub.subscribe("cc");
    EXPECT_EQ(subscription.digest, digest_of(c.stored)) << c.name;
    const auto [digest, version] = hub.publish("cc", digest_of(c.published));
    EXPECT_EQ(digest, digest_of(c.published)) << c.name;
    EXPECT_EQ(version, c.version) << c.name;
    EXPECT_EQ(drain(subscription.updates), c.pushed) << c.name;
  }
}

TEST(DigestHub, CommonPrefixStopsAtTheFirstDifferenceOrTheShorterEnd) {
  const std::vector<Turn> abc{A, B, C};
  EXPECT_EQ(common_prefix_len(abc, std::vector<Turn>{A, B, D}), 2u);
  EXPECT_EQ(common_prefix_len(abc, std::vector<Turn>{A}), 1u);
  EXPECT_EQ(common_prefix_len(std::vector<Turn>{}, abc), 0u);
  EXPECT_EQ(common_prefix_len(abc, std::vector<Turn>{B, B, C}), 0u);
}

TEST(DigestHub, SubscribingToANewIdCreatesItAndSeesItsFirstChange) {
  DigestHub hub;
  auto subscription = hub.subscribe("new");
  EXPECT_EQ(subscription.digest, Digest{});
  EXPECT_EQ(subscription.version, 0u);
  EXPECT_EQ(hub.subscriber_count("new"), 1u);
  hub.publish("other", digest_of({A}));
  EXPECT_TRUE(drain(subscription.updates).empty());
  hub.publish("new", digest_of({B}));
  EXPECT_EQ(drain(subscription.updates), (std::vector<DigestUpdate>{DigestUpdate{1, 0, {B}}}));
}

TEST(DigestHub, EverySubscriberGetsItsOwnCopyOfEveryChangeInOrder) {
  DigestHub hub;
  auto first = hub.subscribe("cc");
  hub.publish("cc", digest_of({A}));
  auto second = hub.subscribe("cc");
  EXPECT_EQ(second.version, 1u);
  hub.publish("cc", digest_of({A, B}));
  hub.publish("cc", digest_of({C}));
  const std::vector<DigestUpdate> both{DigestUpdate{2, 1, {B}}, DigestUpdate{3, 0, {C}}};
  auto first_updates = drain(first.updates);
  ASSERT_EQ(first_updates.size(), 3u);
  EXPECT_EQ(first_updates[0], (DigestUpdate{1, 0, {A}}));
  EXPECT_EQ(std::vector<DigestUpdate>(first_updates.begin() + 1, first_updates.end()), both);
  EXPECT_EQ(drain(second.updates), both);
}

TEST(DigestHub, AGoneSubscriberIsPrunedByTheNextChangeOnly) {
  DigestHub hub;
  hub.publish("cc", digest_of({A}));
  auto kept = hub.subscribe("cc");
  { auto gone = hub.subscribe("cc"); }
  EXPECT_EQ(hub.subscriber_count("cc"), 2u);
  hub.publish("cc", digest_of({A}));
  EXPECT_EQ(hub.subscriber_count("cc"), 2u);
  hub.publish("cc", digest_of({B}));
  EXPECT_EQ(hub.subscriber_count("cc"), 1u);
  EXPECT_EQ(drain(kept.updates), (std::vector<DigestUpdate>{DigestUpdate{2, 0, {B}}}));
}

// Each allocation of a publish that changes the digest fails in turn. A publish that
// throws leaves the entry as it was: the old digest, whole, at the old version, and
// its subscriber told nothing. The new turns hold texts longer than a string keeps
// in place and more entries, so that copying them over the old ones would allocate
// turn by turn.
TEST(DigestHub, APublishThatRunsShortLeavesTheEntryAsItWas) {
  const std::string long_text(40, 'o');
  const Digest old_digest = digest_of({turn("old first " + long_text, {DigestEntry::agent("a " + long_text)}),
                                       turn("old second " + long_text)});
  const Digest new_digest =
      digest_of({turn("new first " + long_text + long_text,
                      {DigestEntry::agent("b " + long_text + long_text), DigestEntry::agent("c " + long_text)}),
                 turn("new second " + long_text + long_text,
                      {DigestEntry::tool_sprint({{"Read", long_text + long_text}}), DigestEntry::agent("d")})});
  for (std::uint64_t failing = 1;; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing));
    ASSERT_LT(failing, 10'000u);
    DigestHub hub;
    ASSERT_EQ(hub.publish("cc", old_digest).second, 1u);
    auto subscription = hub.subscribe("cc");
    Digest offered = new_digest;
    bool threw = false;
    allocations::fail_nth(failing);
    try {
      hub.publish("cc", std::move(offered));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool failed = allocations::failure_met();
    allocations::fail_nth(0);
    const auto stored = hub.subscribe("cc");
    if (threw) {
      EXPECT_EQ(stored.digest, old_digest);
      EXPECT_EQ(stored.version, 1u);
      EXPECT_TRUE(drain(subscription.updates).empty());
      continue;
    }
    // A publish that went through holds the new digest, whether or not its one
    // subscriber could be sent the change.
    EXPECT_EQ(stored.digest, new_digest);
    EXPECT_EQ(stored.version, 2u);
    if (!failed) break;  // past the publish's last allocation
  }
}

// What the tests' builders read: a transcript that grows while builds run, and a
// gate that holds chosen builds until the test opens it.
class Workshop {
 public:
  // Builds hold at the gate while `hold(build number)` says so.
  explicit Workshop(std::function<bool(int)> hold = [](int) { return false; }) : hold_(std::move(hold)) {}

  void set_transcript(std::vector<Turn> turns) {
    std::lock_guard lock(mutex_);
    transcript_ = std::move(turns);
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  // Waits until `n` builds have started; false after a long while without.
  bool wait_for_builds(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return builds_ >= n; });
  }
  int builds() {
    std::lock_guard lock(mutex_);
    return builds_;
  }
  int most_at_once() {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }

  // Reads the transcript (as the build's own label when `label` is set), then waits
  // at the gate if held.
  std::optional<Digest> build(const std::string&, const DigestOverride& over, bool label = false) {
    std::unique_lock lock(mutex_);
    const int number = ++builds_;
    most_at_once_ = std::max(most_at_once_, ++inside_);
    std::vector<Turn> turns = transcript_;
    if (label) turns.push_back(turn("build " + std::to_string(number) + " window " +
                                    std::to_string(over.window_turns.value_or(0))));
    changed_.notify_all();
    if (hold_(number)) changed_.wait(lock, [&] { return gate_open_; });
    --inside_;
    return digest_of(std::move(turns));
  }

  kiv::daemon::DigestBuilder builder(bool label = false) {
    return [this, label](const std::string& id, const DigestOverride& over) { return build(id, over, label); };
  }

 private:
  std::function<bool(int)> hold_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Turn> transcript_;
  bool gate_open_ = false;
  int builds_ = 0;
  int inside_ = 0;
  int most_at_once_ = 0;
};

// The threads of a test's requests. Ending, it opens the workshop's gate and joins
// them, so that a test that stops early does not leave them held.
class Requests {
 public:
  explicit Requests(Workshop& workshop) : workshop_(workshop) {}
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;
  ~Requests() { join(); }

  template <class Body>
  void start(Body body) {
    threads_.emplace_back(std::move(body));
  }
  void join() {
    workshop_.open_gate();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  Workshop& workshop_;
  std::vector<std::thread> threads_;
};

// Waits until the hub holds `n` requests of the id in line; false after a long while.
bool wait_for_line(DigestHub& hub, const std::string& id, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (hub.requests_in_line(id) != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Build 1 reads one turn and is held; the transcript grows and a second request
// comes. It must not build beside the first, nor be answered by it: it gets the
// next build, which reads the grown transcript, and subscribers see only growth.
TEST(DigestHub, ARequestDuringABuildIsAnsweredByTheNextBuild) {
  DigestHub hub;
  Workshop workshop([](int build) { return build == 1; });
  workshop.set_transcript({A});
  auto subscription = hub.subscribe("cc");

  std::optional<DigestHub::Published> first;
  std::optional<DigestHub::Published> second;
  Requests requests(workshop);
  requests.start([&] { first = hub.build_and_publish("cc", {}, workshop.builder()); });
  ASSERT_TRUE(workshop.wait_for_builds(1));
  workshop.set_transcript({A, B});
  requests.start([&] { second = hub.build_and_publish("cc", {}, workshop.builder()); });
  ASSERT_TRUE(wait_for_line(hub, "cc", 2));
  EXPECT_EQ(workshop.builds(), 1);
  requests.join();

  EXPECT_EQ(first, std::optional(DigestHub::Published{digest_of({A}), 1}));
  EXPECT_EQ(second, std::optional(DigestHub::Published{digest_of({A, B}), 2}));
  EXPECT_EQ(drain(subscription.updates), (std::vector<DigestUpdate>{{1, 0, {A}}, {2, 1, {B}}}));
  EXPECT_EQ(workshop.builds(), 2);
  EXPECT_EQ(workshop.most_at_once(), 1);
  EXPECT_EQ(hub.requests_in_line("cc"), 0u);
}

// 64 requests of one id while its first build is held: every later one waits for
// the next build. Requests with equal overrides share one build, so the builds are
// exactly the first plus one per distinct override among the others, one at a time.
TEST(DigestHub, ConcurrentRequestsOfOneIdShareTheNextBuild) {
  constexpr int kRequests = 64;
  struct Case {
    const char* name;
    int overrides;  // distinct overrides among the requests after the first
  };
  for (const Case c : {Case{"equal requests", 1}, Case{"two kinds of override", 2}}) {
    DigestHub hub;
    Workshop workshop([](int build) { return build == 1; });
    std::vector<std::optional<DigestHub::Published>> answers(kRequests);
    std::vector<DigestOverride> overs(kRequests);
    for (int r = 1; r < kRequests; ++r) {
      if (r % c.overrides == 1) overs[static_cast<std::size_t>(r)].window_turns = 2;
    }
    Requests requests(workshop);
    const auto ask = [&](int r) {
      requests.start([&, r] {
        answers[static_cast<std::size_t>(r)] =
            hub.build_and_publish("cc", overs[static_cast<std::size_t>(r)], workshop.builder(true));
      });
    };
    ask(0);
    ASSERT_TRUE(workshop.wait_for_builds(1)) << c.name;
    for (int r = 1; r < kRequests; ++r) ask(r);
    ASSERT_TRUE(wait_for_line(hub, "cc", kRequests)) << c.name;
    EXPECT_EQ(workshop.builds(), 1) << c.name;
    requests.join();

    EXPECT_EQ(workshop.builds(), 1 + c.overrides) << c.name;
    EXPECT_EQ(workshop.most_at_once(), 1) << c.name;
    ASSERT_TRUE(answers[0]) << c.name;
    EXPECT_EQ(answers[0]->first, digest_of({turn("build 1 window 0")})) << c.name;
    for (int r = 1; r < kRequests; ++r) {
      const auto& answer = answers[static_cast<std::size_t>(r)];
      ASSERT_TRUE(answer) << c.name << " request " << r;
      // The same override, the same shared build.
      const auto& twin = answers[static_cast<std::size_t>(r % c.overrides == 1 ? 1 : 2)];
      EXPECT_EQ(answer, twin) << c.name << " request " << r;
      EXPECT_NE(answer->first, answers[0]->first) << c.name << " request " << r;
    }
    EXPECT_EQ(hub.requests_in_line("cc"), 0u) << c.name;
  }
}

// Builds of two ids are inside their builders together: each waits for the other.
TEST(DigestHub, DifferentIdsBuildInParallel) {
  DigestHub hub;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  const kiv::daemon::DigestBuilder meet = [&](const std::string& id, const DigestOverride&) -> std::optional<Digest> {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside == 2; })) return std::nullopt;
    return digest_of({turn(id)});
  };
  std::optional<DigestHub::Published> a;
  std::optional<DigestHub::Published> b;
  std::thread build_a([&] { a = hub.build_and_publish("a", {}, meet); });
  std::thread build_b([&] { b = hub.build_and_publish("b", {}, meet); });
  build_a.join();
  build_b.join();
  EXPECT_EQ(a, std::optional(DigestHub::Published{digest_of({turn("a")}), 1}));
  EXPECT_EQ(b, std::optional(DigestHub::Published{digest_of({turn("b")}), 1}));
}

// A refused id and a build that stops with an exception both let their sharers go
// unanswered; the exception reaches only the thread that ran the build, and the id
// is free for the next request.
TEST(DigestHub, ABuildThatRefusesOrThrowsReleasesItsSharers) {
  enum class Second { Refuses, ThrowsFatalStop, ThrowsBadAlloc };
  for (const Second how : {Second::Refuses, Second::ThrowsFatalStop, Second::ThrowsBadAlloc}) {
    DigestHub hub;
    Workshop workshop([](int build) { return build == 1; });
    workshop.set_transcript({A});
    std::atomic<int> calls{0};
    const kiv::daemon::DigestBuilder build = [&](const std::string& id,
                                                 const DigestOverride& over) -> std::optional<Digest> {
      if (++calls != 2) return workshop.build(id, over);
      switch (how) {
        case Second::Refuses: return std::nullopt;
        case Second::ThrowsFatalStop: kiv::sys::fatal_stop("stopped inside a build");
        case Second::ThrowsBadAlloc: throw std::bad_alloc();
      }
      return std::nullopt;
    };
    constexpr int kSharers = 3;
    std::atomic<int> unanswered{0};
    std::atomic<int> thrown{0};
    Requests requests(workshop);
    requests.start([&] { (void)hub.build_and_publish("cc", {}, build); });
    ASSERT_TRUE(workshop.wait_for_builds(1));
    for (int s = 0; s < kSharers; ++s) {
      requests.start([&] {
        try {
          if (!hub.build_and_publish("cc", {}, build)) ++unanswered;
        } catch (...) {
          ++thrown;
        }
      });
    }
    ASSERT_TRUE(wait_for_line(hub, "cc", 1 + kSharers));
    requests.join();
    const bool throws = how != Second::Refuses;
    EXPECT_EQ(thrown.load(), throws ? 1 : 0);
    EXPECT_EQ(unanswered.load(), throws ? kSharers - 1 : kSharers);
    EXPECT_EQ(hub.requests_in_line("cc"), 0u);
    workshop.set_transcript({A, B});
    EXPECT_EQ(hub.build_and_publish("cc", {}, build), std::optional(DigestHub::Published{digest_of({A, B}), 2}));
  }
}

// True once `done` holds; false after a long while without.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One build_and_publish of "cc" on a thread of its own, the n-th allocation it makes
// failing when n is given. It is awaited for a bounded time: a request that never
// returns fails the test instead of hanging it, its thread left behind holding the
// hub and the builder.
class LoneRequest {
 public:
  enum class End { Answered, Unanswered, Threw };
  friend std::ostream& operator<<(std::ostream& out, End end) {
    return out << (end == End::Answered ? "answered" : end == End::Unanswered ? "unanswered" : "threw");
  }

  LoneRequest(std::shared_ptr<DigestHub> hub, kiv::daemon::DigestBuilder build, std::uint64_t failing_allocation = 0)
      : state_(std::make_shared<State>()) {
    std::thread([state = state_, hub = std::move(hub), build = std::move(build), failing_allocation] {
      End end = End::Threw;
      std::optional<DigestHub::Published> answer;
      daemon_test::allocations::fail_nth(failing_allocation);
      try {
        answer = hub->build_and_publish("cc", {}, build);
        end = answer ? End::Answered : End::Unanswered;
      } catch (...) {
      }
      const bool allocation_failed = daemon_test::allocations::failure_met();
      daemon_test::allocations::fail_nth(0);
      std::lock_guard lock(state->mutex);
      state->end = end;
      state->answer = std::move(answer);
      state->allocation_failed = allocation_failed;
      state->changed.notify_all();
    }).detach();
  }

  bool ended() {
    std::lock_guard lock(state_->mutex);
    return state_->end.has_value();
  }
  // How the request ended; none when it is still running after `limit`.
  std::optional<End> wait(std::chrono::seconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->end.has_value(); });
    return state_->end;
  }
  // Read once the request has ended.
  std::optional<DigestHub::Published> answer() {
    std::lock_guard lock(state_->mutex);
    return state_->answer;
  }
  bool allocation_failed_inside() {
    std::lock_guard lock(state_->mutex);
    return state_->allocation_failed;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<End> end;
    std::optional<DigestHub::Published> answer;
    bool allocation_failed = false;
  };
  std::shared_ptr<State> state_;
};

// Each allocation that a request makes in build_and_publish fails in turn: joining
// the line, inside the build, in publishing, in handing the result out. The request
// is alone, or runs a build that waited behind a held one and that a second request
// shares. Every request returns, the line empties, the id's next request is served,
// and the subscriber sees no version skipped.
TEST(DigestHub, AFailedAllocationAnywhereReleasesEveryRequestAndFreesTheId) {
  using End = LoneRequest::End;
  constexpr auto kLimit = std::chrono::seconds(5);
  for (const bool shared : {false, true}) {
    for (std::uint64_t failing = 1;; ++failing) {
      SCOPED_TRACE(std::string(shared ? "shared build" : "alone") + ", allocation " + std::to_string(failing));
      ASSERT_LT(failing, 100'000u);
      auto hub = std::make_shared<DigestHub>();
      auto subscription = hub->subscribe("cc");
      auto workshop = std::make_shared<Workshop>([shared](int build) { return shared && build == 1; });
      struct GateOpenedAtTheEnd {
        std::shared_ptr<Workshop> workshop;
        ~GateOpenedAtTheEnd() { workshop->open_gate(); }
      } const gate_opened_at_the_end{workshop};
      const kiv::daemon::DigestBuilder build = [workshop](const std::string& id, const DigestOverride& over) {
        return workshop->build(id, over);
      };

      std::optional<LoneRequest> first;
      if (shared) {
        workshop->set_transcript({A});
        first.emplace(hub, build);
        ASSERT_TRUE(workshop->wait_for_builds(1));
      }
      workshop->set_transcript({A, B});
      LoneRequest failing_request(hub, build, failing);
      std::optional<LoneRequest> sharer;
      if (shared) {
        // It waits behind build 1, unless its allocation in joining the line failed.
        ASSERT_TRUE(eventually([&] { return hub->requests_in_line("cc") == 2 || failing_request.ended(); }));
        const bool in_line = !failing_request.ended();
        sharer.emplace(hub, build);
        ASSERT_TRUE(eventually([&] { return hub->requests_in_line("cc") == (in_line ? 3u : 2u); }));
        workshop->open_gate();
      }

      const auto failing_end = failing_request.wait(kLimit);
      ASSERT_TRUE(failing_end) << "the request never returned";
      if (shared) {
        ASSERT_EQ(first->wait(kLimit), End::Answered);
        EXPECT_EQ(first->answer(), std::optional(DigestHub::Published{digest_of({A}), 1}));
        const auto sharer_end = sharer->wait(kLimit);
        ASSERT_TRUE(sharer_end) << "the request sharing the build never returned";
        if (*sharer_end == End::Answered) {
          EXPECT_EQ(sharer->answer()->first, digest_of({A, B}));
        }
      }
      EXPECT_EQ(hub->requests_in_line("cc"), 0u);

      workshop->set_transcript({A, B, C});
      LoneRequest next(hub, build);
      ASSERT_EQ(next.wait(kLimit), End::Answered) << "the id's next request was not served";
      const DigestHub::Published served = *next.answer();
      EXPECT_EQ(served.first, digest_of({A, B, C}));

      // A subscriber that could not be sent a change is dropped; one that stays
      // has every change, in order.
      Digest seen;
      std::uint64_t version = 0;
      for (DigestUpdate& update : drain(subscription.updates)) {
        EXPECT_EQ(update.version, version + 1);
        seen.turns.resize(std::min<std::size_t>(update.from, seen.turns.size()));
        for (Turn& t : update.turns) seen.turns.push_back(std::move(t));
        version = update.version;
      }
      if (hub->subscriber_count("cc") == 1) {
        EXPECT_EQ(version, served.second);
        EXPECT_EQ(seen, served.first);
      }

      if (!failing_request.allocation_failed_inside()) {
        // Past its last allocation: the request went through.
        ASSERT_EQ(failing_end, End::Answered);
        EXPECT_EQ(failing_request.answer()->first, digest_of({A, B}));
        if (shared) {
          EXPECT_EQ(sharer->answer(), failing_request.answer());
        }
        break;
      }
    }
  }
}

// Several threads publish (some directly, some through builds that take a while
// and may be shared) while subscribers join at random moments and apply every delta: each must hold the hub's digest at
// every version it sees, with no version skipped or repeated.
TEST(DigestHub, ConcurrentPublishesReachEverySubscriberInOrder) {
  constexpr int kPublishers = 4;
  constexpr int kPublishes = 300;
  constexpr int kSubscribers = 6;
  const std::vector<std::string> ids{"a", "b"};
  const std::vector<Turn> pool{A, B, C, D, turn("e"), turn("f", {DigestEntry::agent("y")})};

  DigestHub hub;
  std::mutex history_mutex;
  std::map<std::string, std::map<std::uint64_t, Digest>> history;  // what publish said the hub held at each version
  std::atomic<bool> history_consistent{true};
  std::atomic<int> publishers_running{kPublishers};

  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      std::mt19937 random(static_cast<unsigned>(1000 + p));
      for (int i = 0; i < kPublishes; ++i) {
        const std::string& id = ids[random() % ids.size()];
        std::vector<Turn> turns;
        const std::size_t length = random() % 5;
        for (std::size_t t = 0; t < length; ++t) turns.push_back(pool[random() % 3 == 0 ? random() % pool.size() : t]);
        std::pair<Digest, std::uint64_t> held;
        if (random() % 2 == 0) {
          held = hub.publish(id, digest_of(std::move(turns)));
        } else {
          const unsigned yields = random() % 50;
          const auto built = hub.build_and_publish(id, {}, [&](const std::string&, const DigestOverride&) {
            for (unsigned y = yields; y > 0; --y) std::this_thread::yield();
            return std::optional<Digest>(digest_of(std::move(turns)));
          });
          if (!built) {
            history_consistent = false;
            continue;
          }
          held = *built;
        }
        std::lock_guard lock(history_mutex);
        const auto [at, inserted] = history[id].try_emplace(held.second, held.first);
        if (!inserted && at->second != held.first) history_consistent = false;
      }
      --publishers_running;
    });
  }

  struct Seen {
    std::string id;
    std::uint64_t base_version = 0;
    std::vector<std::pair<std::uint64_t, Digest>> states;  // the base first, then one per update
    std::string fault;
  };
  std::vector<Seen> seen(kSubscribers);
  std::vector<std::thread> subscribers;
  for (int s = 0; s < kSubscribers; ++s) {
    subscribers.emplace_back([&, s] {
      std::mt19937 random(static_cast<unsigned>(2000 + s));
      Seen& mine = seen[static_cast<std::size_t>(s)];
      mine.id = ids[static_cast<std::size_t>(s) % ids.size()];
      for (unsigned y = random() % 2000; y > 0; --y) std::this_thread::yield();
      auto subscription = hub.subscribe(mine.id);
      mine.base_version = subscription.version;
      Digest current = subscription.digest;
      std::uint64_t version = subscription.version;
      mine.states.emplace_back(version, current);
      for (;;) {
        const bool publishing = publishers_running.load() > 0;
        auto update = subscription.updates.recv_timeout(std::chrono::milliseconds(5));
        if (!update) {
          if (!publishing) break;  // every send happened before the last publisher finished
          continue;
        }
        if (update->version != version + 1 && mine.fault.empty()) {
          mine.fault = "version " + std::to_string(update->version) + " after " + std::to_string(version);
        }
        if (update->from > current.turns.size() && mine.fault.empty()) mine.fault = "from beyond the digest";
        current.turns.resize(std::min<std::size_t>(update->from, current.turns.size()));
        for (Turn& t : update->turns) current.turns.push_back(std::move(t));
        version = update->version;
        mine.states.emplace_back(version, current);
      }
    });
  }
  for (auto& t : publishers) t.join();
  for (auto& t : subscribers) t.join();

  EXPECT_TRUE(history_consistent);
  for (const Seen& mine : seen) {
    EXPECT_EQ(mine.fault, "") << mine.id;
    for (const auto& [version, digest] : mine.states) {
      const auto& versions = history[mine.id];
      const auto found = versions.find(version);
      const Digest expected = found == versions.end() ? Digest{} : found->second;
      ASSERT_TRUE(version == 0 || found != versions.end()) << mine.id << " version " << version;
      EXPECT_EQ(digest, expected) << mine.id << " version " << version;
    }
    const auto final_state = hub.subscribe(mine.id);
    EXPECT_EQ(mine.states.back().first, final_state.version) << mine.id;
    EXPECT_EQ(mine.states.back().second, final_state.digest) << mine.id;
  }
  // Every version of an id was published exactly once, so none is missing.
  for (const auto& [id, versions] : history) {
    if (versions.empty()) continue;
    EXPECT_EQ(versions.rbegin()->first, versions.size() - (versions.contains(0) ? 1 : 0)) << id;
  }
}

}  // namespace
