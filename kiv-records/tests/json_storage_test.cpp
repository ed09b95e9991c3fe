#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// An array of small numbers of exactly `bytes` bytes, `first` the first of them.
std::string numbers_of(std::size_t bytes, std::string_view first = "0") {
  std::string text = "[" + std::string(first);
  while (text.size() + 4 < bytes) text += ",12";
  text.append(bytes - text.size() - 1, ' ');
  return text + "]";
}

// The same holding -0, which only the scanner reads as the library does.
std::string minus_zero_numbers_of(std::size_t bytes) { return numbers_of(bytes, "-0"); }

// The same left unclosed, which only the library reads, to its error at the end.
std::string unclosed_numbers_of(std::size_t bytes) {
  std::string text = numbers_of(bytes);
  text.back() = ' ';
  return text;
}

// What a sequence of readings leaves kept, after each reading.
enum class Kept { MoreThanBefore, AsBefore, AsAfterTheFirst };

struct Step {
  std::string text;
  Kept kept;
  // Read as a string, which fails, so that the text is read again with offsets.
  bool read_fails = false;
};

// Reads each step's text as a whole and checks what `kept_bytes` says after it.
template <class KeptBytes>
void read_in_turn(const std::vector<Step>& steps, KeptBytes kept_bytes) {
  std::size_t before = kept_bytes();
  std::size_t first = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("reading " + std::to_string(i) + " of " + std::to_string(step.text.size()) + " bytes");
    if (step.read_fails) {
      ASSERT_FALSE(read_json_text<std::string>(step.text));
    } else {
      ASSERT_TRUE(read_json_text<Json>(step.text));
    }
    const std::size_t after = kept_bytes();
    if (i == 0) first = after;
    switch (step.kept) {
      case Kept::MoreThanBefore: EXPECT_GT(after, before); break;
      case Kept::AsBefore: EXPECT_EQ(after, before); break;
      case Kept::AsAfterTheFirst: EXPECT_EQ(after, first); break;
    }
    before = after;
  }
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

// What one tape keeps once a sequence of readings has ended: the parser and the copy
// up to the largest text it keeps, nothing of a larger one; the storage of the scanner
// and the library after a text up to kKeptOwnText, and none after a larger one, even
// while the tape keeps a parser.
TEST(JsonTapeStorage, WhatATapeKeepsAfterEachSequence) {
  using kiv::records::kKeptOwnText;
  enum class Path { Fast, Scanner, Library };
  struct Reading {
    std::string text;
    JsonTape::Offsets offsets;
    Path path;
  };
  enum class Keeps { AsAfterTheFirst, MoreThanAfterTheFirst, Nothing };
  struct Case {
    const char* what;
    std::size_t largest_kept;
    std::vector<Reading> readings;
    std::size_t capacity_at_least;
    Keeps keeps;
  };
  constexpr auto kSkipped = JsonTape::Offsets::Skipped;
  constexpr auto kCounted = JsonTape::Offsets::Counted;
  const std::size_t over_half = kThreadTapeText / 2 + 1;
  const std::size_t over_own = kKeptOwnText + 1;
  const Case cases[] = {
      {"a thread's, after a text just over half its largest",
       kThreadTapeText,
       {{numbers_of(over_half), kSkipped, Path::Fast}, {numbers_of(64), kSkipped, Path::Fast}},
       over_half,
       Keeps::AsAfterTheFirst},
      {"a thread's, after its largest text",
       kThreadTapeText,
       {{numbers_of(kThreadTapeText), kSkipped, Path::Fast}, {numbers_of(64), kSkipped, Path::Fast}},
       kThreadTapeText,
       Keeps::AsAfterTheFirst},
      {"a thread's, after a text over its largest",
       kThreadTapeText,
       {{numbers_of(64), kSkipped, Path::Fast}, {numbers_of(kThreadTapeText + 1), kSkipped, Path::Fast}},
       0,
       Keeps::Nothing},
      {"a thread's, after its largest text holding -0",
       kThreadTapeText,
       {{numbers_of(kThreadTapeText), kSkipped, Path::Fast},
        {minus_zero_numbers_of(kThreadTapeText), kSkipped, Path::Scanner}},
       kThreadTapeText,
       Keeps::MoreThanAfterTheFirst},
      {"the shared one, after the scanner's largest kept text",
       kSharedTapeText,
       {{numbers_of(64), kSkipped, Path::Fast}, {numbers_of(kKeptOwnText), kCounted, Path::Scanner}},
       64,
       Keeps::MoreThanAfterTheFirst},
      {"the shared one, after a text over the scanner's largest, with offsets",
       kSharedTapeText,
       {{numbers_of(64), kSkipped, Path::Fast}, {numbers_of(over_own), kCounted, Path::Scanner}},
       64,
       Keeps::AsAfterTheFirst},
      {"the shared one, after a text over the scanner's largest holding -0",
       kSharedTapeText,
       {{numbers_of(over_own), kSkipped, Path::Fast}, {minus_zero_numbers_of(over_own), kSkipped, Path::Scanner}},
       over_own,
       Keeps::AsAfterTheFirst},
      {"the shared one, after a text over the library's largest",
       kSharedTapeText,
       {{numbers_of(over_own), kSkipped, Path::Fast}, {unclosed_numbers_of(over_own), kSkipped, Path::Library}},
       over_own,
       Keeps::AsAfterTheFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JsonTape tape(c.largest_kept);
    std::size_t first = 0;
    for (const Reading& r : c.readings) {
      tape.parse(r.text, r.offsets);
      // Each text takes the path it is meant to try.
      ASSERT_EQ(tape.syntax_error().has_value(), r.path == Path::Library) << r.text.size();
      if (r.path != Path::Library) {
        ASSERT_EQ(tape.has_offsets(), r.path == Path::Scanner) << r.text.size();
      }
      tape.release();
      if (first == 0) first = tape.kept_bytes();
    }
    switch (c.keeps) {
      case Keeps::AsAfterTheFirst: EXPECT_EQ(tape.kept_bytes(), first); break;
      case Keeps::MoreThanAfterTheFirst: EXPECT_GE(tape.kept_bytes(), first + c.readings.back().text.size()); break;
      case Keeps::Nothing:
        EXPECT_EQ(tape.capacity(), 0u);
        EXPECT_LT(tape.kept_bytes(), 64u);  // an empty string's own room
        break;
    }
    EXPECT_GE(tape.capacity(), c.capacity_at_least);
  }
}

// A thread's tape is lent to each of its readings in turn, and keeps what they needed:
// grown for a larger text up to kThreadTapeText, it serves the smaller ones after it
// as it is, and the scanner's storage stays too.
TEST(JsonTapeStorage, AThreadsTapeServesEachOfItsReadingsInTurn) {
  const std::vector<Step> steps = {
      {numbers_of(64), Kept::MoreThanBefore},
      {numbers_of(kThreadTapeText), Kept::MoreThanBefore},
      {numbers_of(64), Kept::AsBefore},
      {numbers_of(kThreadTapeText / 2 + 1), Kept::AsBefore},
      {minus_zero_numbers_of(kThreadTapeText), Kept::MoreThanBefore},
      {numbers_of(kThreadTapeText), Kept::AsBefore, true},
      {numbers_of(64), Kept::AsBefore},
      {numbers_of(kThreadTapeText + 1), Kept::AsBefore},  // read on the shared tape
  };
  // A thread of its own, whose tape no other test has used.
  std::thread([&] { read_in_turn(steps, detail::thread_tape_kept_bytes); }).join();
}

// The process's tape keeps the scanner's storage after texts up to kKeptOwnText and
// frees it after larger ones, whatever made the scanner read them.
TEST(JsonTapeStorage, TheSharedTapeKeepsTheScannersStorageUpToItsEdge) {
  using kiv::records::kKeptOwnText;
  const std::size_t over = kKeptOwnText + 1;
  read_in_turn(
      {
          {minus_zero_numbers_of(over), Kept::AsAfterTheFirst},
          {numbers_of(over), Kept::AsAfterTheFirst},
          {numbers_of(over), Kept::AsAfterTheFirst, true},
          {minus_zero_numbers_of(kKeptOwnText), Kept::MoreThanBefore},
          {numbers_of(kKeptOwnText), Kept::AsBefore, true},
          {minus_zero_numbers_of(over), Kept::AsAfterTheFirst},
      },
      detail::shared_tape_kept_bytes);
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
