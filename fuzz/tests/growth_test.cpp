// Growth markers land where they aim, in lines and frames too, and the mutator's
// markers keep JSON texts JSON.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/fuzz/growth.hpp"
#include "kiv/fuzz/harness.hpp"
#include "kiv/records/json.hpp"
#include "kiv/sys/text.hpp"

namespace {

using kiv::fuzz::Growth;
using kiv::fuzz::grown;
using kiv::fuzz::growth_marker;
using kiv::fuzz::Pieces;

// Tests grown(), which expands growth markers so each piece (the whole text, each line or each
// length-prefixed frame body) aims at a size from kGrowthSizes plus an offset. Tests also
// mutate_with_growth(), whose inserted markers must keep JSON inputs JSON once grown. Each case
// builds its marker with growth_marker(), grows the input, and checks piece lengths, JSON validity
// or frame prefixes. kSmallest, the first size, is the aim that most cases use.
constexpr std::size_t kSmallest = kiv::fuzz::kGrowthSizes[0];

// A unit of 1 grows byte by byte, so the piece lands exactly `offset` bytes from kSmallest, e.g.
// -1 gives kSmallest - 1.
std::string text_growth(int offset) { return growth_marker(Growth{.unit = 1, .offset = offset}); }

struct GrowthCase {
  std::string name;
  std::string input;
  Pieces pieces;
  std::vector<std::size_t> line_lengths;  // of the grown input's lines
};

TEST(Grown, EachPieceReachesTheSizeAimedAt) {
  const std::string members = R"("k000":1,)";
  // Worked from the rows: in "lines as one text" the whole text aims at kSmallest, so "x\n" takes
  // 2 bytes and the grown line gets kSmallest - 2. In "members" the 9-byte copies stop 6 short,
  // less than one unit. With count_copies the aim is a count: the 2 bytes before the marker stand
  // kSmallest + 5 times, giving 1 + 2 * (kSmallest + 5) + 2. An aim already passed adds nothing,
  // and a marker with nothing before it copies nothing.
  const GrowthCase cases[] = {
      {"a string one byte short", R"({"t":"a)" + text_growth(-1) + R"("})", Pieces::Whole, {kSmallest - 1}},
      {"a string one byte over", R"({"t":"a)" + text_growth(1) + R"("})", Pieces::Whole, {kSmallest + 1}},
      // The line after a grown one keeps its length, and so does the one before it.
      {"a line among lines", "x\n[\"a" + text_growth(0) + "\"]\nsmall", Pieces::Lines, {1, kSmallest, 5}},
      {"lines as one text", "x\n\"a" + text_growth(0) + "\"", Pieces::Whole, {1, kSmallest - 2}},
      // Units of 9 bytes: the piece stops less than one unit short of its aim.
      {"members", "{" + members + growth_marker(Growth{.unit = 9, .numbered = true, .offset = 0}) + R"("z":1})",
       Pieces::Whole, {kSmallest - 6}},
      {"a unit cut to the line", "ab\nc" + growth_marker(Growth{.unit = 5, .offset = 0}), Pieces::Lines,
       {2, kSmallest}},
      {"copies counted", "[1," + growth_marker(Growth{.unit = 2, .count_copies = true, .offset = 5}) + "1]",
       Pieces::Whole, {1 + 2 * (kSmallest + 5) + 2}},
      {"an aim below what stands", std::string(kSmallest, 'a') + text_growth(-10), Pieces::Whole, {kSmallest}},
      {"a marker with nothing before it", text_growth(0) + "x", Pieces::Whole, {1}},
      {"a marker cut short", "ab\xFF\xFE\x01", Pieces::Whole, {5}},
  };
  // Lengths come from split_lines, so the expected vectors count no line-feed bytes: "x" gives 1
  // and "small" gives 5.
  for (const GrowthCase& c : cases) {
    const std::string out = grown(c.input, c.pieces);
    std::vector<std::size_t> lengths;
    for (const std::string_view line : kiv::sys::split_lines(out)) lengths.push_back(line.size());
    EXPECT_EQ(lengths, c.line_lengths) << c.name;
  }
}

// Numbered copies of the 9-byte member give each copy its own key. The expected 1001 members are
// the thousand distinct keys k000 to k999 plus "z".
TEST(Grown, NumberedCopiesHaveKeysOfTheirOwn) {
  const std::string input =
      R"({"k000":1,)" + growth_marker(Growth{.unit = 9, .numbered = true, .offset = 0}) + R"("z":1})";
  const auto object = kiv::records::Json::parse(grown(input, Pieces::Whole));
  // The three digits count up to 999 and start again: keys repeat only past a thousand.
  EXPECT_EQ(object.size(), 1001u);
  EXPECT_TRUE(object.contains("k999"));
}

TEST(Grown, AFrameTakesTheLengthOfItsGrownBody) {
  const std::string body = R"({"t":"a)" + text_growth(0) + R"("})";
  const std::string next = R"({"n":1})";
  const std::string out = grown(kiv::fuzz::frame_bytes(body) + kiv::fuzz::frame_bytes(next), Pieces::Frames);
  // The body aims at kSmallest, and {"t":" and "} take 8 bytes of it, so the string gets kSmallest
  // - 8 bytes. The 4-byte prefix is rewritten to the grown body's size, and the next frame is left
  // as it was.
  const std::string grown_body = R"({"t":")" + std::string(kSmallest - 8, 'a') + R"("})";
  EXPECT_EQ(out, kiv::fuzz::frame_bytes(grown_body) + kiv::fuzz::frame_bytes(next));

  // A frame whose length runs past the input grows too, and keeps that length.
  const std::string cut = kiv::fuzz::frame_bytes(body + "more").substr(0, 4 + body.size());
  // Here the prefix claims 4 more bytes than follow. The remaining bytes are grown as the body,
  // and the old prefix is kept unchanged, so it no longer matches the body.
  EXPECT_EQ(grown(cut, Pieces::Frames), cut.substr(0, 4) + grown_body);
}

// This marker combines the largest unit, counted copies and the last size; grown() must still keep
// the result within kMaxGrownBytes.
TEST(Grown, NoInputGrowsPastTheLimit) {
  const std::string input(64, 'a');
  const Growth widest{.unit = 64, .count_copies = true, .size_index = kiv::fuzz::kGrowthSizes.size() - 1};
  EXPECT_LE(grown(input + growth_marker(widest), Pieces::Whole).size(), kiv::fuzz::kMaxGrownBytes);
}

// True when every line of the text is accepted as JSON on its own.
bool is_json_lines(std::string_view text) {
  for (const std::string_view line : kiv::sys::split_lines(text)) {
    if (!kiv::records::Json::accept(line)) return false;
  }
  return true;
}

TEST(MutateWithGrowth, MarkersItAddsKeepJsonTextsJson) {
  struct Seed {
    std::string input;
    Pieces pieces;
  };
  const Seed seeds[] = {
      {R"({"role":"agent","text":"on it \u00e9\n","n":[1,2,3],"o":{"a":1,"b":2}})", Pieces::Whole},
      {"{\"a\":[\"x\",\"y\"]}\n{\"b\":{\"k1\":1,\"k2\":2}}\n", Pieces::Lines},
      {kiv::fuzz::frame_bytes(R"({"p":["a","b"]})") + kiv::fuzz::frame_bytes(R"({"q":"r"})"), Pieces::Frames},
  };
  for (const Seed& seed : seeds) {
    int grown_inputs = 0;
    // Mutation numbers run on until 8 of them have added a marker. A mutation that added none must
    // return the seed byte for byte.
    for (unsigned n = 0; grown_inputs < 8; ++n) {
      std::string buffer = seed.input;
      // The 64 spare bytes give the mutator room to insert a marker. Its return value is the new
      // length, and the resize keeps exactly that.
      buffer.resize(seed.input.size() + 64);
      auto* data = reinterpret_cast<std::uint8_t*>(buffer.data());
      buffer.resize(kiv::fuzz::mutate_with_growth(seed.pieces, data, seed.input.size(), buffer.size(), n));
      if (buffer.find(kiv::fuzz::kGrowthMarker) == std::string::npos) {
        EXPECT_EQ(buffer, seed.input) << "mutation " << n << " of " << testing::PrintToString(seed.input);
        continue;
      }
      ++grown_inputs;
      const std::string out = grown(buffer, seed.pieces);
      // A marker the mutator adds must actually make the input larger, not only keep it JSON.
      EXPECT_GT(out.size(), seed.input.size()) << "mutation " << n;
      if (seed.pieces != Pieces::Frames) {
        EXPECT_TRUE(is_json_lines(out)) << "mutation " << n << " of " << testing::PrintToString(seed.input);
        continue;
      }
      // Frames stay whole, each body JSON.
      std::size_t at = 0;
      // Frames are walked by their big-endian 4-byte prefix. Each needs a whole prefix, a body
      // that fits in the output and is JSON, and the walk must end exactly at the output's end.
      while (at < out.size()) {
        ASSERT_GE(out.size() - at, 4u) << "mutation " << n;
        std::uint32_t length = 0;
        for (std::size_t k = 0; k < 4; ++k) length = (length << 8) | static_cast<unsigned char>(out[at + k]);
        ASSERT_LE(length, out.size() - at - 4) << "mutation " << n;
        EXPECT_TRUE(kiv::records::Json::accept(std::string_view(out).substr(at + 4, length))) << "mutation " << n;
        at += 4 + length;
      }
    }
  }
}

}  // namespace
