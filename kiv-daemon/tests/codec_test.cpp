/*
 * Tests the length-prefixed frame codec. read_frame takes a 4-byte big-endian length and then a
 * JSON body, which it decodes into an Envelope; write_frame writes the compact encoding and then
 * flushes once. ScriptedReader replays fixed bytes and reports how many were consumed, and
 * RecordingWriter keeps what was written and counts the flushes. A refused body must still be
 * consumed whole so that the next frame can be read. A length above MAX_FRAME_LEN is refused after
 * only the 4 prefix bytes, a stream that ends inside a frame gives UnexpectedEof, and the memory
 * tests measure live heap bytes while readers wait on silent peers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "allocation_watch.hpp"
#include "test_support.hpp"

namespace {

using namespace daemon_test;
using kiv::daemon::Envelope;
using kiv::daemon::Json;
using kiv::daemon::MAX_FRAME_LEN;
using kiv::daemon::read_frame;
using kiv::daemon::write_frame;

// A hello body with no payload key, so its payload decodes as null; doubled, or followed by other
// text, it becomes one of the refused bodies.
const std::string kHello = R"({"protocol_version":1,"kind":"hello"})";

// An envelope whose compact encoding is exactly `size` bytes.
Envelope envelope_of_size(std::size_t size) {
  // This frame with an empty payload string is 46 bytes, so the payload gets size - 46 letters and
  // callers must pass at least 46; for MAX_FRAME_LEN that is 16777170 letters.
  const std::string frame_without_text = R"({"protocol_version":1,"kind":"x","payload":""})";
  return Envelope::make("x", Json(std::string(size - frame_without_text.size(), 'a')));
}

TEST(FrameReader, ReadsOneEnvelopePerFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    Envelope expected;
  };
  std::string padded = R"({"protocol_version":1,"kind":"k","payload":[1]})";
  // Padding to 256 bytes makes the prefix 00 00 01 00. The only nonzero byte is the third, so a
  // little-endian read would give 65536 and the case would fail. The trailing spaces are white
  // space after the object and are accepted.
  padded.resize(256, ' ');
  // Extra keys, both array forms, 4294967295 as the version and white space around the value are
  // all accepted. A number beyond double range passes here only because it sits under an unknown
  // key; in the payload it is refused.
  const Case cases[] = {
      {"length is big-endian", frame_bytes(padded), Envelope::make("k", Json::array({1}))},
      {"payload absent is null", frame_bytes(kHello), Envelope::make("hello", nullptr)},
      {"extra keys are ignored", frame_bytes(R"({"protocol_version":2,"kind":"k","payload":{},"more":[1,{}]})"),
       Envelope{2, "k", Json::object()}},
      {"array form with two elements", frame_bytes(R"([0,"k"])"), Envelope{0, "k", nullptr}},
      {"array form with three elements", frame_bytes(R"([1,"k",{"a":1}])"), Envelope::make("k", Json{{"a", 1}})},
      {"largest version", frame_bytes(R"({"protocol_version":4294967295,"kind":"k"})"), Envelope{4294967295u, "k", nullptr}},
      {"whitespace around the object", frame_bytes(" \n" + kHello + "\t "), Envelope::make("hello", nullptr)},
      {"an unknown key holding a number beyond a double",
       frame_bytes(R"({"protocol_version":1,"x":[1e400],"kind":"k","y":-1e999})"), Envelope::make("k", nullptr)},
  };
  for (const Case& c : cases) {
    ScriptedReader reader(c.bytes);
    const auto envelope = read_frame(reader);
    ASSERT_TRUE(envelope) << c.name << ": " << envelope.error().to_string();
    EXPECT_EQ(*envelope, c.expected) << c.name;
    // Each case must consume exactly its own frame and nothing after it.
    EXPECT_EQ(reader.consumed(), c.bytes.size()) << c.name;
  }
}

TEST(FrameReader, RefusesBodiesThatAreNoEnvelope) {
  struct Case {
    const char* name;
    std::string body;
    const char* message_part;
  };
  // An empty message_part is found in any message, because find of an empty string returns 0, so
  // those cases check only the error kind.
  const Case cases[] = {
      {"empty body", "", ""},
      {"missing version", R"({"kind":"hello","payload":{}})", "missing field `protocol_version`"},
      {"negative version", R"({"protocol_version":-1,"kind":"hello"})", "u32"},
      {"version above 32 bits", R"({"protocol_version":4294967296,"kind":"hello"})", "u32"},
      {"version as a float", R"({"protocol_version":1.0,"kind":"hello"})", "u32"},
      {"kind not a string", R"({"protocol_version":1,"kind":5})", "a string"},
      {"repeated key", R"({"protocol_version":1,"kind":"a","kind":"b"})", "duplicate field `kind`"},
      {"short array", R"([1])", "struct Envelope with 3 elements"},
      {"long array", R"([1,"k",null,4])", ""},
      {"a second value", kHello + kHello, ""},
      {"trailing number", kHello + " 7", ""},
      {"not UTF-8", "{\"protocol_version\":1,\"kind\":\"\xFF\"}", ""},
      {"deep nesting", R"({"protocol_version":1,"kind":"k","payload":)" + std::string(100000, '[') + "}", ""},
      {"not an object", R"("hello")", "struct Envelope"},
      {"a NUL and junk after the object", kHello + std::string("\0junk", 5), "invalid literal; expected end of input"},
      {"a NUL after the object", kHello + std::string(1, '\0'), "invalid literal; expected end of input"},
      {"a NUL between keys", R"({"protocol_version":1,)" + std::string(1, '\0') + R"("kind":"k"})", "invalid literal"},
      {"a NUL in a string", R"({"protocol_version":1,"kind":"a)" + std::string(1, '\0') + R"("})", "control character U+0000"},
      {"a payload number beyond a double", R"({"protocol_version":1,"kind":"k","payload":{"a":1e400}})",
       "number out of range at line 1 column 53"},
  };
  // For the out-of-range payload number, the first 48 body bytes run up to the colon after "a".
  // That puts 1e400 at columns 49 to 53, so the reported column 53 is the number's last character.
  for (const Case& c : cases) {
    const std::string next = frame_bytes(kHello);
    // Each refused body is followed by a valid hello frame.
    ScriptedReader reader(frame_bytes(c.body) + next);
    const auto envelope = read_frame(reader);
    ASSERT_FALSE(envelope) << c.name;
    EXPECT_EQ(envelope.error().kind, IoErrorKind::InvalidData) << c.name;
    EXPECT_NE(envelope.error().message.find(c.message_part), std::string::npos) << c.name << ": " << envelope.error().message;
    // The whole frame is consumed, so the next one still reads.
    EXPECT_EQ(reader.consumed(), 4 + c.body.size()) << c.name;
    EXPECT_TRUE(read_frame(reader)) << c.name;
  }
}

TEST(FrameReader, APayloadKeepsEveryKeyAndIsWrittenBackAsItCame) {
  const std::string body = R"({"protocol_version":1,"kind":"k","payload":{"b":1,"a":{"x":[],"x":null},"b":2}})";
  ScriptedReader reader(frame_bytes(body));
  const auto envelope = read_frame(reader);
  ASSERT_TRUE(envelope) << envelope.error().to_string();
  EXPECT_EQ(envelope->payload.dump(), R"({"b":1,"a":{"x":[],"x":null},"b":2})");
  RecordingWriter writer;
  ASSERT_TRUE(write_frame(writer, *envelope));
  EXPECT_EQ(body_of(writer.written), body);
}

TEST(FrameReader, TheNestingLimitHoldsAtExactlyItsDepth) {
  // The envelope is the first level, so the payload may hold one level fewer.
  const std::string before_payload = R"({"protocol_version":1,"kind":"k","payload":)";
  // Nests `levels` arrays, or objects each holding key k with an innermost value 1, inside the
  // payload, then closes them all and the envelope.
  const auto body = [&](std::size_t levels, bool objects) {
    std::string payload;
    for (std::size_t i = 0; i < levels; ++i) payload += objects ? "{\"k\":" : "[";
    payload += objects ? "1" : "";
    return before_payload + payload + std::string(levels, objects ? '}' : ']') + "}";
  };
  for (const bool objects : {false, true}) {
    ScriptedReader at_limit(frame_bytes(body(kiv::records::kMaxJsonDepth - 1, objects)));
    const auto read = read_frame(at_limit);
    ASSERT_TRUE(read) << objects << ": " << read.error().to_string();
    ScriptedReader past_limit(frame_bytes(body(kiv::records::kMaxJsonDepth, objects)));
    const auto refused = read_frame(past_limit);
    ASSERT_FALSE(refused) << objects;
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidData) << objects;
    // At the opening one level too deep.
    const std::size_t opening = before_payload.size() + (objects ? 5 : 1) * (kiv::records::kMaxJsonDepth - 1) + 1;
    EXPECT_EQ(refused.error().message, "recursion limit exceeded at line 1 column " + std::to_string(opening)) << objects;
  }
}

TEST(FrameReader, StreamsThatEndInsideAFrameAreUnexpectedEof) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // An empty stream, a cut length and a cut body all give UnexpectedEof, never InvalidData.
  const Case cases[] = {
      {"nothing at all", ""},
      {"two of four length bytes", std::string("\0\0", 2)},
      {"part of the body", length_prefix(10) + "{\"pro"},
  };
  for (const Case& c : cases) {
    ScriptedReader reader(c.bytes);
    const auto envelope = read_frame(reader);
    ASSERT_FALSE(envelope) << c.name;
    EXPECT_EQ(envelope.error().kind, IoErrorKind::UnexpectedEof) << c.name;
  }
}

TEST(FrameReader, AnOversizedLengthIsRefusedWithoutReadingTheBody) {
  // MAX_FRAME_LEN + 1 is 16777217, as the message shows. Only the 4 prefix bytes are consumed, and
  // the "{}" is left unread.
  ScriptedReader reader(length_prefix(MAX_FRAME_LEN + 1) + "{}");
  const auto envelope = read_frame(reader);
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(envelope.error().message, "frame too large: 16777217 bytes");
  EXPECT_EQ(reader.consumed(), 4u);
}

TEST(FrameReader, HoldsOnlyWhatArrivedOfAnAnnouncedBody) {
  // The prefix announces the largest body, but only 10 bytes follow. No single request made of the
  // stream may exceed 64 KiB, so the body is asked for in pieces rather than all at its announced
  // size.
  ScriptedReader reader(length_prefix(MAX_FRAME_LEN) + std::string(10, ' '));
  const auto envelope = read_frame(reader);
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_LE(reader.largest_request(), 64u * 1024);
}

// A peer that sends a frame's length and then nothing more: when its reader asks for
// the body, the peer first lets `stalled` run, then ends the stream.
class SilentAfterTheLength : public kiv::sys::ByteReader {
 public:
  SilentAfterTheLength(std::uint32_t length, std::function<void()> stalled)
      : prefix_(length_prefix(length)), stalled_(std::move(stalled)) {}

  // Hands out the 4 prefix bytes over as many calls as the caller's buffer needs. After that,
  // exchange clears stalled_ before calling it, so the nested read that the callback starts, and
  // any later read, gets 0 without running it again.
  IoResult<std::size_t> read_some(char* buffer, std::size_t size) override {
    if (given_ < prefix_.size()) {
      const std::size_t n = std::min(size, prefix_.size() - given_);
      std::copy_n(prefix_.data() + given_, n, buffer);
      given_ += n;
      return n;
    }
    if (stalled_) std::exchange(stalled_, nullptr)();
    return std::size_t{0};
  }

 private:
  std::string prefix_;
  std::size_t given_ = 0;
  std::function<void()> stalled_;
};

// What `readers` readers of silent peers that announced `length` hold at once, each
// (they are nested: each peer's stall starts the next reader).
std::size_t held_by_each_silent_reader(std::uint32_t length, int readers) {
  std::size_t before = 0;
  std::size_t during = 0;
  // Each level opens a silent peer and reads from it, and that peer's stall recurses into the next
  // level. At depth zero all `readers` reads are suspended inside read_frame at once, and
  // live_bytes is sampled there.
  std::function<void(int)> read_nested = [&](int left) {
    if (left == 0) {
      during = allocations::live_bytes();
      return;
    }
    SilentAfterTheLength peer(length, [&] { read_nested(left - 1); });
    const auto envelope = read_frame(peer);
    EXPECT_FALSE(envelope);
    EXPECT_EQ(envelope.error().kind, IoErrorKind::UnexpectedEof);
  };
  before = allocations::live_bytes();
  read_nested(readers);
  // Gives the growth per reader: 8 readers holding 800 bytes above the baseline give 100. If live
  // bytes did not grow, it gives 0.
  return during > before ? (during - before) / static_cast<std::size_t>(readers) : 0;
}

// A length alone reserves nothing of its size: what a reader holds grows with the
// bytes that came, so peers that announce the largest frame and go silent cost each
// about what peers announcing a small one cost: the room for the first piece asked
// of the stream (64 KiB), where a small frame's reader takes its own size.
TEST(FrameReader, ASilentPeersReaderHoldsAboutWhatASmallFramesReaderHolds) {
  constexpr int kReaders = 8;
  // The storage that the thread and the process keep for reading is made first.
  (void)held_by_each_silent_reader(100, kReaders);
  (void)held_by_each_silent_reader(MAX_FRAME_LEN, kReaders);
  const std::size_t small = held_by_each_silent_reader(100, kReaders);
  const std::size_t largest = held_by_each_silent_reader(MAX_FRAME_LEN, kReaders);
  // Readers of the largest frame may exceed the small ones by the 64 KiB first piece plus 4096
  // bytes of slack.
  EXPECT_LE(largest, small + 64 * 1024 + 4096) << "small: " << small << " bytes each";
}

TEST(FrameReader, ReadsFramesBackToBackInSingleBytesWithInterruptions) {
  const Envelope first = Envelope::make("a", Json{{"x", 1}});
  const Envelope second = Envelope::make("b", Json::array({"y"}));
  RecordingWriter writer;
  ASSERT_TRUE(write_frame(writer, first));
  const std::size_t first_length = writer.written.size();
  ASSERT_TRUE(write_frame(writer, second));

  // read_frame must carry on past the scripted interruption, and interruptions() confirms that the
  // interruption really happened.
  ScriptedReader reader(writer.written, 1);
  reader.interrupt_next();
  EXPECT_EQ(read_frame(reader).value(), first);
  EXPECT_EQ(reader.consumed(), first_length);
  EXPECT_EQ(reader.interruptions(), 1);
  reader.interrupt_next();
  EXPECT_EQ(read_frame(reader).value(), second);
  // Both frames have been read, so the empty stream now gives UnexpectedEof.
  EXPECT_EQ(read_frame(reader).error().kind, IoErrorKind::UnexpectedEof);
}

TEST(FrameWriter, WritesLengthThenCompactBodyAndFlushes) {
  RecordingWriter writer(1);  // one byte per write: partial writes are carried on
  ASSERT_TRUE(write_frame(writer, Envelope::make("hello", nullptr)));
  const std::string body = R"({"protocol_version":1,"kind":"hello","payload":null})";
  // The body is 52 bytes, so the prefix is 0x00000034, which the next line checks byte by byte.
  // The payload is written as null even though it was absent.
  EXPECT_EQ(writer.written, length_prefix(static_cast<std::uint32_t>(body.size())) + body);
  EXPECT_EQ(writer.written.substr(0, 4), std::string("\0\0\0\x34", 4));
  EXPECT_EQ(writer.flushes, 1);
}

TEST(FrameWriter, TheLargestBodyGoesBothWaysAndOneByteMoreIsRefusedUnwritten) {
  const Envelope largest = envelope_of_size(MAX_FRAME_LEN);
  RecordingWriter writer;
  ASSERT_TRUE(write_frame(writer, largest));
  EXPECT_EQ(writer.written.size(), 4u + MAX_FRAME_LEN);
  // 16777216 is 0x01000000, so only the first prefix byte is nonzero.
  EXPECT_EQ(writer.written.substr(0, 4), std::string("\x01\0\0\0", 4));
  ScriptedReader reader(writer.written);
  const auto back = read_frame(reader);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, largest);

  RecordingWriter refused;
  // One byte over the limit is refused before any byte is written or any flush is made.
  const auto result = write_frame(refused, envelope_of_size(MAX_FRAME_LEN + 1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(result.error().message, "frame too large: 16777217 bytes");
  EXPECT_TRUE(refused.written.empty());
  EXPECT_EQ(refused.flushes, 0);
}

TEST(FrameWriter, TheStreamsOwnErrorEndsTheWrite) {
  // With these arguments the writer fails after 6 bytes with EPIPE. write_frame returns that error
  // as BrokenPipe, keeps the os_code and never flushes.
  RecordingWriter writer(3, 6);
  const auto result = write_frame(writer, Envelope::make("hello", nullptr));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(result.error().os_code, EPIPE);
  EXPECT_EQ(writer.written.size(), 6u);
  EXPECT_EQ(writer.flushes, 0);
}

TEST(FrameWriter, TextThatIsNotUtf8IsInvalidData) {
  RecordingWriter writer;
  // A lone 0xFF byte in a string cannot be encoded, so write_frame writes nothing.
  const auto result = write_frame(writer, Envelope::make("k", Json("\xFF")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData);
  EXPECT_TRUE(writer.written.empty());
}

}  // namespace
