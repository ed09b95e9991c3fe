// The texts that the test child writes when asked for a number of bytes, so that the
// runner's tests can tell a whole capture from a cut or shuffled one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace test_child {

// `size` bytes of valid UTF-8 (lower-case letters) that change along their length.
inline std::string pattern_text(std::size_t size) {
  std::string text(size, 'a');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return text;
}

// The same letters, each written as a character of three bytes (U+3041 on), so that
// the reads and growths of a capture cut characters. Whole characters for a multiple
// of three bytes.
//
// The letters repeat every 26,000 (which add 7 * 26,000 + 26 = 26 * 7001 to the sum
// taken modulo 26), so that a long text is made, and checked, from one short slice.
constexpr std::size_t kWidePeriod = 3 * 26'000;

// About a MiB of whole periods, to copy long texts from.
inline const std::string& wide_periods() {
  static const std::string periods = [] {
    const std::string letters = pattern_text(40 * kWidePeriod / 3);
    std::string wide;
    for (const char letter : letters) wide += {'\xE3', '\x81', static_cast<char>(0x81 + (letter - 'a'))};
    return wide;
  }();
  return periods;
}

// The `size` bytes of the wide text from byte `first` on, handed to `sink` a slice at
// a time, so that a long text is never held whole.
template <class Sink>
void for_each_wide_slice(std::size_t first, std::size_t size, Sink&& sink) {
  const std::string_view periods = wide_periods();
  const std::size_t most = periods.size() - kWidePeriod;
  for (std::size_t done = 0; done < size;) {
    const std::size_t length = std::min(most, size - done);
    sink(periods.substr((first + done) % kWidePeriod, length));
    done += length;
  }
}

// Whether `text` is the wide text of its length.
inline bool is_wide_text(std::string_view text) {
  bool same = true;
  std::size_t at = 0;
  for_each_wide_slice(0, text.size(), [&](std::string_view slice) {
    same = same && text.substr(at, slice.size()) == slice;
    at += slice.size();
  });
  return same;
}

}  // namespace test_child
