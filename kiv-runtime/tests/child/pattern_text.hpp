// The text that the test child writes when asked for a number of bytes, so that the
// runner's tests can tell a whole capture from a cut or shuffled one.
#pragma once

#include <cstddef>
#include <string>

namespace test_child {

// `size` bytes of valid UTF-8 (lower-case letters) that change along their length.
inline std::string pattern_text(std::size_t size) {
  std::string text(size, 'a');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return text;
}

}  // namespace test_child
