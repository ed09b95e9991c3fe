// A byte reader over bytes in memory, handing them out as a stream would, and a
// writer that takes every byte and keeps none.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "kiv/sys/byte_stream.hpp"

namespace kiv_bench {

class MemoryReader : public kiv::sys::ByteReader {
 public:
  explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}
  kiv::sys::IoResult<std::size_t> read_some(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size());
    std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

class DroppingWriter : public kiv::sys::ByteWriter {
 public:
  kiv::sys::IoResult<std::size_t> write_some(std::string_view bytes) override {
    written_ += bytes.size();
    return bytes.size();
  }
  kiv::sys::IoResult<void> flush() override { return {}; }
  std::size_t written() const { return written_; }

 private:
  std::size_t written_ = 0;
};

}  // namespace kiv_bench
