#include <cerrno>
#include <chrono>
#include <thread>

#include "kiv/daemon/codec.hpp"
#include "kiv/daemon/digesthub.hpp"
#include "kiv/daemon/serving_allocator.hpp"
#include "kiv/daemon/session_digest.hpp"
#include "kiv/daemon/transport.hpp"
#include "kiv/sys/fatal.hpp"

namespace kiv::daemon {
namespace {

// Pause before accepting again when the system ran out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

enum class AcceptRetry { Now, AfterPause, No };

AcceptRetry accept_retry(const sys::IoError& error) {
  if (sys::is_resource_exhaustion(error)) return AcceptRetry::AfterPause;
  if (!error.os_code) return AcceptRetry::No;
  switch (*error.os_code) {
    case EINTR:
    case ECONNABORTED: return AcceptRetry::Now;
    default: return AcceptRetry::No;
  }
}

sys::IoError refused_id() { return sys::IoError::custom(sys::IoErrorKind::InvalidInput, "digest id refused"); }

sys::IoResult<DigestReq> decode_request(const Envelope& envelope) {
  auto request = records::read_json_value<DigestReq>(envelope.payload);
  if (!request) return sys::io_fail(frame_invalid_data(request.error()));
  return std::move(*request);
}

// Encodes the answer and lets its values go before any of it is written: from then
// on it takes nothing more, and only its frame is held while it is written.
sys::IoResult<void> write_answer(sys::ByteStream& stream, Envelope&& answer, AnswerInFlight& answering) {
  auto frame = encode_frame(answer);
  answer = Envelope{};
  if (!frame) return sys::io_fail(std::move(frame.error()));
  answering.writing();
  return write_encoded_frame(stream, *frame);
}

sys::IoResult<void> answer_snapshot(sys::ByteStream& stream, DigestHub& hub, const DigestBuilder& build,
                                    const DigestReq& request, AnswerInFlight& answering) {
  Envelope answer;
  {
    auto published = hub.build_and_publish(request.id, request.over, build);
    if (!published) return sys::io_fail(refused_id());
    auto& [digest, version] = *published;
    DigestResult result;
    // Only an id that never had content has no digest to show.
    if (version != 0 || !digest.turns.empty()) result.digest = std::move(digest);
    result.version = version;
    answer = Envelope::make("digest_result", records::to_json_value(result));
  }
  return write_answer(stream, std::move(answer), answering);
}

// Subscribes and sends the base: the whole digest, of which only the frame is held
// while it is written, and nothing once the caller waits for changes.
sys::IoResult<sys::Receiver<DigestUpdate>> subscribe_with_base(sys::ByteStream& stream, DigestHub& hub,
                                                               const std::string& id, AnswerInFlight& answering) {
  DigestHub::Subscription subscription = hub.subscribe(id);
  // The base goes out whatever `from_version` says: a client whose version came from
  // an earlier hub can still apply a base, and then every later change.
  Envelope base = delta_envelope(DigestUpdate{subscription.version, 0, std::move(subscription.digest.turns)});
  if (auto ok = write_answer(stream, std::move(base), answering); !ok) return sys::io_fail(std::move(ok.error()));
  return std::move(subscription.updates);
}

// Builds the digest, subscribes and sends the base: one answer in flight.
sys::IoResult<sys::Receiver<DigestUpdate>> answer_subscription(sys::ByteStream& stream, DigestHub& hub,
                                                               const DigestBuilder& build, const DigestReq& request) {
  AnswerInFlight answering;
  if (!hub.build_and_publish(request.id, request.over, build)) return sys::io_fail(refused_id());
  return subscribe_with_base(stream, hub, request.id, answering);
}

// Never returns to reading requests: the stream only carries deltas from here on.
// A subscriber that has left is noticed only by the next write, which may never
// come, so what waits for it holds nothing that grows with the digest.
sys::IoResult<void> serve_subscription(sys::ByteStream& stream, DigestHub& hub, const DigestBuilder& build,
                                       const DigestReq& request) {
  auto updates = answer_subscription(stream, hub, build, request);
  if (!updates) return sys::io_fail(std::move(updates.error()));
  for (;;) {
    std::optional<DigestUpdate> update = updates->recv();
    if (!update) return {};
    AnswerInFlight answering;
    Envelope delta = delta_envelope(*update);
    update.reset();
    if (auto ok = write_answer(stream, std::move(delta), answering); !ok) return ok;
  }
}

}  // namespace

sys::IoResult<void> handle_connection(sys::ByteStream& stream, DigestHub& hub, const DigestBuilder& build) {
  if (auto hello = read_hello(stream, Role::Brain); !hello) return sys::io_fail(std::move(hello.error()));
  std::optional<DigestReq> subscription;
  for (;;) {
    auto envelope = read_frame(stream);
    if (!envelope) return sys::io_fail(std::move(envelope.error()));
    // From the request on until its answer has been written.
    AnswerInFlight answering;
    const std::string& kind = envelope->kind;
    if (kind == "digest_snapshot") {
      auto request = decode_request(*envelope);
      if (!request) return sys::io_fail(std::move(request.error()));
      if (auto ok = answer_snapshot(stream, hub, build, *request, answering); !ok) return ok;
    } else if (kind == "digest_reproject") {
      auto request = decode_request(*envelope);
      if (!request) return sys::io_fail(std::move(request.error()));
      if (!hub.build_and_publish(request->id, request->over, build)) return sys::io_fail(refused_id());
    } else if (kind == "digest_subscribe") {
      auto request = decode_request(*envelope);
      if (!request) return sys::io_fail(std::move(request.error()));
      subscription = std::move(*request);
      break;
    }
    // Any other kind is ignored, its payload unread.
  }
  // Out of the loop, so that the request's frame is let go before the long wait.
  return serve_subscription(stream, hub, build, *subscription);
}

void connection_thread(sys::LocalStream stream, std::shared_ptr<DigestHub> hub, DigestBuilder build) {
  (void)handle_connection(stream, *hub, build);
}

sys::IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub, DigestBuilder build) {
  // Before the first connection's thread, so that it is there when a client first
  // sees the socket; without it the process only keeps more resident than it needs.
  (void)start_returning_free_memory();
  auto listener = listen(endpoint);
  if (!listener) return std::move(listener.error());
  for (;;) {
    auto accepted = listener->accept();
    if (!accepted) {
      switch (accept_retry(accepted.error())) {
        case AcceptRetry::Now: continue;
        case AcceptRetry::AfterPause: std::this_thread::sleep_for(kAcceptPause); continue;
        case AcceptRetry::No: return std::move(accepted.error());
      }
    }
    // Abstract sockets have no permissions: only this user's own programs are served.
    if (!accepted->peer_is_own_user()) continue;
    // Shared so that the copyable thread body can own the stream; a thread that
    // cannot start releases it, which drops just this connection.
    auto stream = std::make_shared<sys::LocalStream>(std::move(*accepted));
    (void)sys::spawn_detached(
        [stream, hub, build] { connection_thread(std::move(*stream), hub, build); });
  }
}

sys::IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub) {
  return serve(endpoint, std::move(hub), [](const std::string& id, const DigestOverride& over) {
    auto digest = project_session(id, over);
    return digest ? std::optional<term::Digest>(std::move(*digest)) : std::nullopt;
  });
}

}  // namespace kiv::daemon
