/*
 * The client side of the digest hub. Every call connects afresh, sends a Brain hello, then writes
 * one request frame with no overrides. A snapshot reads exactly one reply, and a reproject sends
 * its request and closes at once. A subscription reads "digest_delta" frames until the stream ends
 * or the callback declines more.
 */
#include "kiv/daemon/codec.hpp"
#include "kiv/daemon/digesthub.hpp"
#include "kiv/daemon/transport.hpp"

namespace kiv::daemon {
namespace {

// The clients never send overrides.
Envelope request_envelope(std::string kind, const std::string& id, std::uint64_t from_version) {
  return Envelope::make(std::move(kind), records::to_json_value(DigestReq{id, from_version, DigestOverride{}}));
}

// Returns the stream still open, so the caller reads the replies on the same connection.
sys::IoResult<sys::LocalStream> send_request(std::string_view endpoint, std::string kind, const std::string& id,
                                             std::uint64_t from_version) {
  auto stream = connect(endpoint);
  if (!stream) return stream;
  if (auto ok = write_frame(*stream, request_envelope(std::move(kind), id, from_version)); !ok) {
    return sys::io_fail(std::move(ok.error()));
  }
  return stream;
}

}  // namespace

// The hello must go first: the hub tests the first frame it reads as a hello.
sys::IoResult<sys::LocalStream> connect(std::string_view endpoint) {
  auto stream = connect_stream(endpoint);
  if (!stream) return stream;
  if (auto ok = send_hello(*stream, Role::Brain); !ok) return sys::io_fail(std::move(ok.error()));
  return stream;
}

sys::IoResult<std::optional<std::pair<term::Digest, std::uint64_t>>> snapshot_digest(std::string_view endpoint,
                                                                                     const std::string& id) {
  auto stream = send_request(endpoint, "digest_snapshot", id, 0);
  if (!stream) return sys::io_fail(std::move(stream.error()));
  // The first frame is the reply, whatever its kind.
  auto reply = read_frame(*stream);
  if (!reply) return sys::io_fail(std::move(reply.error()));
  auto result = records::read_json_value<DigestResult>(reply->payload);
  if (!result) return sys::io_fail(frame_invalid_data(result.error()));
  // A reply that carries no digest is no failure; the result is simply empty.
  if (!result->digest) return std::nullopt;
  return std::pair{std::move(*result->digest), result->version};
}

sys::IoResult<void> reproject_digest(std::string_view endpoint, const std::string& id) {
  // Closing right after the write keeps the request: the hub still reads it.
  auto stream = send_request(endpoint, "digest_reproject", id, 0);
  if (!stream) return sys::io_fail(std::move(stream.error()));
  return {};
}

sys::IoResult<void> subscribe_digest(std::string_view endpoint, const std::string& id, std::uint64_t from_version,
                                     const std::function<bool(const DigestUpdate&)>& on_update) {
  auto stream = send_request(endpoint, "digest_subscribe", id, from_version);
  if (!stream) return sys::io_fail(std::move(stream.error()));
  for (;;) {
    // Whatever ends the stream ends the subscription, and that is no failure.
    auto frame = read_frame(*stream);
    // A read error and a clean end are treated alike, so a hub going away returns success.
    if (!frame) return {};
    // Frames of any other kind are passed over rather than refused.
    if (frame->kind != "digest_delta") continue;
    auto update = records::read_json_value<DigestUpdate>(frame->payload);
    // A delta that does not decode fails the call, unlike a stream that ends.
    if (!update) return sys::io_fail(frame_invalid_data(update.error()));
    // When the callback returns false, the subscription ends without error.
    if (!on_update(*update)) return {};
  }
}

}  // namespace kiv::daemon
