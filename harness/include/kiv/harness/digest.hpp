// The scenario program: its one end-to-end scenario, the fixtures it prepares its
// world with, and the test runner's entry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kiv/daemon/digest.hpp"
#include "kiv/daemon/digesthub.hpp"
#include "kiv/records/debug.hpp"
#include "kiv/sys/channel.hpp"
#include "kiv/sys/fatal.hpp"
#include "kiv/term/digest.hpp"

namespace kiv::harness {

// The scenario's one name, under which the test runner lists and reports it.
inline constexpr std::string_view kScenarioSuite = "harness";
inline constexpr std::string_view kScenarioName = "harness_hosted_digest_projects_and_pushes_deltas";

// The mock extractor: copies every non-empty line of its standard input. `-a` keeps
// grep from taking any byte as a sign of binary input.
inline constexpr std::string_view kMockExtractor = "grep -a \".\"";

// ----- checks -------------------------------------------------------------------------

// The message of a failed check that names nothing else.
inline constexpr std::string_view kFailedCheck = "check failed";

template <class T, class E>
T expect_ok(std::expected<T, E> result, std::string_view message) {
  if (!result) sys::fatal_stop(std::string(message) + ": " + records::debug_text(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T, class E>
T unwrap(std::expected<T, E> result) {
  return expect_ok(std::move(result), kFailedCheck);
}

template <class Left, class Right>
void check_eq(const Left& left, const Right& right, std::string_view message) {
  if (left == right) return;
  sys::fatal_stop(std::string(message) + " (left: " + records::debug_text(left) + ", right: " + records::debug_text(right) +
                  ")");
}

// ----- fixtures -----------------------------------------------------------------------

// The mock adapter's name for a session: "mock-cc-{}".
std::string mock_adapter_name(std::string_view session);

// The mock adapter's manifest.toml.
std::string mock_manifest_text(std::string_view adapter_name, std::string_view extractor,
                               const std::filesystem::path& transcript);

// Writes and registers the session's mock adapter and writes the session's info.json;
// every failure is a fatal stop.
void install_mock_adapter(std::string_view session, const std::filesystem::path& transcript);

// Numbers the endpoints of this process, from 0.
extern std::atomic<std::uint32_t> ENDPOINT_COUNTER;

// "kiv-daemon-digest-{tag}-{pid}-{n}.sock".
std::string endpoint_name(std::string_view tag);

// Hosts a fresh hub on a fresh endpoint on a thread of its own and returns the
// endpoint at once, before the listener need exist.
std::string start_daemon();

// The hub thread's body: serves until an accept fails; the error is dropped.
void daemon_thread(const std::string& endpoint, std::shared_ptr<daemon::DigestHub> hub);

// Calls `operation` until it succeeds or `timeout` has passed, 20 ms apart; returns
// the first success or the last failure.
template <class Operation>
auto retry_for(std::chrono::steady_clock::duration timeout, Operation&& operation) -> decltype(operation()) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto result = operation();
    if (result) return result;
    if (std::chrono::steady_clock::now() - start >= timeout) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The next value of the queue, waiting up to `timeout` in 15 ms steps.
template <class T>
std::optional<T> recv_within(sys::Receiver<T>& receiver, std::chrono::steady_clock::duration timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (auto value = receiver.try_recv()) return value;
    if (std::chrono::steady_clock::now() - start >= timeout) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

struct Ready {};

// What the subscriber thread owns and reports through.
struct SubscriberContext {
  sys::Sender<Ready> ready;            // one value per update at or below the base version
  sys::Sender<std::uint64_t> deltas;   // the turn count of the awaited delta, once
  std::string endpoint;
  std::uint64_t base_version = 0;
};

// The subscriber thread's body: subscribes to "cc2" from the base version.
void subscriber_thread(SubscriberContext context);

// True to go on receiving.
bool on_digest_update(const SubscriberContext& context, const daemon::DigestUpdate& update);

std::optional<std::string> last_turn_input(const term::Turn& turn);

// ----- the scenario and the entry -----------------------------------------------------

// Every failed check is a fatal stop of the calling thread.
void harness_hosted_digest_projects_and_pushes_deltas();

// Registers the scenario with the test runner, runs it and gives the exit status:
// 0 when it passed or was filtered out, 101 otherwise.
int harness_main(int argc, char** argv);

}  // namespace kiv::harness
