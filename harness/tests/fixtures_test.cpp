/*
 * Tests for the harness helpers: the mock adapter's manifest text and its install under a
 * temporary KIV_HOME, endpoint names drawn from a process-wide counter, the timing of retry_for
 * and recv_within, and how on_digest_update treats each digest version and turn list. Two tests
 * touch state shared by the whole process, the KIV_HOME variable and ENDPOINT_COUNTER, so each
 * sets that state itself before it relies on it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "kiv/harness/digest.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/sys/env.hpp"
#include "kiv/sys/temp_dir.hpp"

namespace {

using namespace kiv;
using namespace kiv::harness;
using namespace std::chrono_literals;

TEST(MockAdapter, ManifestTextIsTheTemplateAndParsesWithTheExtractorAndPath) {
  // The space in the path must survive the round trip: the text puts the source in single quotes,
  // and the parsed manifest must give the path back whole.
  const std::filesystem::path transcript = "/tmp/with space/cc-session.jsonl";
  const std::string text = mock_manifest_text("mock-cc-cc", kMockExtractor, transcript);
  EXPECT_EQ(text,
            "[adapter]\nname = \"mock-cc-cc\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n\n"
            "[digest]\nextractor = 'grep -a \".\"'\nsource = '/tmp/with space/cc-session.jsonl'\n");
  const auto manifest = runtime::parse_manifest(text);
  ASSERT_TRUE(manifest) << records::debug_text(manifest.error());
  ASSERT_TRUE(manifest->digest.has_value());
  EXPECT_EQ(manifest->digest->extractor, "grep -a \".\"");
  EXPECT_EQ(manifest->digest->source, std::optional<std::string>(transcript.string()));
  EXPECT_EQ(mock_adapter_name("cc2"), "mock-cc-cc2");
}

TEST(MockAdapter, InstallWritesTheSessionsInfoAndRegistersTheAdapter) {
  auto home = sys::TempDir::create();
  ASSERT_TRUE(home);
  // The store looks under KIV_HOME, so it must point at the temporary home before the install
  // writes anything.
  sys::set_env_var("KIV_HOME", home->path().string());
  install_mock_adapter("cc", home->path() / "cc-session.jsonl");
  const auto info = store::read_info(*store::session_dir("cc", std::nullopt));
  ASSERT_TRUE(info.has_value());
  // The session id expected here is the stem of the transcript file, "cc-session" from
  // "cc-session.jsonl".
  EXPECT_EQ(info->session_id, "cc-session");
  EXPECT_EQ(info->adapter, std::optional<std::string>("mock-cc-cc"));
  EXPECT_EQ(info->id, "cc");
  EXPECT_EQ(info->state, "live_agent");
  EXPECT_TRUE(std::filesystem::exists(home->path() / "srcs" / "mock-cc-cc-src" / "manifest.toml"));
  EXPECT_TRUE(std::filesystem::exists(home->path() / "adapters" / "mock-cc-cc" / "record.toml"));
  // The registry keeps its own copy: the adapter has no [update] section.
  EXPECT_TRUE(std::filesystem::exists(home->path() / "adapters" / "mock-cc-cc" / "manifest.toml"));
  // Cleared so that later tests in this process do not find this home.
  sys::remove_env_var("KIV_HOME");
}

TEST(Endpoint, NamesFromTheCounterDifferOnlyInTheLastNumber) {
  // Reset first, so the first name ends in -0 whatever earlier tests drew; each call then moves
  // the counter on by one.
  ENDPOINT_COUNTER.store(0);
  const std::string pid = std::to_string(sys::process_id());
  EXPECT_EQ(endpoint_name("digest"), "kiv-daemon-digest-digest-" + pid + "-0.sock");
  EXPECT_EQ(endpoint_name("digest"), "kiv-daemon-digest-digest-" + pid + "-1.sock");
}

TEST(RetryFor, ReturnsTheFirstSuccessOrTheLastFailure) {
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  // Calls one and two fail with their own count, and the third returns 7, so retry_for must keep
  // going past two failures.
  const auto success = retry_for(3s, [&]() -> std::expected<int, int> {
    if (++calls < 3) return std::unexpected(calls);
    return 7;
  });
  ASSERT_TRUE(success);
  EXPECT_EQ(*success, 7);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);  // two pauses of 20 ms

  // A call that ends past the limit is the last, so a machine busy enough may
  // leave room for one call only, where the first failure is the last too: the
  // case is tried again until it made more than one.
  for (int attempt = 0; attempt < 20; ++attempt) {
    calls = 0;
    // Every call fails with its own count, so the error returned shows which call was the last.
    const auto failure = retry_for(100ms, [&]() -> std::expected<int, int> { return std::unexpected(++calls); });
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error(), calls);  // the last failure, not the first
    if (calls > 1) break;
  }
  EXPECT_GT(calls, 1);
}

TEST(RecvWithin, TakesAQueuedValueAtOnceAndGivesUpAfterTheLimit) {
  auto [sender, receiver] = sys::channel<std::uint64_t>();
  sender.send(3);
  EXPECT_EQ(recv_within(receiver, 5s), std::optional<std::uint64_t>(3));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(recv_within(receiver, 50ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  { auto gone = std::move(sender); }
  // A closed channel with nothing queued gives nullopt as well.
  EXPECT_EQ(recv_within(receiver, 30ms), std::nullopt);
}

TEST(OnDigestUpdate, ReportsReadinessAndTheAwaitedDelta) {
  struct Case {
    std::uint64_t version;
    std::vector<term::Turn> turns;
    bool goes_on;
    bool ready;
    std::optional<std::uint64_t> delta;
  };
  const term::Turn first{"first", {}};
  const term::Turn second{"second", {}};
  const term::Turn no_input{std::nullopt, {}};
  // Versions 1 and 0 report readiness and go on. At version 2, only the turns "first" then
  // "second" send the delta 2 and end the subscription. Reversed turns, no turns, or a turn
  // without input go on and send nothing.
  for (const Case& c : {
           Case{1, {first}, true, true, std::nullopt},
           Case{0, {}, true, true, std::nullopt},
           Case{2, {first}, true, false, std::nullopt},
           Case{2, {second, first}, true, false, std::nullopt},
           Case{2, {}, true, false, std::nullopt},
           Case{2, {first, no_input}, true, false, std::nullopt},
           Case{2, {first, second}, false, false, 2},
       }) {
    auto [ready_sender, ready] = sys::channel<Ready>();
    auto [delta_sender, deltas] = sys::channel<std::uint64_t>();
    const SubscriberContext context{std::move(ready_sender), std::move(delta_sender), "unused", 1};
    EXPECT_EQ(on_digest_update(context, daemon::DigestUpdate{c.version, 0, c.turns}), c.goes_on) << c.version;
    EXPECT_EQ(ready.try_recv().has_value(), c.ready) << c.version;
    EXPECT_EQ(deltas.try_recv(), c.delta) << c.version;
  }
}

}  // namespace
