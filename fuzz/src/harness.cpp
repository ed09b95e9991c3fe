/*
 * Supplies the fuzz checks with in-memory I/O doubles, a length-prefixed framer, a capture of
 * standard error and shared scratch folders. ChunkedReader and MemoryWriter move bytes in pieces
 * of cycling sizes and fail every fifth call with EINTR, so the code under test must cope with
 * short and interrupted transfers. StderrCapture points file descriptor 2 at an anonymous memory
 * file until finish restores it and returns what was written. While the capture is active,
 * sanitizer reports are sent to the saved descriptor so that they still reach the real standard
 * error. Any failure in this setup aborts the process.
 */
#include "kiv/fuzz/harness.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"

// Present when a sanitizer runtime is linked in: where its reports go.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace kiv::fuzz {
namespace {

// Read and write sizes taken in turn; every few calls is interrupted instead.
constexpr std::array<std::size_t, 7> kPieceSizes{1, 3, 7, 64, 5, 1000, 2};
// With a zero-based call counter, calls 4, 9, 14 and so on are the interrupted ones.
constexpr std::size_t kInterruptEvery = 5;

// The index counts interrupted calls too, so the size at an interrupted position is never used:
// call 4 would give 5 but fails instead, and call 8 gives 3.
std::size_t piece_size(std::size_t call) { return kPieceSizes[call % kPieceSizes.size()]; }

// The checks cannot run without their setup: nothing sensible is left to do.
[[noreturn]] void give_up(const std::string& why) {
  (void)sys::write_all(STDERR_FILENO, "kiv fuzz: " + why + "\n");
  std::abort();
}

// The weak declaration leaves the function pointer null when no sanitizer runtime is linked, so
// this does nothing in such builds.
void report_sanitizer_findings_to(int fd) {
  if (__sanitizer_set_report_fd != nullptr) {
    // The sanitizer interface takes the descriptor as a pointer-sized value, hence the cast
    // through intptr_t.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  }
}

}  // namespace

sys::IoResult<std::size_t> ChunkedReader::read_some(char* buffer, std::size_t size) {
  // The counter advances on every call, including interrupted ones, so piece sizes and
  // interruptions stay in one fixed sequence.
  const std::size_t call = reads_++;
  // An interrupted call consumes no bytes, so the caller must retry to make progress.
  if (call % kInterruptEvery == kInterruptEvery - 1) return sys::io_fail(sys::IoError::from_errno(EINTR));
  // With 10 bytes and a large buffer, calls 0, 1 and 2 give 1, 3 and 6 bytes, capped by what
  // remains. Call 3 then gives 0, which reports the end of input.
  const std::size_t n = std::min({size, piece_size(call), bytes_.size() - consumed_});
  std::copy_n(bytes_.data() + consumed_, n, buffer);
  consumed_ += n;
  return n;
}

// Short writes mean a caller has to loop until all of its bytes are taken.
sys::IoResult<std::size_t> MemoryWriter::write_some(std::string_view bytes) {
  const std::size_t call = writes_++;
  if (call % kInterruptEvery == kInterruptEvery - 1) return sys::io_fail(sys::IoError::from_errno(EINTR));
  const std::size_t n = std::min(bytes.size(), piece_size(call));
  bytes_.append(bytes.substr(0, n));
  return n;
}

// Prefixes the body with its length as four big-endian bytes, so a 300-byte body starts with 00 00
// 01 2C.
std::string frame_bytes(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame.append(body);
  return frame;
}

// saved_ is a close-on-exec duplicate of the current standard error, kept so that finish can put
// it back.
StderrCapture::StderrCapture()
    : file_(::memfd_create("kiv-fuzz-stderr", MFD_CLOEXEC)), saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
  if (!file_.valid() || !saved_.valid()) give_up("cannot capture standard error");
  // This runs before dup2, so a sanitizer report raised while output is captured still reaches the
  // original standard error.
  report_sanitizer_findings_to(saved_.get());
  if (::dup2(file_.get(), STDERR_FILENO) < 0) give_up("cannot capture standard error");
}

// Must be called to restore standard error. After the first call saved_ is empty, so any later
// call returns an empty string.
std::string StderrCapture::finish() {
  if (!saved_.valid()) return {};
  (void)::dup2(saved_.get(), STDERR_FILENO);
  // Sanitizer reports are pointed back at descriptor 2 only once descriptor 2 is the real standard
  // error again.
  report_sanitizer_findings_to(STDERR_FILENO);
  saved_.reset();
  std::string text;
  // Writes through descriptor 2 share the memory file's offset and leave it at the end, so the
  // file is rewound before reading. If the seek fails, the result is empty.
  if (::lseek(file_.get(), 0, SEEK_SET) == 0) {
    std::array<char, 4096> buffer{};
    for (;;) {
      auto n = sys::read_some(file_.get(), buffer.data(), buffer.size());
      // A read error ends the loop as well, so the text may be partial.
      if (!n || *n == 0) break;
      text.append(buffer.data(), *n);
    }
  }
  file_.reset();
  return text;
}

// Both statics are shared by every call, so the temporary root is created once, on the first name
// that has not been seen before. Each name maps to one folder, which later calls return unchanged.
const std::filesystem::path& scratch_folder(std::string_view name) {
  static std::optional<sys::TempDir> root;
  static std::map<std::string, std::filesystem::path, std::less<>> folders;
  // The transparent comparator lets a string_view be looked up without building a std::string.
  if (auto found = folders.find(name); found != folders.end()) return found->second;
  if (!root) {
    auto made = sys::TempDir::create("kiv-fuzz-");
    if (!made) give_up("cannot create the fuzz scratch folder: " + made.error().to_string());
    root.emplace(std::move(*made));
  }
  std::filesystem::path folder = root->path() / std::string(name);
  if (auto ok = sys::create_dir_all(folder); !ok) give_up("cannot create " + folder.string());
  // Map nodes do not move, so the returned reference stays valid for the rest of the run.
  return folders.emplace(std::string(name), std::move(folder)).first->second;
}

}  // namespace kiv::fuzz
