/*
 * Checks how the digest messages (requests, overrides, results, updates and hello) are read and
 * written. Payloads are read from a generic JSON value, from text, or from an envelope read out of
 * a frame. Table cases give either the expected record or a piece of the error message. The frame
 * cases check that a record read through an envelope keeps the same record or the same error as
 * text. The writing cases fix key order and which empty optionals are left out.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/records/json.hpp"
#include "kiv/sys/text.hpp"
#include "test_support.hpp"

namespace {

using namespace daemon_test;
using kiv::daemon::delta_envelope;
using kiv::daemon::DigestOverride;
using kiv::daemon::DigestReq;
using kiv::daemon::DigestResult;
using kiv::daemon::DigestUpdate;
using kiv::records::read_json_text;
using kiv::records::read_json_value;
using kiv::records::write_json_text;
using namespace kiv::term;

// Payloads arrive as generic values inside an envelope; they are read from there.
template <class T>
kiv::records::ReadResult<T> read_payload(const char* json) {
  // The text is parsed into a generic value first, so these cases go through read_json_value and
  // not through the text reader used further down.
  return read_json_value<T>(kiv::records::Json::parse(json));
}

template <class T>
struct ReadCase {
  const char* json;
  std::optional<T> expected;  // none: an error
  // An empty part matches any message, because find("") returns 0, so such a case only checks that
  // reading failed.
  const char* message_part = "";
};

template <class T>
void expect_reads(std::initializer_list<ReadCase<T>> cases) {
  for (const ReadCase<T>& c : cases) {
    const auto value = read_payload<T>(c.json);
    // Asserting presence first keeps the dereference below from running on an error.
    if (c.expected) {
      ASSERT_TRUE(value) << c.json << ": " << value.error().to_string();
      EXPECT_EQ(*value, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(value) << c.json;
      EXPECT_NE(value.error().message.find(c.message_part), std::string::npos) << c.json << ": " << value.error().message;
    }
  }
}

TEST(DigestMessages, RequestsReadByTheSharedRules) {
  // Arrays are read by position (id, from_version, over), and unknown keys are skipped. A null
  // inside over counts as absent, but over itself being null fails. from_version takes the full
  // u64 range up to 18446744073709551615 and refuses -1 and 1.5.
  expect_reads<DigestReq>({
      {R"({"id":"cc"})", DigestReq{"cc", 0, {}}},
      {R"(["cc"])", DigestReq{"cc", 0, {}}},
      {R"(["cc",4,{"sprint_collapse":true}])", DigestReq{"cc", 4, DigestOverride{std::nullopt, std::nullopt, true}}},
      {R"({"id":"cc","over":{"window_turns":null},"extra":1})", DigestReq{"cc", 0, {}}},
      {R"({"id":"cc","from_version":18446744073709551615})", DigestReq{"cc", 18446744073709551615u, {}}},
      {R"({})", std::nullopt, "missing field `id`"},
      {R"({"from_version":3})", std::nullopt, "missing field `id`"},
      {R"([])", std::nullopt, "struct DigestReq with 3 elements"},
      {R"(["cc",0,{},1])", std::nullopt, ""},
      {R"({"id":"cc","over":null})", std::nullopt, "struct DigestOverride"},
      {R"({"id":"cc","from_version":null})", std::nullopt, "u64"},
      {R"({"id":"cc","from_version":-1})", std::nullopt, "u64"},
      {R"({"id":"cc","from_version":1.5})", std::nullopt, "u64"},
      {R"({"id":"cc","over":{"window_turns":-2}})", std::nullopt, "u64"},
      {R"(null)", std::nullopt, "struct DigestReq"},
  });
}

TEST(DigestMessages, NothingButWhiteSpaceMayFollowARecordsText) {
  using namespace std::string_literals;
  // The s suffix keeps each embedded NUL inside the string. Without it, the text would stop at the
  // NUL and the bytes after it would never reach the reader.
  for (const std::string& text : {"{\"id\":\"cc\"}\0garbage"s, "{\"id\":\"cc\"}\0"s, "{\"id\":\"cc\"\0}"s, "{\"id\":\"cc\"} x"s}) {
    const auto request = read_json_text<DigestReq>(text);
    ASSERT_FALSE(request) << kiv::sys::debug_quote(text);
    EXPECT_NE(request.error().message.find("invalid literal"), std::string::npos) << request.error().message;
  }
  // Trailing space and a newline are allowed after the record.
  EXPECT_EQ(read_json_text<DigestReq>("{\"id\":\"cc\"} \n"s).value(), (DigestReq{"cc", 0, {}}));
}

TEST(DigestMessages, RepeatedKeysFailWhenReadFromText) {
  EXPECT_EQ(read_json_text<DigestReq>(R"({"id":"cc","id":"x"})").error().message, "duplicate field `id`");
  EXPECT_EQ(read_json_text<DigestUpdate>(R"({"version":1,"from":0,"from":1,"turns":[]})").error().message,
            "duplicate field `from`");
}

// A payload as the hub and the clients meet it: inside an envelope read from a frame.
template <class T>
kiv::records::ReadResult<T> read_payload_of_frame(const std::string& payload) {
  // The kind "k" is arbitrary; only the payload of the envelope is read.
  ScriptedReader reader(frame_bytes(request_body("k", payload)));
  const auto envelope = kiv::daemon::read_frame(reader);
  EXPECT_TRUE(envelope) << payload << ": " << envelope.error().to_string();
  // The failure is already recorded by the EXPECT above. An error is returned so that the caller's
  // comparison still has a value.
  if (!envelope) return std::unexpected(kiv::records::ReadError{"no envelope", std::nullopt});
  return read_json_value<T>(envelope->payload);
}

// Read from a frame, a payload record follows the rules it follows when read from text:
// the same record, or the same failure (without the place in the text).
template <class T>
void expect_frame_reads_as_text(std::initializer_list<const char*> payloads) {
  for (const char* payload : payloads) {
    const auto from_text = read_json_text<T>(payload);
    const auto from_frame = read_payload_of_frame<T>(payload);
    ASSERT_EQ(from_frame.has_value(), from_text.has_value()) << payload;
    if (from_text) {
      EXPECT_EQ(*from_frame, *from_text) << payload;
    } else {
      EXPECT_EQ(from_frame.error().message, from_text.error().message) << payload;
    }
  }
}

TEST(DigestMessages, RepeatedKeysInAFramesPayloadFailAsInText) {
  // Checked on its own because the comparison below would also pass if both paths accepted
  // repeated keys.
  EXPECT_EQ(read_payload_of_frame<DigestReq>(R"({"id":"zz/..","id":"s"})").error().message, "duplicate field `id`");
  // Repeats are placed at the top level, inside over, inside an unknown key's value, and among
  // unknown keys before a known one.
  expect_frame_reads_as_text<DigestReq>({
      R"({"id":"zz/..","id":"s"})",
      R"({"id":"cc","from_version":1,"from_version":2})",
      R"({"id":"cc","over":{"window_turns":1,"window_turns":2}})",
      R"({"id":"cc","over":{},"over":{}})",
      R"({"id":"cc","x":1,"x":{"id":2,"id":3}})",
      R"({"id":"cc","over":{"y":1,"y":2,"sprint_collapse":true}})",
  });
  // Repeats inside nested digest turns and entries must fail the same way through a frame.
  expect_frame_reads_as_text<DigestResult>({
      R"({"version":1,"version":2})",
      R"({"digest":null,"digest":null,"version":1})",
      R"({"digest":{"turns":[{"input":"a","input":"b","entries":[]}]},"version":1})",
      R"({"digest":{"turns":[{"entries":[{"Agent":"x","Agent":"y"}]}]},"version":1})",
      R"({"digest":{"turns":[{"entries":[{"Boundary":{"kind":"a","kind":"b"}}]}]}})",
  });
  expect_frame_reads_as_text<DigestUpdate>({
      R"({"version":1,"from":0,"turns":[],"from":1})",
      R"({"version":1,"from":0,"turns":[{"entries":[{"ToolSprint":[{"name":"W","arg":"a","arg":"b"}]}]}]})",
      R"({"version":1,"from":0,"turns":[],"z":1,"z":2})",
  });
  // Hello is an envelope payload as well, so repeats in its role and version follow the same rule.
  expect_frame_reads_as_text<kiv::daemon::Hello>({
      R"({"protocol_version":1,"role":"broker","role":"brain"})",
      R"({"protocol_version":0,"protocol_version":1,"role":"brain"})",
      R"({"protocol_version":1,"role":{"brain":null,"brain":null}})",
  });
}

TEST(DigestMessages, OverridesAndResultsHaveNoRequiredField) {
  // Every field is optional, so an empty object or an empty array gives the default override. A
  // number is not accepted in place of a boolean.
  expect_reads<DigestOverride>({
      {R"({})", DigestOverride{}},
      {R"([])", DigestOverride{}},
      {R"({"window_turns":2,"arg_truncation":null,"sprint_collapse":false})", DigestOverride{2, std::nullopt, false}},
      {R"({"sprint_collapse":1})", std::nullopt, "a boolean"},
  });
  const Digest one = digest_of({turn("a")});
  // With neither key present, the result has no digest and version 0. A present digest still needs
  // its turns field.
  expect_reads<DigestResult>({
      {R"({})", DigestResult{std::nullopt, 0}},
      {R"([])", DigestResult{std::nullopt, 0}},
      {R"({"digest":null,"version":2})", DigestResult{std::nullopt, 2}},
      {R"({"version":5})", DigestResult{std::nullopt, 5}},
      {R"({"digest":{"turns":[{"input":"a","entries":[]}]},"version":3})", DigestResult{one, 3}},
      {R"({"version":null})", std::nullopt, "u64"},
      {R"({"digest":{}})", std::nullopt, "missing field `turns`"},
      {R"("x")", std::nullopt, "struct DigestResult"},
  });
  // The positional order is version, from, turns, so [4,1,[]] is version 4 from turn 1. Fewer than
  // three elements fails.
  expect_reads<DigestUpdate>({
      {R"([4,1,[]])", DigestUpdate{4, 1, {}}},
      {R"({"version":1,"from":0,"turns":[{"input":"a","entries":[]}],"x":0})", DigestUpdate{1, 0, {turn("a")}}},
      {R"({"version":4,"turns":[]})", std::nullopt, "missing field `from`"},
      {R"([4,1])", std::nullopt, "struct DigestUpdate with 3 elements"},
      {R"([4])", std::nullopt, "struct DigestUpdate with 3 elements"},
  });
}

TEST(DigestMessages, WriteKeysInOrderLeavingAbsentOptionalsOut) {
  struct Case {
    std::string written;
    const char* expected;
  };
  // Only DigestOverride's optionals and an absent result digest are left out. A request always
  // writes over, even as {}. A turn's missing input and a boundary's missing ts are written as
  // null.
  const Case cases[] = {
      {write_json_text(DigestReq{"cc", 0, {}}).value(), R"({"id":"cc","from_version":0,"over":{}})"},
      {write_json_text(DigestReq{"cc2", 3, DigestOverride{5, 40, true}}).value(),
       R"({"id":"cc2","from_version":3,"over":{"window_turns":5,"arg_truncation":40,"sprint_collapse":true}})"},
      {write_json_text(DigestOverride{std::nullopt, 40, std::nullopt}).value(), R"({"arg_truncation":40})"},
      {write_json_text(DigestOverride{std::nullopt, std::nullopt, false}).value(), R"({"sprint_collapse":false})"},
      {write_json_text(DigestResult{std::nullopt, 0}).value(), R"({"version":0})"},
      {write_json_text(DigestResult{Digest{}, 2}).value(), R"({"digest":{"turns":[]},"version":2})"},
      {write_json_text(DigestUpdate{4, 1, {Turn{std::nullopt, {DigestEntry::boundary("clear", std::nullopt)}}}}).value(),
       R"({"version":4,"from":1,"turns":[{"input":null,"entries":[{"Boundary":{"kind":"clear","ts":null}}]}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(DigestMessages, DeltaEnvelopeCarriesTheUpdate) {
  RecordingWriter writer;
  // delta_envelope wraps the update with kind digest_delta and protocol_version 1, and body_of
  // strips the frame's length prefix.
  ASSERT_TRUE(kiv::daemon::write_frame(writer, delta_envelope(DigestUpdate{1, 0, {}})));
  EXPECT_EQ(body_of(writer.written),
            R"({"protocol_version":1,"kind":"digest_delta","payload":{"version":1,"from":0,"turns":[]}})");
}

}  // namespace
