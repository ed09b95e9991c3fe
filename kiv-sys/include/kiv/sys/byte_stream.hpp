// Byte streams as the wire codec sees them: a reader, a writer, and both at once.
#pragma once

#include <cstddef>
#include <string_view>

#include "kiv/sys/io_error.hpp"

namespace kiv::sys {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most `size` bytes into `buffer`; 0 means the stream has ended.
  virtual IoResult<std::size_t> read_some(char* buffer, std::size_t size) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes a leading part of `bytes` and says how long it was.
  virtual IoResult<std::size_t> write_some(std::string_view bytes) = 0;
  virtual IoResult<void> flush() = 0;
};

class ByteStream : public ByteReader, public ByteWriter {};

}  // namespace kiv::sys
