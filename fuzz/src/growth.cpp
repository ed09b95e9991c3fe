#include "kiv/fuzz/growth.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <vector>

// libFuzzer's own mutation, present only in the fuzz programs.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size)
    __attribute__((weak));

namespace kiv::fuzz {
namespace {

constexpr std::size_t kMaxUnit = 64;
constexpr std::uint8_t kUnitBits = 0x3F;
constexpr std::uint8_t kCountCopiesBit = 0x40;
constexpr std::uint8_t kNumberedBit = 0x80;
constexpr std::size_t kFrameHeaderBytes = 4;

// One mutation in this many aims a marker at a size. A grown run takes as long as a
// hundred small ones or so (the sizes are picked so that each takes about the same
// share of time): at this rate grown runs take under a tenth of a fuzz run.
constexpr unsigned kGrowOneIn = 1024;
// How far from a size the mutator aims, past the unit's own bytes in the piece's bytes.
constexpr int kNear = 8;

Growth decode(std::string_view params) {
  const auto shape = static_cast<std::uint8_t>(params[0]);
  return Growth{
      .unit = static_cast<std::size_t>(shape & kUnitBits) + 1,
      .count_copies = (shape & kCountCopiesBit) != 0,
      .numbered = (shape & kNumberedBit) != 0,
      .size_index = static_cast<std::uint8_t>(params[1]) % kGrowthSizes.size(),
      .offset = static_cast<std::int8_t>(params[2]),
  };
}

// Where the next whole marker starts, if any does at or after `from`.
std::size_t find_marker(std::string_view text, std::size_t from) {
  const std::size_t at = text.find(kGrowthMarker, from);
  if (at == std::string_view::npos || at + kGrowthMarkerBytes > text.size()) return std::string_view::npos;
  return at;
}

// The bytes a piece still takes after a marker, markers left out: up to its line feed
// when pieces are lines.
std::size_t literal_bytes_ahead(std::string_view rest, bool lines) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < rest.size()) {
    const std::size_t marker = find_marker(rest, at);
    const std::string_view literal = rest.substr(at, (marker == std::string_view::npos ? rest.size() : marker) - at);
    if (const std::size_t feed = literal.find('\n'); lines && feed != std::string_view::npos) return count + feed;
    count += literal.size();
    if (marker == std::string_view::npos) break;
    at = marker + kGrowthMarkerBytes;
  }
  return count;
}

// Counts up a run of decimal digits in place, back to all zeros after all nines.
void count_up(std::string& digits) {
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) {
    if (*digit != '9') {
      ++*digit;
      return;
    }
    *digit = '0';
  }
}

void append_copies(std::string& out, const std::string& unit, std::size_t copies, bool numbered) {
  out.reserve(out.size() + copies * unit.size());
  const std::size_t first = numbered ? unit.find_first_of("0123456789") : std::string::npos;
  if (first == std::string::npos) {
    if (unit.size() == 1) {
      out.append(copies, unit[0]);
    } else {
      for (std::size_t n = 0; n < copies; ++n) out += unit;
    }
    return;
  }
  const std::size_t last = std::min(unit.find_first_not_of("0123456789", first), unit.size());
  std::string counter = unit.substr(first, last - first);
  const std::string_view before = std::string_view(unit).substr(0, first);
  const std::string_view after = std::string_view(unit).substr(last);
  for (std::size_t n = 0; n < copies; ++n) {
    count_up(counter);
    out.append(before).append(counter).append(after);
  }
}

// Adds the copies one marker asks for to the piece that starts at `piece_start` in `out`.
void grow_piece_end(std::string& out, std::size_t piece_start, const Growth& growth, std::size_t ahead) {
  const std::size_t have = out.size() - piece_start;
  const std::size_t unit_bytes = std::min(growth.unit, have);
  if (unit_bytes == 0) return;
  const std::string unit = out.substr(out.size() - unit_bytes);
  const auto target = static_cast<long long>(kGrowthSizes[growth.size_index]) + growth.offset;
  std::size_t copies = 0;
  if (growth.count_copies) {
    copies = target > 1 ? static_cast<std::size_t>(target - 1) : 0;
  } else if (const auto piece = static_cast<long long>(have + ahead); target > piece) {
    copies = static_cast<std::size_t>(target - piece) / unit_bytes;
  }
  const std::size_t room = out.size() < kMaxGrownBytes ? (kMaxGrownBytes - out.size()) / unit_bytes : 0;
  append_copies(out, unit, std::min(copies, room), growth.numbered);
}

// Appends one text (a whole input or a frame body) grown.
void append_grown(std::string& out, std::string_view raw, Pieces pieces) {
  const bool lines = pieces == Pieces::Lines;
  std::size_t piece_start = out.size();
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t marker = find_marker(raw, at);
    const std::string_view literal = raw.substr(at, (marker == std::string_view::npos ? raw.size() : marker) - at);
    out.append(literal);
    if (const std::size_t feed = literal.rfind('\n'); lines && feed != std::string_view::npos) {
      piece_start = out.size() - (literal.size() - feed - 1);
    }
    if (marker == std::string_view::npos) break;
    at = marker + kGrowthMarkerBytes;
    const Growth growth = decode(raw.substr(marker + kGrowthMarker.size(), 3));
    grow_piece_end(out, piece_start, growth, literal_bytes_ahead(raw.substr(at), lines));
  }
}

void append_without_markers(std::string& out, std::string_view raw) {
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t marker = find_marker(raw, at);
    out.append(raw.substr(at, (marker == std::string_view::npos ? raw.size() : marker) - at));
    if (marker == std::string_view::npos) break;
    at = marker + kGrowthMarkerBytes;
  }
}

void append_frame_length(std::string& out, std::size_t length) {
  const auto value = static_cast<std::uint32_t>(length);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The texts markers stand in: the whole input, or each frame's body. A frame whose
// length runs past the input has the rest for its body and keeps its length; fewer
// bytes than a length at the end are no frame and are kept as they are.
struct Text {
  std::string_view header;  // the frame's length, or the bytes that make no frame
  std::string_view body;
  bool whole_frame = false;
};

std::vector<Text> texts_of(std::string_view input, Pieces pieces) {
  if (pieces != Pieces::Frames) return {Text{{}, input, false}};
  std::vector<Text> texts;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::string_view rest = input.substr(at);
    if (rest.size() < kFrameHeaderBytes) {
      texts.push_back(Text{rest, {}, false});
      break;
    }
    std::uint32_t length = 0;
    for (std::size_t n = 0; n < kFrameHeaderBytes; ++n) length = (length << 8) | static_cast<unsigned char>(rest[n]);
    const std::string_view header = rest.substr(0, kFrameHeaderBytes);
    if (length > rest.size() - kFrameHeaderBytes) {
      texts.push_back(Text{header, rest.substr(kFrameHeaderBytes), false});
      break;
    }
    texts.push_back(Text{header, rest.substr(kFrameHeaderBytes, length), true});
    at += kFrameHeaderBytes + length;
  }
  return texts;
}

// The markers in the texts' bodies (frames' lengths hold none).
std::size_t markers_in(std::string_view input, Pieces pieces) {
  std::size_t count = 0;
  for (const Text& text : texts_of(input, pieces)) {
    for (std::size_t at = find_marker(text.body, 0); at != std::string_view::npos;
         at = find_marker(text.body, at + kGrowthMarkerBytes)) {
      ++count;
    }
  }
  return count;
}

// The texts joined again, each body as `append_body` writes it, whole frames with
// the length of what was written.
template <class AppendBody>
std::string joined(const std::vector<Text>& texts, AppendBody&& append_body) {
  std::string out;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    const Text& text = texts[n];
    const std::size_t header_at = out.size();
    out.append(text.header);
    const std::size_t body_at = out.size();
    append_body(out, n, text.body);
    if (text.whole_frame) {
      std::string length;
      append_frame_length(length, out.size() - body_at);
      out.replace(header_at, kFrameHeaderBytes, length);
    }
  }
  return out;
}

// A place where a marker makes sense: after a character of a JSON string (an escape
// counts as one), or after an element of an array or member of an object and its comma.
struct Spot {
  std::size_t at = 0;
  std::size_t unit = 0;
  bool in_string = false;
  bool in_object = false;
};

std::size_t string_character_bytes(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead == '\\') return at + 1 < text.size() && text[at + 1] == 'u' ? 6 : 2;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Read as JSON texts one per line, without a care for their errors.
std::vector<Spot> spots_in(std::string_view text) {
  struct Open {
    bool object;
    std::size_t element_start;
  };
  std::vector<Open> open;
  std::vector<Spot> spots;
  bool in_string = false;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '\n') {
      open.clear();
      in_string = false;
    } else if (in_string) {
      if (c == '"') {
        in_string = false;
      } else {
        const std::size_t bytes = string_character_bytes(text, at);
        if (at + bytes > text.size()) break;
        spots.push_back(Spot{at + bytes, bytes, true, false});
        at += bytes;
        continue;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      open.push_back(Open{c == '{', at + 1});
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty()) {
      const std::size_t unit = at + 1 - open.back().element_start;
      if (unit <= kMaxUnit) spots.push_back(Spot{at + 1, unit, false, open.back().object});
      open.back().element_start = at + 1;
    }
    ++at;
  }
  return spots;
}

using Random = std::minstd_rand;

// The largest size the mutator aims at (kGrowthLimitVariable), none when unset.
std::size_t growth_limit() {
  static const std::size_t limit = [] {
    const char* text = std::getenv(kGrowthLimitVariable);
    char* end = nullptr;
    const unsigned long long value = text == nullptr ? 0 : std::strtoull(text, &end, 10);
    if (text == nullptr || end == text || *end != '\0') return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
  }();
  return limit;
}

// Each size whose bytes stay within the limit is picked in inverse proportion to them,
// so that each takes about the same share of time; in copies a size takes a unit's
// bytes per copy. None when even the smallest is over the limit.
std::optional<std::size_t> pick_size(Random& random, std::size_t bytes_per_size) {
  std::array<std::size_t, kGrowthSizes.size()> weights{};
  std::size_t total = 0;
  const std::size_t largest = *std::max_element(kGrowthSizes.begin(), kGrowthSizes.end());
  for (std::size_t n = 0; n < kGrowthSizes.size(); ++n) {
    if (kGrowthSizes[n] * bytes_per_size <= growth_limit()) weights[n] = largest / kGrowthSizes[n];
    total += weights[n];
  }
  if (total == 0) return std::nullopt;
  std::size_t pick = random() % total;
  for (std::size_t n = 0; n < weights.size(); ++n) {
    if (pick < weights[n]) return n;
    pick -= weights[n];
  }
  return std::nullopt;
}

// Around the size, on both sides: a piece in bytes ends up to a unit short of its aim.
int pick_offset(Random& random, const Growth& growth) {
  const int above = kNear + (growth.count_copies ? 0 : static_cast<int>(growth.unit));
  return static_cast<int>(random() % static_cast<unsigned>(kNear + above + 1)) - kNear;
}

// Aims the growth at a size anew; in copies only when the unit is small enough for one.
bool aim(Growth& growth, Random& random) {
  std::optional<std::size_t> size = pick_size(random, growth.count_copies ? growth.unit : 1);
  if (!size && growth.count_copies) {
    growth.count_copies = false;
    size = pick_size(random, 1);
  }
  if (!size) return false;
  growth.size_index = *size;
  growth.offset = pick_offset(random, growth);
  return true;
}

std::optional<Growth> growth_at(const Spot& spot, Random& random) {
  Growth growth;
  growth.unit = spot.unit;
  if (!spot.in_string) {
    growth.count_copies = random() % 2 == 0;
    growth.numbered = spot.in_object || random() % 2 == 0;
  }
  if (!aim(growth, random)) return std::nullopt;
  return growth;
}

struct Place {
  std::size_t text = 0;
  std::size_t at = 0;
};

// The input with a marker aimed anew at a size: one already there when there is one,
// else one added at a spot picked among the strings' characters or the elements.
std::string with_one_growth(std::string_view input, Pieces pieces, Random& random) {
  const std::vector<Text> texts = texts_of(input, pieces);
  std::vector<Place> markers;
  std::vector<std::pair<Place, Spot>> characters;
  std::vector<std::pair<Place, Spot>> elements;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    const std::string_view body = texts[n].body;
    for (std::size_t at = find_marker(body, 0); at != std::string_view::npos;
         at = find_marker(body, at + kGrowthMarkerBytes)) {
      markers.push_back(Place{n, at});
    }
    if (!markers.empty()) continue;  // one of them is aimed anew: no spot is needed
    for (const Spot& spot : spots_in(body)) {
      (spot.in_string ? characters : elements).emplace_back(Place{n, spot.at}, spot);
    }
  }

  Place chosen;
  std::string marker;
  if (!markers.empty()) {
    chosen = markers[random() % markers.size()];
    const std::string_view body = texts[chosen.text].body;
    Growth growth = decode(body.substr(chosen.at + kGrowthMarker.size(), 3));
    if (!aim(growth, random)) return without_growth(input, pieces);
    marker = growth_marker(growth);
  } else {
    const auto& spots = characters.empty() || (!elements.empty() && random() % 2 == 0) ? elements : characters;
    if (spots.empty()) return without_growth(input, pieces);
    const auto& [place, spot] = spots[random() % spots.size()];
    const std::optional<Growth> growth = growth_at(spot, random);
    if (!growth) return without_growth(input, pieces);
    chosen = place;
    marker = growth_marker(*growth);
  }

  return joined(texts, [&](std::string& out, std::size_t n, std::string_view body) {
    if (n != chosen.text) {
      append_without_markers(out, body);
      return;
    }
    const bool replaces = !markers.empty();
    append_without_markers(out, body.substr(0, chosen.at));
    out += marker;
    append_without_markers(out, body.substr(chosen.at + (replaces ? kGrowthMarkerBytes : 0)));
  });
}

}  // namespace

std::string growth_marker(const Growth& growth) {
  const std::size_t unit = std::clamp<std::size_t>(growth.unit, 1, kMaxUnit);
  const auto shape = static_cast<std::uint8_t>((unit - 1) | (growth.count_copies ? kCountCopiesBit : 0) |
                                               (growth.numbered ? kNumberedBit : 0));
  std::string marker(kGrowthMarker);
  marker.push_back(static_cast<char>(shape));
  marker.push_back(static_cast<char>(growth.size_index % kGrowthSizes.size()));
  marker.push_back(static_cast<char>(static_cast<std::int8_t>(std::clamp(growth.offset, -128, 127))));
  return marker;
}

std::string grown(std::string_view input, Pieces pieces) {
  if (find_marker(input, 0) == std::string_view::npos) return std::string(input);
  return joined(texts_of(input, pieces),
                [&](std::string& out, std::size_t, std::string_view body) { append_grown(out, body, pieces); });
}

std::string without_growth(std::string_view input, Pieces pieces) {
  std::string out(input);
  // Bytes on both sides of a marker dropped may make one of their own.
  while (markers_in(out, pieces) > 0) {
    out = joined(texts_of(out, pieces),
                 [](std::string& kept, std::size_t, std::string_view body) { append_without_markers(kept, body); });
  }
  return out;
}

std::size_t mutate_with_growth(Pieces pieces, std::uint8_t* data, std::size_t size, std::size_t max_size,
                               unsigned seed) {
  Random random(seed);
  if (LLVMFuzzerMutate != nullptr) size = LLVMFuzzerMutate(data, size, max_size);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string mutated = random() % kGrowOneIn == 0 ? with_one_growth(input, pieces, random) : std::string();
  if (mutated.empty() || mutated.size() > max_size || markers_in(mutated, pieces) > 1) {
    mutated = without_growth(input, pieces);
  }
  std::copy(mutated.begin(), mutated.end(), data);
  return mutated.size();
}

}  // namespace kiv::fuzz
