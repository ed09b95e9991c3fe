// Fuzz inputs that grow: a marker in a small input repeats the bytes before it until a
// line, a frame body or the whole text reaches one of the sizes where readers change
// how they keep their storage; and the libFuzzer mutator that adds such markers rarely.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::fuzz {

// The sizes where the JSON readers keep or let go of their per-thread storage or change
// their path (bytes of text, events, bytes of unescaped strings), and the frame limit.
// Grown inputs aim just below and just above each; edit this list when those move.
inline constexpr std::array<std::size_t, 6> kGrowthSizes{
    16 * 1024, 64 * 1024, 256 * 1024, 1024 * 1024, 4 * 1024 * 1024, 16 * 1024 * 1024,
};

// Markers add no copies past this many bytes of the grown input: room for a piece just
// below the largest size and one just above it.
inline constexpr std::size_t kMaxGrownBytes = 2 * kGrowthSizes.back() + kGrowthSizes.back() / 8;

// What a size counts in the inputs of a target.
enum class Pieces : std::uint8_t {
  Whole,   // the input is one text
  Lines,   // each line, without its line feed
  Frames,  // each frame body; a whole frame's length becomes that of its grown body
};

// A marker is these bytes (never in UTF-8 text) and three more: the shape (Growth's
// unit, count_copies and numbered), the index into kGrowthSizes (modulo their number)
// and the offset from that size as a signed byte.
inline constexpr std::string_view kGrowthMarker{"\xFF\xFE", 2};
inline constexpr std::size_t kGrowthMarkerBytes = kGrowthMarker.size() + 3;

struct Growth {
  std::size_t unit = 1;       // the bytes just before the marker that repeat: 1 to 64
  bool count_copies = false;  // the size is the number of times the unit stands, not bytes of the piece
  bool numbered = false;      // each copy's first run of digits counts up, so that keys differ
  std::size_t size_index = 0;
  int offset = 0;  // -128 to 127

  bool operator==(const Growth&) const = default;
};

// The marker's bytes.
std::string growth_marker(const Growth& growth);

// The input with each marker replaced by the copies it asks for. In bytes the piece
// grows to the size plus the offset, counting the bytes after the marker as they stand,
// or less by under one unit; in copies the unit stands that many times in a row. The
// unit is cut to the piece's bytes before the marker. Marker bytes without three bytes
// after them are left as they are, and so is an input without markers.
std::string grown(std::string_view input, Pieces pieces);

// The input without its markers; frames keep lengths that match their bodies.
std::string without_growth(std::string_view input, Pieces pieces);

// The environment variable that bounds the sizes the mutator aims at, in bytes: a short
// run cannot afford the largest, which take minutes when they hold many small values.
inline constexpr const char* kGrowthLimitVariable = "KIV_FUZZ_GROWTH_LIMIT";

// The body of LLVMFuzzerCustomMutator: libFuzzer's own mutation, then, once in a while,
// one marker aimed at a size (inside a JSON string or after an element) and the others
// dropped, else every marker dropped, so that most runs stay small and fast. Smaller
// sizes are picked more often than larger ones, in proportion to the time they take.
// Only the mutator heeds kGrowthLimitVariable: a kept input grows the same everywhere.
std::size_t mutate_with_growth(Pieces pieces, std::uint8_t* data, std::size_t size, std::size_t max_size,
                               unsigned seed);

}  // namespace kiv::fuzz
