#include "kiv/store/atomic.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "kiv/sys/fd.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::store {

ReplaceSteps ReplaceSteps::system() {
  return ReplaceSteps{rename_once, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

sys::IoResult<std::filesystem::path> temporary_path(const std::filesystem::path& target) {
  const std::string name = target.filename().native();
  // Such a target is a folder or nothing at all: there is no file to replace, and
  // a temporary name made up for it would lie in some other folder, or in none.
  if (name.empty() || name == "." || name == "..") {
    return sys::io_fail(sys::IoError::custom(sys::IoErrorKind::InvalidInput,
                                             "target names no file: " + sys::debug_quote(target.native())));
  }
  std::filesystem::path tmp = target;
  tmp.replace_filename((sys::is_valid_utf8(name) ? name : std::string("epoch")) + ".tmp");
  return tmp;
}

sys::IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                 const WriteLimits& limits) {
  return write_atomic_inner(target, bytes, ReplaceSteps::system(), limits);
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the lock on the open file, trying again after each pause until `deadline`;
// false when another holds it still. Not waiting in flock itself, so that a holder
// that never lets go cannot keep this writer for good.
sys::IoResult<bool> lock_before(int fd, std::chrono::steady_clock::time_point deadline, const ReplaceSteps& steps) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sys::io_fail_errno();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    steps.sleep(kLockPause);
  }
}

// The temporary file, opened without truncating it and locked against every other
// writer of the target. A writer that waited for the lock may find that the holder
// renamed the file over the target (or removed it) meanwhile: it then takes the file
// now at that name. Each such round means another writer has finished.
sys::IoResult<sys::OwnedFd> lock_temporary(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                           const ReplaceSteps& steps, const WriteLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.lock_wait;
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Not blocking: a FIFO put at that name must not stall the open.
    auto opened = sys::open_file(tmp, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK);
    if (!opened) return opened;
    sys::OwnedFd fd = std::move(*opened);
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) return sys::io_fail_errno();
    if (!S_ISREG(held.st_mode)) {
      return sys::io_fail(sys::IoError::custom(sys::IoErrorKind::InvalidInput,
                                               "temporary path is not a regular file: " + sys::debug_quote(tmp.native())));
    }
    auto locked = lock_before(fd.get(), deadline, steps);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) {
      return sys::io_fail(sys::IoError::custom(
          sys::IoErrorKind::TimedOut, "file is busy: another writer of " + sys::debug_quote(target.native()) +
                                          " has held " + sys::debug_quote(tmp.native()) + " locked for " +
                                          std::to_string(limits.lock_wait.count()) + " ms"));
    }
    struct stat named {};
    if (::lstat(tmp.c_str(), &named) == 0) {
      if (same_file(held, named)) return fd;
    } else if (errno != ENOENT) {
      return sys::io_fail_errno();
    }
    if (attempt >= kLockAttempts) {
      return sys::io_fail(sys::IoError::custom(sys::IoErrorKind::WouldBlock,
                                               "temporary file kept being replaced: " + sys::debug_quote(tmp.native())));
    }
  }
}

}  // namespace

sys::IoResult<void> write_atomic_inner(const std::filesystem::path& target, std::string_view bytes,
                                       const ReplaceSteps& steps, const WriteLimits& limits) {
  const auto temporary = temporary_path(target);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  const std::filesystem::path& tmp = *temporary;
  // The lock is held until the rename is done, so that no other writer truncates or
  // writes the file while it is being renamed, nor once it is the target.
  auto locked = lock_temporary(target, tmp, steps, limits);
  if (!locked) return std::unexpected(std::move(locked.error()));
  const sys::OwnedFd lock = std::move(*locked);
  // The bytes go through a second descriptor of the same open file, closed (and its
  // close checked, as a deferred write error shows there) while the lock stays held.
  sys::OwnedFd file(::fcntl(lock.get(), F_DUPFD_CLOEXEC, 0));
  if (!file.valid()) return sys::io_fail_errno();
  // A stale file left by a writer that died is cut here.
  if (::ftruncate(file.get(), 0) != 0) return sys::io_fail_errno();
  // No flush is asked for: readers need the old or the new file, not durability.
  if (auto written = sys::write_all(file.get(), bytes); !written) return written;
  if (::close(file.release()) != 0) return sys::io_fail_errno();
  auto renamed = rename_with_retry(tmp, target, steps);
  // Best effort, and still under the lock, so that it is this writer's file that goes;
  // the rename's error is the answer.
  if (!renamed) (void)sys::remove_file(tmp);
  return renamed;
}

sys::IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                      const ReplaceSteps& steps) {
  return retry_transient(kRenameAttempts, [&] { return steps.rename(from, to); }, steps.sleep);
}

sys::IoResult<void> rename_once(const std::filesystem::path& from, const std::filesystem::path& to) {
  return sys::rename_file(from, to);
}

sys::IoResult<void> retry_transient(std::uint32_t limit, const std::function<sys::IoResult<void>()>& op,
                                    const std::function<void(std::chrono::milliseconds)>& sleep) {
  std::uint32_t failures = 0;
  for (;;) {
    auto result = op();
    if (result) return result;
    ++failures;
    if (failures >= limit || !is_transient(result.error())) return result;
    sleep(backoff(failures));
  }
}

bool is_transient(const sys::IoError& error) {
  // Linux's counterparts of access denied and sharing violation; never the raw
  // Windows numbers 5 and 32, which mean EIO and EPIPE here.
  if (error.os_code) return *error.os_code == EACCES || *error.os_code == EPERM || *error.os_code == EBUSY;
  return error.kind == sys::IoErrorKind::PermissionDenied;
}

std::chrono::milliseconds backoff(std::uint32_t failures) {
  return std::chrono::milliseconds(std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(failures), 50));
}

}  // namespace kiv::store
