// The frame reader and the frame body: envelope, payload records, handshake and the
// hub's handling of one request.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kiv/daemon/codec.hpp"
#include "kiv/daemon/digest.hpp"
#include "kiv/daemon/digesthub.hpp"
#include "kiv/daemon/transport.hpp"
#include "kiv/fuzz/harness.hpp"
#include "kiv/fuzz/targets.hpp"
#include "kiv/records/json.hpp"

namespace kiv::fuzz {
namespace {

// An envelope whose payload is read as the record R straight from the text: what
// reading the payload from a frame must agree with.
template <class R>
struct PayloadAs {
  std::uint32_t protocol_version = 0;
  std::string kind;
  R payload{};
  bool operator==(const PayloadAs&) const = default;
};

}  // namespace
}  // namespace kiv::fuzz

namespace kiv::records {

template <class R>
struct RecordSchema<fuzz::PayloadAs<R>> {
  static constexpr std::string_view name = "PayloadAs";
  static constexpr auto fields =
      std::make_tuple(required("protocol_version", &fuzz::PayloadAs<R>::protocol_version),
                      required("kind", &fuzz::PayloadAs<R>::kind), required("payload", &fuzz::PayloadAs<R>::payload));
};

}  // namespace kiv::records

namespace kiv::fuzz {
namespace {

using daemon::Envelope;

std::uint32_t big_endian_length(std::string_view four) {
  std::uint32_t length = 0;
  for (const char c : four) length = (length << 8) | static_cast<unsigned char>(c);
  return length;
}

// An envelope read from a frame is written again and reads back equal.
void check_frame_round_trip(Findings& findings, const Envelope& envelope) {
  MemoryWriter writer;
  auto written = daemon::write_frame(writer, envelope);
  if (!written) {
    findings.broke("write_frame refused an envelope that read_frame returned: " + written.error().debug());
    return;
  }
  ChunkedReader reader(writer.bytes());
  auto back = daemon::read_frame(reader);
  findings.expect(back.has_value() && *back == envelope, "a frame written by write_frame reads back equal");
  findings.expect(reader.consumed() == writer.bytes().size(), "reading a written frame takes all of its bytes");
}

// The frame path (envelope, then the payload as a generic value, then the record)
// and the text path (the record read where it stands in the body) agree.
template <class R>
void check_payload(Findings& findings, std::string_view body, const Envelope& envelope, std::string_view record) {
  auto from_frame = records::read_json_value<R>(envelope.payload);
  auto from_text = records::read_json_text<PayloadAs<R>>(body);
  if (from_frame.has_value() != from_text.has_value()) {
    findings.broke(fmt::format("{} payload: read from the frame {}, read from the text {}", record,
                               from_frame ? "accepted" : "refused (" + from_frame.error().to_string() + ")",
                               from_text ? "accepted" : "refused (" + from_text.error().to_string() + ")"));
    return;
  }
  if (!from_frame) return;
  findings.expect(*from_frame == from_text->payload,
                  fmt::format("{} payload: frame and text readings are equal", record));
  auto back = records::read_json_value<R>(records::to_json_value(*from_frame));
  findings.expect(back.has_value() && *back == *from_frame,
                  fmt::format("{} payload: written and read back equal", record));
}

// The body as the first frame of a connection: the handshake accepts exactly a
// "hello" whose payload reads as a Hello of a supported version and role brain.
void check_handshake(Findings& findings, std::string_view body, const std::optional<Envelope>& envelope) {
  const std::string frame = frame_bytes(body);
  ChunkedReader reader(frame);
  auto hello = daemon::read_hello(reader, daemon::Role::Brain);
  std::optional<daemon::Hello> expected;
  if (envelope && envelope->kind == "hello") {
    if (auto typed = records::read_json_text<PayloadAs<daemon::Hello>>(body)) {
      if (daemon::check_hello(typed->payload, daemon::Role::Brain)) expected = typed->payload;
    }
  }
  if (hello.has_value() != expected.has_value()) {
    findings.broke(fmt::format("handshake {} a hello that read from the text is {}",
                               hello ? "accepted" : "refused (" + hello.error().debug() + ")",
                               expected ? "acceptable" : "not acceptable"));
    return;
  }
  if (hello) findings.expect(*hello == *expected, "the handshake's hello equals the one read from the text");
}

// The body as the request after a valid hello, served by a hub in memory: a request
// whose payload reads as a DigestReq from the text reaches the builder with exactly
// that id and override; a snapshot is answered with the builder's digest.
void check_served_request(Findings& findings, std::string_view body, const std::optional<Envelope>& envelope) {
  MemoryWriter hello;
  (void)daemon::send_hello(hello, daemon::Role::Brain);
  const std::string input = hello.bytes() + frame_bytes(body);
  MemoryStream stream(input);
  daemon::DigestHub hub;

  const std::string kind = envelope ? envelope->kind : std::string();
  const bool request_kind = kind == "digest_snapshot" || kind == "digest_reproject" || kind == "digest_subscribe";
  std::optional<daemon::DigestReq> expected;
  if (request_kind) {
    if (auto typed = records::read_json_text<PayloadAs<daemon::DigestReq>>(body)) expected = typed->payload;
  }

  term::Digest built;
  built.turns.push_back(term::Turn{"fuzz", {term::DigestEntry::agent("served")}});
  int builds = 0;
  std::optional<daemon::DigestReq> seen;
  const daemon::DigestBuilder builder = [&](const std::string& id,
                                            const daemon::DigestOverride& over) -> std::optional<term::Digest> {
    ++builds;
    seen = daemon::DigestReq{id, 0, over};
    // A refused subscription ends at once instead of waiting for updates.
    if (kind == "digest_subscribe") return std::nullopt;
    return built;
  };
  (void)daemon::handle_connection(stream, hub, builder);

  if (!expected) {
    findings.expect(builds == 0, "a request that does not read from the text builds nothing");
    return;
  }
  findings.expect(builds == 1, "a request that reads from the text builds once");
  if (seen) {
    findings.expect(seen->id == expected->id && seen->over == expected->over,
                    "the builder gets the id and override read from the text");
  }
  if (kind != "digest_snapshot") return;
  ChunkedReader replies(stream.written());
  auto reply = daemon::read_frame(replies);
  if (!reply || reply->kind != "digest_result") {
    findings.broke("a snapshot is answered with a digest_result frame");
    return;
  }
  auto result = records::read_json_value<daemon::DigestResult>(reply->payload);
  findings.expect(result.has_value() && result->digest == built && result->version == 1,
                  "the snapshot's answer holds the built digest at version 1");
}

}  // namespace

Findings check_frame_stream(std::string_view input) {
  Findings findings;
  ChunkedReader reader(input);
  for (;;) {
    const std::size_t start = reader.consumed();
    const std::string_view rest = input.substr(start);
    auto envelope = daemon::read_frame(reader);
    if (rest.size() < 4) {
      findings.expect(!envelope && envelope.error().kind == sys::IoErrorKind::UnexpectedEof,
                      "fewer than 4 bytes left end the stream with UnexpectedEof");
      break;
    }
    const std::uint32_t length = big_endian_length(rest.substr(0, 4));
    if (length > daemon::MAX_FRAME_LEN) {
      findings.expect(!envelope && envelope.error().kind == sys::IoErrorKind::InvalidData &&
                          envelope.error().message == fmt::format("frame too large: {} bytes", length),
                      "a length over the limit is refused as too large");
      findings.expect(reader.consumed() == start + 4, "a frame too large leaves its body unread");
      break;
    }
    if (rest.size() - 4 < length) {
      findings.expect(!envelope && envelope.error().kind == sys::IoErrorKind::UnexpectedEof,
                      "a body cut short ends the stream with UnexpectedEof");
      break;
    }
    findings.expect(reader.consumed() == start + 4 + length, "read_frame takes exactly one frame and nothing more");
    const std::string_view body = rest.substr(4, length);
    if (!envelope) {
      findings.expect(envelope.error().kind == sys::IoErrorKind::InvalidData,
                      "a body that is no envelope is invalid data");
      check_message(findings, envelope.error().message, "frame error");
      continue;  // the whole frame is consumed: the next one follows
    }
    check_accepted_json(findings, body, "frame body");
    check_frame_round_trip(findings, *envelope);
    if (!findings.clean()) break;
  }
  return findings;
}

Findings check_frame_body(std::string_view input) {
  Findings findings;
  std::optional<Envelope> envelope;
  if (auto read = records::read_json_text<Envelope>(input)) {
    envelope = std::move(*read);
  } else {
    check_read_error(findings, input, read.error(), "envelope");
  }
  if (envelope) {
    check_accepted_json(findings, input, "envelope");
    auto text = records::write_json_text(*envelope);
    if (!text) {
      findings.broke("an envelope read from text cannot be written: " + text.error().message);
    } else {
      auto back = records::read_json_text<Envelope>(*text);
      findings.expect(back.has_value() && *back == *envelope, "an envelope written as text reads back equal");
    }
    check_payload<daemon::Hello>(findings, input, *envelope, "Hello");
    check_payload<daemon::DigestReq>(findings, input, *envelope, "DigestReq");
    check_payload<daemon::DigestResult>(findings, input, *envelope, "DigestResult");
    check_payload<daemon::DigestUpdate>(findings, input, *envelope, "DigestUpdate");
  }
  if (input.size() <= daemon::MAX_FRAME_LEN) {
    check_handshake(findings, input, envelope);
    check_served_request(findings, input, envelope);
  }
  return findings;
}

}  // namespace kiv::fuzz
