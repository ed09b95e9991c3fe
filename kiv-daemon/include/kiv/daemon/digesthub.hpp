// The digest hub (latest digest, version and subscribers per id), its server on a
// local socket, the client calls, and the glance rendering of a digest as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/daemon/digest.hpp"
#include "kiv/daemon/frame.hpp"
#include "kiv/records/instantiate.hpp"
#include "kiv/records/json.hpp"
#include "kiv/sys/byte_stream.hpp"
#include "kiv/sys/channel.hpp"
#include "kiv/sys/local_socket.hpp"
#include "kiv/sys/poison_mutex.hpp"
#include "kiv/term/digest.hpp"

namespace kiv::daemon {

// ----- messages ---------------------------------------------------------------------

// The payload of "digest_snapshot", "digest_reproject" and "digest_subscribe".
struct DigestReq {
  std::string id;
  std::uint64_t from_version = 0;
  DigestOverride over;
  bool operator==(const DigestReq&) const = default;
};

// The payload of "digest_result"; no digest means the id never had one with content.
struct DigestResult {
  std::optional<term::Digest> digest;
  std::uint64_t version = 0;
  bool operator==(const DigestResult&) const = default;
};

// ----- hub --------------------------------------------------------------------------

struct HubEntry {
  term::Digest digest;
  std::vector<sys::Sender<DigestUpdate>> subscribers;  // in the order of subscription
  std::uint64_t version = 0;                           // raised by one with every change
};

// Builds the digest of one id for a request; none when the id is refused (or its
// home folder cannot be resolved, or the system ran short while building): nothing
// is published then, and the request gets no reply. It runs on connection threads,
// for different ids at once, for one id one build at a time.
using DigestBuilder = std::function<std::optional<term::Digest>(const std::string& id, const DigestOverride& over)>;

// Leading turns that are equal in both lists.
std::size_t common_prefix_len(std::span<const term::Turn> old_turns, std::span<const term::Turn> new_turns);

class DigestHub {
 public:
  using Published = std::pair<term::Digest, std::uint64_t>;

  struct Subscription {
    term::Digest digest;
    std::uint64_t version = 0;
    sys::Receiver<DigestUpdate> updates;  // exactly the changes after `version`, in order
  };

  DigestHub() = default;
  DigestHub(const DigestHub&) = delete;
  DigestHub& operator=(const DigestHub&) = delete;

  // Stores the digest when it changed and pushes the changed tail to the id's
  // subscribers. Returns the digest and version the hub holds for the id afterwards.
  // When the system runs short (bad_alloc) the hub is left as it was; a subscriber
  // that cannot be sent the change is dropped, so its updates end rather than skip it.
  Published publish(const std::string& id, term::Digest digest);

  // Builds the id's digest with `build` and publishes it, answering with what
  // publish returned; none when the build refused the id. The builds of one id run
  // one at a time, each reading what the one before it left, so what is published
  // for an id only moves forward. A request that finds a build of its id running
  // waits for the next one, which starts when the running one ends and is shared by
  // every request with the same overrides that arrived meanwhile: each request is
  // answered by a build that started after it arrived. Requests with other
  // overrides queue up behind it, one build for each. A build that throws releases
  // its requests unanswered (none) and then passes the exception on; running short
  // while handing out the result fails only the request that meets it. No lock is
  // held while building.
  std::optional<Published> build_and_publish(const std::string& id, const DigestOverride& over,
                                             const DigestBuilder& build);

  Subscription subscribe(const std::string& id);

  // How many subscribers the id lists, gone ones included until a change prunes them.
  std::size_t subscriber_count(const std::string& id);

  // How many requests of the id are in build_and_publish: sharing the running build
  // or waiting for a later one.
  std::size_t requests_in_line(const std::string& id);

 private:
  struct Build;
  // The builds of one id: the one running, then those waiting in order of arrival.
  struct BuildLine {
    std::shared_ptr<Build> running;
    std::deque<std::shared_ptr<Build>> waiting;
  };

  std::shared_ptr<Build> join_line(const std::string& id, const DigestOverride& over, bool& runs_it);
  // Allocates nothing, so a build's end is always told and its line always moves on.
  void end_build(const std::string& id, const std::shared_ptr<Build>& build,
                 std::optional<Published>&& result) noexcept;

  sys::PoisonMutex<std::unordered_map<std::string, HubEntry>> entries_;
  // Apart from the entries' lock, and never held together with it: it orders builds
  // only, so a build's end can always be told, even by a thread that met a poisoned
  // entries' lock.
  std::mutex builds_mutex_;
  std::unordered_map<std::string, BuildLine> builds_;
};

// ----- server -----------------------------------------------------------------------

// Accepts connections for good, one detached thread each. Peers of another user are
// dropped without a word. Returns only with the error of listening or of an accept
// that cannot be retried.
sys::IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub, DigestBuilder build);

// The same, building every digest from the session's files under the home folder
// (project_session); a refused id, or a build during which the system ran short,
// ends its connection without a reply and publishes nothing.
sys::IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub);

// The body of one connection's thread: serves it, then lets the stream and the hub go.
// A program that accepts connections of its own and serves each with this, or with
// handle_connection, gets the thread that hands free memory back with its first
// answer, as `serve` does before it listens (serving_allocator.hpp).
void connection_thread(sys::LocalStream stream, std::shared_ptr<DigestHub> hub, DigestBuilder build);

// Serves one connection until it ends. Nothing is ever sent about a failure.
sys::IoResult<void> handle_connection(sys::ByteStream& stream, DigestHub& hub, const DigestBuilder& build);

// ----- client calls -----------------------------------------------------------------

// A stream to the hub on which the hello has been sent.
sys::IoResult<sys::LocalStream> connect(std::string_view endpoint);

// The id's digest and version; none when the hub has no digest with content for it.
sys::IoResult<std::optional<std::pair<term::Digest, std::uint64_t>>> snapshot_digest(std::string_view endpoint,
                                                                                     const std::string& id);

// Asks the hub to build the id's digest again; success once the request is written.
sys::IoResult<void> reproject_digest(std::string_view endpoint, const std::string& id);

// Hands every pushed delta of the id to `on_update` until it returns false or the
// connection ends (both success); a delta that does not decode is an error.
sys::IoResult<void> subscribe_digest(std::string_view endpoint, const std::string& id, std::uint64_t from_version,
                                     const std::function<bool(const DigestUpdate&)>& on_update);

// ----- glance rendering -------------------------------------------------------------

std::string render_glance(const term::Digest& digest);
std::string render_turns(std::span<const term::Turn> turns);
std::string render_tool_use(const term::ToolUse& use);
// White-space runs (Unicode White_Space) become one space; none at either end.
std::string normalize_whitespace(std::string_view text);

}  // namespace kiv::daemon

namespace kiv::records {

template <>
struct RecordSchema<daemon::DigestReq> {
  static constexpr std::string_view name = "DigestReq";
  static constexpr auto fields = std::make_tuple(required("id", &daemon::DigestReq::id),
                                                 defaulted("from_version", &daemon::DigestReq::from_version),
                                                 defaulted("over", &daemon::DigestReq::over));
};

template <>
struct RecordSchema<daemon::DigestResult> {
  static constexpr std::string_view name = "DigestResult";
  static constexpr auto fields =
      std::make_tuple(optional("digest", &daemon::DigestResult::digest),
                      defaulted("version", &daemon::DigestResult::version));
};

// Compiled once, in this component's records_instances.cpp.
KIV_EXTERN_JSON_RECORD(daemon::DigestReq);
KIV_EXTERN_JSON_RECORD(daemon::DigestResult);

}  // namespace kiv::records
