// Atomic replacement of a file: the bytes go to "<name>.tmp" beside the target,
// which is then renamed over it, the rename retried a short while on transient failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "kiv/sys/io_error.hpp"

namespace kiv::store {

inline constexpr std::uint32_t kRenameAttempts = 10;
// How often a writer takes the temporary file afresh after another writer renamed
// it away while it waited for it.
inline constexpr std::uint32_t kLockAttempts = 10'000;

// How long a writer waits for another writer of the same target to let go of the
// temporary file; tests put in shorter ones.
struct WriteLimits {
  // A writer holds the lock only to write and rename one small file, which takes
  // milliseconds even on a loaded machine: one that holds it for seconds has been
  // stopped or hangs, and waiting any longer would only pass its stall on.
  std::chrono::milliseconds lock_wait = std::chrono::seconds(5);
};

// The pause between two tries at the temporary file's lock.
inline constexpr std::chrono::milliseconds kLockPause{1};

// The operating-system steps that the retry loops use (the rename, and the pause
// between tries at the rename or at the lock); tests put their own in.
struct ReplaceSteps {
  std::function<sys::IoResult<void>(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;

  // rename_once and a real sleep.
  static ReplaceSteps system();
};

// The target holds its old content or exactly `bytes`, never a mixture, also while
// other threads or processes replace it: the temporary file is locked from before it
// is written until after its rename. The folder must exist. A writer that finds the
// lock held by another tries again every kLockPause; when it is still held after
// `limits.lock_wait`, the write fails as TimedOut ("file is busy"), the target as it was.
sys::IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                 const WriteLimits& limits = {});

// write_atomic with the given steps.
sys::IoResult<void> write_atomic_inner(const std::filesystem::path& target, std::string_view bytes,
                                       const ReplaceSteps& steps, const WriteLimits& limits = {});

// The temporary file of a target, in the target's folder: its file name with ".tmp"
// appended, or "epoch.tmp" when the name is not valid Unicode. A target that names
// no file (empty, ending in a separator, "." or "..") is refused as invalid input.
sys::IoResult<std::filesystem::path> temporary_path(const std::filesystem::path& target);

// retry_transient with kRenameAttempts around steps.rename.
sys::IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                      const ReplaceSteps& steps = ReplaceSteps::system());

// One rename, replacing an existing target.
sys::IoResult<void> rename_once(const std::filesystem::path& from, const std::filesystem::path& to);

// Runs `op` until it succeeds, fails with an error that is not transient, or has
// failed `limit` times (it runs at least once); pauses backoff(n) after the n-th
// failure when another attempt follows.
sys::IoResult<void> retry_transient(std::uint32_t limit, const std::function<sys::IoResult<void>()>& op,
                                    const std::function<void(std::chrono::milliseconds)>& sleep = ReplaceSteps::system().sleep);

// The failures that another process holding the file can cause for a moment:
// EACCES, EPERM and EBUSY; without an errno, kind PermissionDenied.
bool is_transient(const sys::IoError& error);

// The smaller of 2 × n and 50 milliseconds.
std::chrono::milliseconds backoff(std::uint32_t failures);

}  // namespace kiv::store
