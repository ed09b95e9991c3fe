#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kiv/records/json.hpp"

namespace {

using kiv::records::Json;
using kiv::records::JsonTape;
using kiv::records::ParsedJsonText;
using kiv::records::read_json_text;
using kiv::records::kSharedTapeText;
using kiv::records::kThreadTapeText;
namespace detail = kiv::records::detail;

// A JSON string of exactly `bytes` bytes.
std::string text_of(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; }

// An array of small numbers of exactly `bytes` bytes.
std::string numbers_of(std::size_t bytes) {
  std::string text = "[0";
  while (text.size() + 4 < bytes) text += ",12";
  text.append(bytes - text.size() - 1, ' ');
  return text + "]";
}

// The fast path has no limit of size of its own: whatever a tape keeps, every valid
// text it can read is read that way.
TEST(JsonTapeStorage, TheFastPathReadsAValidTextOfAnySize) {
  for (const std::size_t bytes : {kThreadTapeText, kThreadTapeText + 1, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                                  kSharedTapeText, kSharedTapeText + 1}) {
    for (const std::string& text : {text_of(bytes), numbers_of(bytes)}) {
      JsonTape tape;
      tape.parse(text, JsonTape::Offsets::Skipped);
      EXPECT_FALSE(tape.syntax_error()) << bytes;
      EXPECT_FALSE(tape.has_offsets()) << bytes << ": not read by the fast path";
    }
  }
}

// A thread keeps the storage of texts up to kThreadTapeText; the process keeps one
// tape's storage for texts up to kSharedTapeText; anything larger is freed once read.
TEST(JsonTapeStorage, WhatTheThreadAndTheProcessKeepAtEachEdge) {
  // What a tape may keep for texts up to `bytes`: the parser and the padded copy, and
  // the other paths' storage for a text of at most kKeptOwnText (a word and its
  // offset per byte at worst, and the strings).
  const auto bound = [](std::size_t bytes) { return 15 * bytes + 13 * kiv::records::kKeptOwnText; };
  ASSERT_TRUE(read_json_text<Json>(text_of(kThreadTapeText)));
  const std::size_t thread_kept = detail::thread_tape_kept_bytes();
  EXPECT_GE(thread_kept, kThreadTapeText);
  EXPECT_LE(thread_kept, bound(kThreadTapeText));

  // One byte more is read on the shared tape: the thread's keeps what it kept.
  ASSERT_TRUE(read_json_text<Json>(text_of(kThreadTapeText + 1)));
  EXPECT_EQ(detail::thread_tape_kept_bytes(), thread_kept);
  EXPECT_GE(detail::shared_tape_kept_bytes(), kThreadTapeText + 1);

  ASSERT_TRUE(read_json_text<Json>(text_of(kSharedTapeText)));
  const std::size_t shared_kept = detail::shared_tape_kept_bytes();
  EXPECT_GE(shared_kept, kSharedTapeText);
  EXPECT_LE(shared_kept, bound(kSharedTapeText));

  // One byte more gets storage of its own, freed after it.
  ASSERT_TRUE(read_json_text<Json>(text_of(kSharedTapeText + 1)));
  EXPECT_EQ(detail::shared_tape_kept_bytes(), shared_kept);
  EXPECT_EQ(detail::thread_tape_kept_bytes(), thread_kept);
}

// With offsets, a text is read by the scanner: its storage is kept after a text of
// kKeptOwnText bytes, freed after one of a byte more.
TEST(JsonTapeStorage, TheScannersStorageIsKeptUpToItsEdge) {
  using kiv::records::kKeptOwnText;
  JsonTape tape;
  tape.parse(text_of(kKeptOwnText), JsonTape::Offsets::Counted);
  ASSERT_TRUE(tape.has_offsets());
  tape.release();
  EXPECT_GE(tape.kept_bytes(), kKeptOwnText);
  tape.parse(text_of(kKeptOwnText + 1), JsonTape::Offsets::Counted);
  ASSERT_TRUE(tape.has_offsets());
  tape.release();
  EXPECT_LT(tape.kept_bytes(), 64u);  // an empty string's own room
}

TEST(JsonTapeStorage, TwoReadingsAliveAtOnceKeepTheirOwnValues) {
  for (const std::size_t bytes : {std::size_t{64}, kThreadTapeText + 1}) {
    const std::string first = R"({"a":)" + text_of(bytes) + "}";
    const std::string second = R"({"b":[1,2,3],"c":"other"})";
    ParsedJsonText one(first);
    ParsedJsonText two(second);
    ParsedJsonText three(first);
    EXPECT_EQ(one.read<Json>().value(), Json::parse(first)) << bytes;
    EXPECT_EQ(two.read<Json>().value(), Json::parse(second)) << bytes;
    EXPECT_EQ(three.read<Json>().value(), Json::parse(first)) << bytes;
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The string of the first entry of the text's object, kept past its reading.
std::string_view string_kept_past_its_reading(const std::string& text) {
  std::string_view kept;
  ParsedJsonText parsed(text);
  (void)parsed.root().for_each_entry([&](std::string_view, const kiv::records::JsonTapeView& value, const auto&) {
    kept = value.string();
    return std::optional<kiv::records::ReadError>{};
  });
  return kept;
}

// Storage kept for the next reading holds nothing a view may still read: reading it
// through a view of an ended reading is caught, whichever tape it was.
TEST(JsonTapeStorageDeathTest, AViewKeptPastItsReadingIsCaught) {
  for (const std::size_t bytes : {std::size_t{64}, kThreadTapeText + 1}) {
    const std::string text = R"({"a":)" + text_of(bytes) + "}";
    EXPECT_DEATH(
        {
          const std::string_view kept = string_kept_past_its_reading(text);
          volatile char first = kept[0];
          (void)first;
        },
        "use-after-poison")
        << bytes;
  }
}
#endif

}  // namespace
