/*
 * Sets up and runs the end-to-end digest scenario. It points KIV_HOME at a fresh temporary folder
 * and installs a grep-based mock adapter for each session. It hosts a DigestHub on a detached
 * thread and pulls snapshots from its endpoint. A detached subscriber then watches the second
 * session and reports through channels twice: once when it holds its base, and once when a delta
 * arrives after the transcript grows and a re-projection is requested. Every failed step ends in
 * fatal_stop.
 */
#include "kiv/harness/digest.hpp"

#include <fmt/format.h>

#include "kiv/runtime/registry.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/sys/env.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"

namespace kiv::harness {

// Relaxed ordering is enough, because only the distinctness of each number matters.
std::atomic<std::uint32_t> ENDPOINT_COUNTER{0};

std::string mock_adapter_name(std::string_view session) { return fmt::format("mock-cc-{}", session); }

std::string mock_manifest_text(std::string_view adapter_name, std::string_view extractor,
                               const std::filesystem::path& transcript) {
  // The extractor and the path go in literal strings, so quotes and backslashes stay as they are.
  return fmt::format(
      "[adapter]\nname = \"{}\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n\n"
      "[digest]\nextractor = '{}'\nsource = '{}'\n",
      adapter_name, extractor, transcript.string());
}

// The order matters: the source folder and its manifest are written before register_adapter reads
// them. The session's info.json is written last, with info.adapter naming the adapter just
// registered.
void install_mock_adapter(std::string_view session, const std::filesystem::path& transcript) {
  const std::string adapter = mock_adapter_name(session);
  const std::string manifest = mock_manifest_text(adapter, kMockExtractor, transcript);
  const std::filesystem::path source = unwrap(store::home_dir()) / "srcs" / fmt::format("{}-src", adapter);
  unwrap(sys::create_dir_all(source));
  unwrap(sys::write_file(source / "manifest.toml", manifest));
  unwrap(runtime::register_adapter(unwrap(store::adapters_dir()), source, 1000));
  const std::filesystem::path folder = unwrap(store::session_dir(std::string(session), std::nullopt));
  unwrap(sys::create_dir_all(folder));
  store::InfoJson info = store::InfoJson::make_new(std::string(session), "0", sys::process_id(), "cc-session", "live_agent");
  info.adapter = adapter;
  unwrap(store::write_info(folder, info));
}

std::string endpoint_name(std::string_view tag) {
  // fetch_add returns the value before the increment, so the first endpoint gets 0. With the
  // process id in the name, endpoints of separate test processes differ too.
  const std::uint32_t n = ENDPOINT_COUNTER.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("kiv-daemon-digest-{}-{}-{}.sock", tag, sys::process_id(), n);
}

// Nothing joins this thread; it ends only when serve returns.
void daemon_thread(const std::string& endpoint, std::shared_ptr<daemon::DigestHub> hub) {
  (void)daemon::serve(endpoint, std::move(hub));
}

// The lambda's copy of the shared_ptr keeps the hub alive for as long as the thread runs. The
// endpoint is returned before the listener may exist, which is why the first pull at the call site
// is retried.
std::string start_daemon() {
  std::string endpoint = endpoint_name("digest");
  auto hub = std::make_shared<daemon::DigestHub>();
  if (auto error = sys::spawn_detached([endpoint, hub] { daemon_thread(endpoint, hub); })) {
    sys::fatal_stop("failed to spawn thread: " + error->debug());
  }
  return endpoint;
}

std::optional<std::string> last_turn_input(const term::Turn& turn) { return turn.input; }

// Updates at or below base_version are catch-up, and each one signals ready. A newer update ends
// the subscription only when its last turn's input is "second", and then its turn count is sent.
// Any other newer update keeps receiving.
bool on_digest_update(const SubscriberContext& context, const daemon::DigestUpdate& update) {
  if (update.version <= context.base_version) {
    context.ready.send(Ready{});
    return true;
  }
  if (!update.turns.empty() && last_turn_input(update.turns.back()) == std::optional<std::string>("second")) {
    context.deltas.send(update.turns.size());
    return false;
  }
  return true;
}

// context is a parameter of this function, so the by-reference capture stays valid for as long as
// subscribe_digest runs.
void subscriber_thread(SubscriberContext context) {
  (void)daemon::subscribe_digest(context.endpoint, "cc2", context.base_version,
                                 [&context](const daemon::DigestUpdate& update) { return on_digest_update(context, update); });
}

namespace {

using namespace std::chrono_literals;

// One input line, one agent line and one tool line; the scenario expects them to project to a
// single turn.
constexpr std::string_view kFirstTranscript =
    "{\"role\":\"input\",\"text\":\"add a file\"}\n{\"role\":\"agent\",\"text\":\"on it\"}\n"
    "{\"role\":\"tool\",\"tool\":{\"name\":\"Write\",\"arg\":\"src/a.rs\"}}\n";
constexpr std::string_view kSecondTranscript = "{\"role\":\"input\",\"text\":\"first\"}\n";
// The grown transcript adds a second input line after the first, which is the change the
// subscriber waits for.
constexpr std::string_view kSecondTranscriptGrown =
    "{\"role\":\"input\",\"text\":\"first\"}\n{\"role\":\"input\",\"text\":\"second\"}\n";

}  // namespace

void harness_hosted_digest_projects_and_pushes_deltas() {
  const sys::TempDir temp = expect_ok(sys::TempDir::create(), "tempdir");
  // Set before any thread of the system starts; the runner's own thread waits meanwhile.
  sys::set_env_var("KIV_HOME", temp.path().string());

  const std::filesystem::path first_path = temp.path() / "cc-session.jsonl";
  unwrap(sys::write_file(first_path, kFirstTranscript));
  install_mock_adapter("cc", first_path);

  const std::string endpoint = start_daemon();
  // The hub thread may not be listening yet, so the first pull is retried for up to 3 s. An error
  // after that is a fatal stop, and an empty value means nothing was projected.
  const auto first = expect_ok(retry_for(3s, [&] { return daemon::snapshot_digest(endpoint, "cc"); }), "pull ok");
  if (!first) sys::fatal_stop("a digest projects for the harness-hosted endpoint");
  const auto& [digest, version] = *first;
  if (version < 1) sys::fatal_stop("the projection has a version");
  check_eq(digest.turns.size(), std::size_t{1}, "one user turn: " + records::debug_text(digest));
  check_eq(digest.turns[0].input, std::optional<std::string>("add a file"), kFailedCheck);
  // The glance render must show the user's turn and the Write tool use folded into a single
  // "used:" entry.
  const std::string glance = daemon::render_glance(digest);
  if (!glance.contains("\u00bb add a file") || !glance.contains("used: Write(src/a.rs)")) {
    sys::fatal_stop("glanceable render carries the turn + collapsed sprint: " + glance);
  }

  const std::filesystem::path second_path = temp.path() / "cc2-session.jsonl";
  unwrap(sys::write_file(second_path, kSecondTranscript));
  install_mock_adapter("cc2", second_path);
  const auto second = unwrap(retry_for(3s, [&] { return daemon::snapshot_digest(endpoint, "cc2"); }));
  if (!second) sys::fatal_stop("check failed: no value");
  // The second snapshot's version becomes the subscriber's base. Any update at or below it counts
  // as catch-up rather than a delta.
  const std::uint64_t base_version = second->second;

  auto [ready_sender, ready] = sys::channel<Ready>();
  auto [delta_sender, deltas] = sys::channel<std::uint64_t>();
  SubscriberContext context{std::move(ready_sender), std::move(delta_sender), endpoint, base_version};
  if (auto error = sys::spawn_detached([context = std::move(context)]() mutable { subscriber_thread(std::move(context)); })) {
    sys::fatal_stop("failed to spawn thread: " + error->debug());
  }
  // The transcript is grown only after the subscriber confirms its base, so the delta is not
  // pushed before the subscription is registered.
  if (!ready.recv_timeout(3s)) sys::fatal_stop("subscriber registered (base delivered): Timeout");

  unwrap(sys::write_file(second_path, kSecondTranscriptGrown));
  // The daemon is asked outright to re-project cc2 after the rewrite; the subscriber then has 5 s
  // to report the delta.
  expect_ok(daemon::reproject_digest(endpoint, "cc2"), "nudge a re-projection");
  if (!recv_within(deltas, 5s)) sys::fatal_stop("the subscriber received the push-driven delta");
}

}  // namespace kiv::harness
