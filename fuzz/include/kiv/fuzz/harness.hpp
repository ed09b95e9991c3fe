// What the fuzz checks run their decoders on: byte streams in memory that hand out
// their bytes in uneven pieces, a capture of standard error, and a scratch folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/sys/byte_stream.hpp"
#include "kiv/sys/fd.hpp"

namespace kiv::fuzz {

// Hands out the bytes in reads of uneven sizes, interrupted now and then, so that
// every caller's loop over partial and interrupted reads is exercised.
class ChunkedReader : public sys::ByteReader {
 public:
  explicit ChunkedReader(std::string_view bytes) : bytes_(bytes) {}
  sys::IoResult<std::size_t> read_some(char* buffer, std::size_t size) override;
  std::size_t consumed() const { return consumed_; }

 private:
  std::string_view bytes_;
  std::size_t consumed_ = 0;
  std::size_t reads_ = 0;
};

// Keeps everything written, taking it in uneven pieces.
class MemoryWriter : public sys::ByteWriter {
 public:
  sys::IoResult<std::size_t> write_some(std::string_view bytes) override;
  sys::IoResult<void> flush() override { return {}; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t writes_ = 0;
};

// A connection in memory: reads the given bytes, keeps what is written.
class MemoryStream : public sys::ByteStream {
 public:
  explicit MemoryStream(std::string_view input) : reader_(input) {}
  sys::IoResult<std::size_t> read_some(char* buffer, std::size_t size) override {
    return reader_.read_some(buffer, size);
  }
  sys::IoResult<std::size_t> write_some(std::string_view bytes) override { return writer_.write_some(bytes); }
  sys::IoResult<void> flush() override { return writer_.flush(); }
  const std::string& written() const { return writer_.bytes(); }

 private:
  ChunkedReader reader_;
  MemoryWriter writer_;
};

// The 4-byte big-endian length followed by the body.
std::string frame_bytes(std::string_view body);

// Standard error goes to an anonymous file while the capture lives; sanitizer
// reports keep going to the real standard error meanwhile.
class StderrCapture {
 public:
  StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { (void)finish(); }

  // Restores standard error and returns what was written to it (once).
  std::string finish();

 private:
  sys::OwnedFd file_;
  sys::OwnedFd saved_;
};

// A folder of this process for files that checks write and read back, created on
// first use and removed at exit; `name` is a subfolder of it.
const std::filesystem::path& scratch_folder(std::string_view name);

}  // namespace kiv::fuzz
