#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace daemon_test;
using kiv::daemon::common_prefix_len;
using kiv::daemon::DigestHub;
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

TEST(DigestHub, ABuildOlderThanTheStoredResultIsNotStored) {
  DigestHub hub;
  auto subscription = hub.subscribe("cc");
  const auto older = hub.take_ticket();
  const auto newer = hub.take_ticket();
  EXPECT_LT(older, newer);
  EXPECT_EQ(hub.publish("cc", digest_of({A, B}), newer), std::pair(digest_of({A, B}), std::uint64_t{1}));
  EXPECT_EQ(hub.publish("cc", digest_of({A}), older), std::pair(digest_of({A, B}), std::uint64_t{1}));
  EXPECT_EQ(drain(subscription.updates).size(), 1u);
}

TEST(DigestHub, AnUnchangedPublishStillRecordsItsTicket) {
  DigestHub hub;
  const auto first = hub.take_ticket();
  const auto middle = hub.take_ticket();  // a build that read an older state and finishes last
  const auto last = hub.take_ticket();
  hub.publish("cc", digest_of({A}), first);
  EXPECT_EQ(hub.publish("cc", digest_of({A}), last).second, 1u);
  EXPECT_EQ(hub.publish("cc", digest_of({B}), middle), std::pair(digest_of({A}), std::uint64_t{1}));
}

// Several threads publish (some with tickets taken well before) while subscribers
// join at random moments and apply every delta: each must hold the hub's digest at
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
          const auto ticket = hub.take_ticket();
          for (unsigned y = random() % 50; y > 0; --y) std::this_thread::yield();
          held = hub.publish(id, digest_of(std::move(turns)), ticket);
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
