// Long lines and large frames through every reader, at each size where the storage a
// reading uses is kept, grown, freed or taken from elsewhere, just below and just
// above it; each long text is followed by a small one, so that a view left into the
// previous reading's storage shows (under AddressSanitizer, kept storage is poisoned
// between readings, so any such view fails at once).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/daemon/codec.hpp"
#include "kiv/daemon/session_digest.hpp"
#include "kiv/records/json.hpp"
#include "kiv/sys/file_lines.hpp"
#include "session_fixture.hpp"
#include "test_support.hpp"

namespace {

using namespace session_test;
using kiv::term::Digest;
using kiv::term::ProjectionOptions;
using kiv::term::TranscriptItem;

enum class Shape { Text, Object, Array, NeedsTheScanner };

const char* name_of(Shape shape) {
  switch (shape) {
    case Shape::Text: return "text";
    case Shape::Object: return "object";
    case Shape::Array: return "array";
    case Shape::NeedsTheScanner: return "object of -0";
  }
  return "?";
}

// A JSON value of exactly `bytes` bytes: one string, an object of many small values,
// an array of many numbers, or an object whose values are -0 (which the fast path
// leaves to the scanner); the last two end in a string that makes the size exact.
std::string value_of(Shape shape, std::size_t bytes) {
  if (shape == Shape::Text) return "\"" + std::string(bytes - 2, 'x') + "\"";
  const bool object = shape != Shape::Array;
  std::string out(1, object ? '{' : '[');
  constexpr std::size_t kRoomForTheEnd = 40;
  for (std::size_t i = 0; out.size() + kRoomForTheEnd < bytes; ++i) {
    if (object) out += "\"k" + std::to_string(i) + "\":";
    out += shape == Shape::NeedsTheScanner ? "-0" : std::to_string(i % 1000);
    out += ',';
  }
  const std::string end_key = object ? "\"end\":" : "";
  const std::size_t filler = bytes - out.size() - end_key.size() - 3;  // quotes and the closing bracket
  out += end_key + "\"" + std::string(filler, 'y') + "\"" + (object ? '}' : ']');
  return out;
}

// The line `before` + value + `after`, exactly `bytes` long.
std::string line_of(std::size_t bytes, Shape shape, std::string_view before, std::string_view after) {
  return std::string(before) + value_of(shape, bytes - before.size() - after.size()) + std::string(after);
}

// The length of the string of a text-heavy line_of.
std::size_t string_bytes(std::size_t bytes, std::string_view before, std::string_view after) {
  return bytes - before.size() - after.size() - 2;
}

constexpr std::string_view kTs = R"("ts":"2024-05-01T10:00:00Z")";

constexpr std::string_view kAgentBefore = R"({"role":"agent","text":)";
const std::string kAfterValue = "," + std::string(kTs) + "}";

std::string record_line(std::size_t bytes, Shape shape) {
  if (shape == Shape::Text) return line_of(bytes, shape, kAgentBefore, kAfterValue);
  return line_of(bytes, shape, R"({"role":"tool","tool":{"name":"Read","arg":"a"},"result":)", "," + std::string(kTs) + "}");
}

std::string context_line_of(std::size_t bytes, Shape shape) {
  if (shape == Shape::Text) return line_of(bytes, shape, R"({"context_kind":"note","body":)", "," + std::string(kTs) + "}");
  return line_of(bytes, shape, R"({"context_kind":"note","body":"b","detail":)", "," + std::string(kTs) + "}");
}

const std::string kSmallRecord = R"({"role":"input","text":"last","ts":"2024-05-01T11:00:00Z"})";
const std::string kSmallContext = R"({"context_kind":"small","body":"s","ts":"2024-05-01T11:30:00Z"})";

struct Size {
  std::size_t bytes;
  const char* where;
};

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * 1024;

// Both sides of each size where a reading's storage changes hands: where the fast
// parser first grows and then doubles, where texts leave the thread's own tape for
// the shared one (and lines leave the log reader's block), where the scanner's
// storage is no longer kept, and where texts leave the shared tape for storage of
// their own.
std::vector<Size> sizes(bool largest_too) {
  std::vector<Size> out;
  const auto around = [&](std::size_t at, const char* where) {
    out.push_back({at - 1, where});
    out.push_back({at + 1, where});
  };
  around(64 * KiB, "first growth of the fast parser");
  around(128 * KiB, "the fast parser doubles");
  static_assert(kiv::records::kThreadTapeText == kiv::sys::FileLines::kBlock);
  around(kiv::records::kThreadTapeText, "the thread's own tape and the log reader's block");
  around(kiv::records::kKeptOwnText, "the scanner's storage is freed after the text");
  if (largest_too) around(kiv::records::kSharedTapeText, "the shared tape");
  return out;
}

// The digest of the records and notes of a log as the reference readers give it.
Digest reference_log_digest(const std::string& log, const ProjectionOptions& options = {}) {
  return kiv::term::project(
      kiv::daemon::merge_contexts(kiv::daemon::load_log_records("s", log), kiv::daemon::load_log_contexts(log)), options);
}

std::size_t text_bytes_of(const Digest& digest) {
  std::size_t bytes = 0;
  for (const auto& turn : digest.turns) {
    if (turn.input) bytes += turn.input->size();
    for (const auto& entry : turn.entries) {
      if (const std::string* agent = entry.agent_text()) bytes += agent->size();
      if (const auto* context = entry.context()) bytes += context->body.size();
    }
  }
  return bytes;
}

// The shapes of every size, and the text-heavy one only at the largest.
template <class Check>
void for_each_case(Check&& check) {
  for (const Size& size : sizes(true)) {
    for (const Shape shape : {Shape::Text, Shape::Object, Shape::Array, Shape::NeedsTheScanner}) {
      if (size.bytes > kiv::records::kThreadTapeText * 8 && shape != Shape::Text) continue;
      SCOPED_TRACE(std::to_string(size.bytes) + " bytes, " + name_of(shape) + ", " + size.where);
      check(size.bytes, shape);
    }
  }
}

TEST(LongLines, EachTranscriptReaderThenASmallLine) {
  for_each_case([](std::size_t bytes, Shape shape) {
    const std::string line = record_line(bytes, shape);
    ASSERT_EQ(line.size(), bytes);
    const auto record = kiv::term::parse_record(line);
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->ts, "2024-05-01T10:00:00Z");
    if (shape == Shape::Text) {
      EXPECT_EQ(record->text.size(), string_bytes(bytes, kAgentBefore, kAfterValue));
    }
    const auto small = kiv::term::parse_record(kSmallRecord);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->text, "last");

    const std::string note = context_line_of(bytes, shape);
    const auto context = kiv::term::parse_context(note);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->ts, "2024-05-01T10:00:00Z");
    const auto small_context = kiv::term::parse_context(kSmallContext);
    ASSERT_TRUE(small_context);
    EXPECT_EQ(small_context->context_kind, "small");

    for (const std::string* text : {&line, &note}) {
      const auto outline = kiv::term::outline_log_line(*text);
      EXPECT_EQ(outline.ts, "2024-05-01T10:00:00Z");
      const auto next = kiv::term::outline_log_line(kSmallRecord);
      EXPECT_EQ(next.kind, kiv::term::LogLineOutline::Kind::Record);
      // The first outline's timestamp is its own, whatever was read since.
      EXPECT_EQ(outline.ts, "2024-05-01T10:00:00Z");
      EXPECT_EQ(next.ts, "2024-05-01T11:00:00Z");
    }
  });
}

// The fault this table was made for: the log path kept the timestamp of a line as a
// view into the reading's storage, which a line past 256 KiB freed.
TEST(LongLines, TheLogPathOfALongLineThenASmallOne) {
  const std::string log = R"({"role":"agent","text":")" + std::string(300'000, 'x') + R"(","ts":"2024-05-01T10:00:00Z"})" +
                          "\n" + kSmallRecord + "\n";
  const Digest digest = kiv::daemon::project_log("s", log, {});
  EXPECT_EQ(digest, reference_log_digest(log));
  ASSERT_EQ(digest.turns.size(), 2u);
  EXPECT_EQ(digest.turns[1].input, "last");
}

TEST(LongLines, TheLogPathInMemoryAndFromTheFile) {
  Home home;
  const auto folder = home.session("long");
  for_each_case([&](std::size_t bytes, Shape shape) {
    for (const bool note_first : {false, true}) {
      const std::string log = (note_first ? context_line_of(bytes, shape) : record_line(bytes, shape)) + "\n" +
                              kSmallRecord + "\n" + kSmallContext + "\n";
      const Digest expected = reference_log_digest(log);
      EXPECT_EQ(kiv::daemon::project_log("s", log, {}), expected);
      put(folder / "digest.log", log);
      const auto from_file = kiv::daemon::project_log_file("s", folder, {});
      ASSERT_TRUE(from_file) << from_file.error().to_string();
      EXPECT_EQ(*from_file, expected);
      if (shape == Shape::Text && !note_first) {
        EXPECT_GT(text_bytes_of(*from_file), bytes / 2);
      }
    }
  });
}

TEST(LongLines, TheLivePathReadsTheExtractorsLongLines) {
  Home home;
  home.register_adapter("longlines", home.script_digest_section());
  home.session_with_info("live", "s1", "longlines");
  for (const Size& size : sizes(false)) {
    for (const Shape shape : {Shape::Text, Shape::Object, Shape::NeedsTheScanner}) {
      SCOPED_TRACE(std::to_string(size.bytes) + " bytes, " + name_of(shape) + ", " + size.where);
      const std::string transcript = record_line(size.bytes, shape) + "\n" + kSmallRecord + "\n";
      put(home.transcript("s1"), transcript);
      std::vector<TranscriptItem> items;
      for (const std::string_view line : kiv::sys::split_lines(transcript)) {
        items.emplace_back(TranscriptItem::Record{kiv::term::parse_record(line).value()});
      }
      const auto digest = kiv::daemon::project_session("live", {});
      ASSERT_TRUE(digest) << digest.error().to_string();
      EXPECT_EQ(*digest, kiv::term::project(items, ProjectionOptions{}));
    }
  }
}

TEST(LargeFrames, EachFrameThenASmallOne) {
  using kiv::daemon::Envelope;
  std::vector<Size> frame_sizes = sizes(false);
  frame_sizes.push_back({kiv::daemon::MAX_FRAME_LEN, "the largest frame"});
  for (const Size& size : frame_sizes) {
    for (const Shape shape : {Shape::Text, Shape::Object, Shape::Array, Shape::NeedsTheScanner}) {
      if (size.bytes > kiv::records::kThreadTapeText * 8 && shape != Shape::Text) continue;
      SCOPED_TRACE(std::to_string(size.bytes) + " bytes, " + name_of(shape) + ", " + size.where);
      constexpr std::string_view kBefore = R"({"protocol_version":1,"kind":"digest_result","payload":{"value":)";
      const std::string body = line_of(size.bytes, shape, kBefore, "}}");
      const std::string small = R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain"}})";
      ScriptedReader reader(length_prefix(static_cast<std::uint32_t>(body.size())) + body +
                            length_prefix(static_cast<std::uint32_t>(small.size())) + small);
      const auto large = kiv::daemon::read_frame(reader);
      ASSERT_TRUE(large) << large.error().to_string();
      EXPECT_EQ(large->kind, "digest_result");
      const auto next = kiv::daemon::read_frame(reader);
      ASSERT_TRUE(next) << next.error().to_string();
      EXPECT_EQ(next->kind, "hello");
      // The large frame's payload is its own, whatever was read since.
      const kiv::records::Json& value = large->payload.at("value");
      if (shape == Shape::Text) {
        EXPECT_EQ(value.get_ref<const std::string&>().size(), string_bytes(size.bytes, kBefore, "}}"));
      } else {
        EXPECT_EQ(value.back().get_ref<const std::string&>().front(), 'y');
      }
    }
  }
}

}  // namespace

namespace {

// A body that never comes whole leaves the storage it was to land in as it found it.
TEST(LargeFrames, AFrameCutShortThenAWholeOne) {
  const std::string small = R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain"}})";
  for (const std::size_t announced : {std::size_t{100}, kiv::records::kThreadTapeText + 1}) {
    ScriptedReader whole(length_prefix(static_cast<std::uint32_t>(small.size())) + small);
    ASSERT_TRUE(kiv::daemon::read_frame(whole));
    ScriptedReader cut(length_prefix(static_cast<std::uint32_t>(announced)) + small);
    EXPECT_EQ(kiv::daemon::read_frame(cut).error().kind, kiv::sys::IoErrorKind::UnexpectedEof);
    ScriptedReader again(length_prefix(static_cast<std::uint32_t>(small.size())) + small);
    const auto next = kiv::daemon::read_frame(again);
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->kind, "hello");
  }
}

}  // namespace
