#include "kiv/store/atomic.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "kiv/sys/file.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::store {

ReplaceSteps ReplaceSteps::system() {
  return ReplaceSteps{rename_once, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  const std::string name = target.filename().native();
  std::filesystem::path tmp = target;
  tmp.replace_filename((name.empty() || !sys::is_valid_utf8(name) ? std::string("epoch") : name) + ".tmp");
  return tmp;
}

sys::IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomic_inner(target, bytes, ReplaceSteps::system());
}

sys::IoResult<void> write_atomic_inner(const std::filesystem::path& target, std::string_view bytes,
                                       const ReplaceSteps& steps) {
  const std::filesystem::path tmp = temporary_path(target);
  // No flush is asked for: readers need the old or the new file, not durability.
  if (auto written = sys::write_file(tmp, bytes); !written) return written;
  auto renamed = rename_with_retry(tmp, target, steps);
  if (!renamed) (void)sys::remove_file(tmp);  // best effort; the rename's error is the answer
  return renamed;
}

sys::IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                      const ReplaceSteps& steps) {
  return retry_transient(kRenameAttempts, [&] { return steps.rename(from, to); }, steps.sleep);
}

sys::IoResult<void> rename_once(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return sys::io_fail_errno();
  return {};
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
