/*
 * Creates a uniquely named directory under the system temporary directory and owns it; a move
 * hands over the path and empties the source, and destruction or reassignment deletes the whole
 * tree with errors ignored.
 */
#include "kiv/sys/temp_dir.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace kiv::sys {

IoResult<TempDir> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return io_fail(IoError::from_errno(ec.value()));
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp rewrites the six X characters in place, so pattern then names the directory it made.
  if (::mkdtemp(pattern.data()) == nullptr) return io_fail_errno();
  return TempDir(std::filesystem::path(pattern));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // best effort: nothing to report to at release
  path_.clear();
}

}  // namespace kiv::sys
