// Scripted byte streams, frame bytes, endpoint names and a hub on a real socket
// for the daemon's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kiv/daemon/codec.hpp"
#include "kiv/daemon/digesthub.hpp"
#include "kiv/daemon/transport.hpp"
#include "kiv/sys/fatal.hpp"

namespace daemon_test {

using kiv::sys::IoError;
using kiv::sys::IoErrorKind;
using kiv::sys::IoResult;

// Hands out `bytes` in reads of at most `max_read` bytes, then the end of the stream.
class ScriptedReader : public kiv::sys::ByteReader {
 public:
  explicit ScriptedReader(std::string bytes, std::size_t max_read = std::numeric_limits<std::size_t>::max())
      : bytes_(std::move(bytes)), max_read_(max_read) {}

  // The next read fails with this error instead.
  void interrupt_next() { interrupt_next_ = true; }

  IoResult<std::size_t> read_some(char* buffer, std::size_t size) override {
    largest_request_ = std::max(largest_request_, size);
    if (interrupt_next_) {
      interrupt_next_ = false;
      ++interruptions_;
      return kiv::sys::io_fail(IoError::from_errno(EINTR));
    }
    const std::size_t n = std::min({size, max_read_, bytes_.size() - consumed_});
    std::copy_n(bytes_.data() + consumed_, n, buffer);
    consumed_ += n;
    return n;
  }

  std::size_t consumed() const { return consumed_; }
  std::size_t largest_request() const { return largest_request_; }
  int interruptions() const { return interruptions_; }

 private:
  std::string bytes_;
  std::size_t max_read_;
  std::size_t consumed_ = 0;
  std::size_t largest_request_ = 0;
  bool interrupt_next_ = false;
  int interruptions_ = 0;
};

// Keeps what is written, taking at most `max_write` bytes per write; after
// `fail_after` bytes every write fails with a broken pipe.
class RecordingWriter : public kiv::sys::ByteWriter {
 public:
  explicit RecordingWriter(std::size_t max_write = std::numeric_limits<std::size_t>::max(),
                           std::size_t fail_after = std::numeric_limits<std::size_t>::max())
      : max_write_(max_write), fail_after_(fail_after) {}

  IoResult<std::size_t> write_some(std::string_view bytes) override {
    if (written.size() >= fail_after_) return kiv::sys::io_fail(IoError::from_errno(EPIPE));
    const std::size_t n = std::min({bytes.size(), max_write_, fail_after_ - written.size()});
    written.append(bytes.substr(0, n));
    return n;
  }
  IoResult<void> flush() override {
    ++flushes;
    return {};
  }

  std::string written;
  int flushes = 0;

 private:
  std::size_t max_write_;
  std::size_t fail_after_;
};

// Scripted bytes to read, and what the handler writes back, kept by `writer`.
class ScriptedStream : public kiv::sys::ByteStream {
 public:
  explicit ScriptedStream(std::string bytes, RecordingWriter writer = RecordingWriter())
      : reader_(std::move(bytes)), writer_(std::move(writer)) {}
  IoResult<std::size_t> read_some(char* buffer, std::size_t size) override { return reader_.read_some(buffer, size); }
  IoResult<std::size_t> write_some(std::string_view bytes) override { return writer_.write_some(bytes); }
  IoResult<void> flush() override { return writer_.flush(); }
  const std::string& written() const { return writer_.written; }

 private:
  ScriptedReader reader_;
  RecordingWriter writer_;
};

inline std::string length_prefix(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
          static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}

inline std::string frame_bytes(std::string_view body) {
  return length_prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// The body of a frame written by write_frame.
inline std::string body_of(const std::string& frame) { return frame.substr(4); }

// A name no other test, in this process or another, uses at the same time.
inline std::string unique_endpoint(std::string_view tag) {
  static std::atomic<int> counter{0};
  return "kiv-daemon-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::string(tag);
}

inline std::string hello_body() { return R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})"; }

inline std::string request_body(std::string_view kind, std::string_view payload) {
  return R"({"protocol_version":1,"kind":")" + std::string(kind) + R"(","payload":)" + std::string(payload) + "}";
}

inline kiv::term::Turn turn(std::string input, std::vector<kiv::term::DigestEntry> entries = {}) {
  return kiv::term::Turn{std::move(input), std::move(entries)};
}

inline kiv::term::Digest digest_of(std::vector<kiv::term::Turn> turns) { return kiv::term::Digest{std::move(turns)}; }

// The digests a test's builder hands out, by id; an id it does not know is refused.
class BuilderScript {
 public:
  void set(const std::string& id, kiv::term::Digest digest) {
    std::lock_guard lock(mutex_);
    digests_[id] = std::move(digest);
  }
  int builds(const std::string& id) {
    std::lock_guard lock(mutex_);
    return builds_[id];
  }
  std::optional<kiv::term::Digest> build(const std::string& id) {
    std::lock_guard lock(mutex_);
    ++builds_[id];
    const auto found = digests_.find(id);
    if (found == digests_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, kiv::term::Digest> digests_;
  std::map<std::string, int> builds_;
};

// A client stream on which nothing has been sent yet; retried while the hub starts.
inline IoResult<kiv::sys::LocalStream> connect_when_listening(const std::string& endpoint) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto stream = kiv::daemon::connect_stream(endpoint);
    if (stream || std::chrono::steady_clock::now() > deadline) return stream;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// True once a socket listens under the abstract name; asks the kernel's table,
// so that no connection is made to find out.
inline bool wait_until_listening(const std::string& endpoint) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, refs, protocol, flags, type, state, inode, path;
      fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
      if (flags == "00010000" && path == "@" + endpoint) return true;  // accepting connections
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A hub served on its own endpoint by a detached thread, as the host runs it.
struct RunningHub {
  std::string endpoint;
  std::shared_ptr<kiv::daemon::DigestHub> hub;
};

inline RunningHub start_hub(kiv::daemon::DigestBuilder build) {
  RunningHub running{unique_endpoint("hub"), std::make_shared<kiv::daemon::DigestHub>()};
  auto error = kiv::sys::spawn_detached([endpoint = running.endpoint, hub = running.hub, build = std::move(build)] {
    (void)kiv::daemon::serve(endpoint, hub, build);
  });
  EXPECT_FALSE(error);
  EXPECT_TRUE(wait_until_listening(running.endpoint));
  return running;
}

inline RunningHub start_hub(const std::shared_ptr<BuilderScript>& script) {
  return start_hub([script](const std::string& id, const kiv::daemon::DigestOverride&) { return script->build(id); });
}

// Reads until the stream ends; the bytes that came before the end.
inline std::string read_to_end(kiv::sys::ByteReader& stream) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto n = stream.read_some(buffer, sizeof buffer);
    if (!n || *n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

inline IoResult<void> write_raw(kiv::sys::ByteWriter& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = stream.write_some(bytes);
    if (!n) return kiv::sys::io_fail(n.error());
    bytes.remove_prefix(*n);
  }
  return {};
}

}  // namespace daemon_test
