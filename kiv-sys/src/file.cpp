#include "kiv/sys/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <system_error>
#include <unistd.h>

#include "kiv/sys/fd.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::sys {
namespace {

std::unexpected<IoError> nul_in_path() { return io_fail(nul_in_path_error()); }

// Pseudo file systems that <linux/magic.h> does not name.
constexpr std::uint32_t kConfigfsMagic = 0x62656570;
constexpr std::uint32_t kFusectlMagic = 0x65735543;

// The kernel's pseudo file systems call their files regular, but make what they hold
// as it is read, with a size (most often 0) that bounds nothing: /proc/self/pagemap
// gives 8 bytes for every page of the address space, more than any memory. No file
// of this system's lives on one.
bool on_kernel_pseudo_file_system(const struct statfs& info) {
  switch (static_cast<std::uint32_t>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case kConfigfsMagic:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case AAFS_MAGIC:
    case BINFMTFS_MAGIC:
    case kFusectlMagic:
    case RDTGROUP_SUPER_MAGIC:
    case NSFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

IoError nul_in_path_error() { return IoError::custom(IoErrorKind::InvalidInput, "path contains a NUL byte"); }

bool has_metadata(const std::filesystem::path& path) {
  if (holds_nul(path.native())) return false;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

bool is_folder(const std::filesystem::path& path) {
  if (holds_nul(path.native())) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool is_regular_file(const std::filesystem::path& path) {
  if (holds_nul(path.native())) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

IoResult<OwnedFd> open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  if (holds_nul(path.native())) return nul_in_path();
  OwnedFd fd(::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.valid()) return io_fail_errno();
  return fd;
}

IoError not_regular_file_error() { return IoError::custom(IoErrorKind::InvalidInput, "not a regular file"); }

namespace {

// open_file for a file that must be regular. open(2) refuses some of what is not
// one in words of its own (ENXIO for a socket, or for a FIFO without a reader opened
// for writing; ENODEV or ENXIO for a device without its driver; EOPNOTSUPP; EACCES
// for a kernel file that is not the caller's ...): each gets the one refusal,
// whatever it was, unless the system ran short. The name is asked only for that word; what is opened is judged by
// its descriptor.
IoResult<OwnedFd> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0666) {
  auto opened = open_file(path, flags, mode);
  // The system running short says nothing of the file, and must reach the caller as it is.
  if (opened || holds_nul(path.native()) || is_resource_exhaustion(opened.error())) return opened;
  struct stat info {};
  struct statfs file_system {};
  if ((::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) ||
      (::statfs(path.c_str(), &file_system) == 0 && on_kernel_pseudo_file_system(file_system))) {
    return io_fail(not_regular_file_error());
  }
  return opened;
}

// The open file's status when it is a regular file whose size bounds what it holds;
// a folder fails as reading one does (IsADirectory), anything else with
// not_regular_file_error(). Asked of the descriptor, not of the name, so that nothing
// can be put in the file's place in between.
IoResult<struct stat> regular_file_status(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return io_fail_errno();
  if (S_ISDIR(info.st_mode)) return io_fail(IoError::from_errno(EISDIR));
  if (!S_ISREG(info.st_mode)) return io_fail(not_regular_file_error());
  struct statfs file_system {};
  if (::fstatfs(fd, &file_system) != 0) return io_fail_errno();
  if (on_kernel_pseudo_file_system(file_system)) return io_fail(not_regular_file_error());
  return info;
}

}  // namespace

IoResult<ReadableFile> open_for_reading(const std::filesystem::path& path) {
  // Without O_NONBLOCK opening a FIFO waits for a writer, without O_NOCTTY a
  // terminal could become the process's own.
  auto opened = open_regular_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ReadableFile file{std::move(*opened)};
  const auto info = regular_file_status(file.fd.get());
  if (!info) return std::unexpected(info.error());
  // Reads wait for the disk as usual again: a file system that honoured the flag
  // could answer EAGAIN, which readers take for the system running short.
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return io_fail_errno();
  file.size = static_cast<std::size_t>(info->st_size);
  return file;
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
  auto opened = open_for_reading(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const OwnedFd fd = std::move(opened->fd);
  std::string bytes;
  // Room for the whole file at once, and one byte more for the read that sees its
  // end: growing step by step copies and faults in about three times its size.
  constexpr std::size_t kLeastRoom = 65536;
  std::size_t room = kLeastRoom;
  if (opened->size > 0) room = opened->size + 1;
  // The reads go straight into the string, never through a buffer of their own.
  for (;;) {
    if (bytes.size() == bytes.capacity()) room = std::max(kLeastRoom, bytes.capacity() * 2);
    if (room > bytes.capacity()) bytes.reserve(room);
    std::optional<IoError> failure;
    std::size_t got = 0;
    const std::size_t held = bytes.size();
    bytes.resize_and_overwrite(bytes.capacity(), [&](char* data, std::size_t size) {
      auto n = read_some(fd.get(), data + held, size - held);
      if (n) {
        got = *n;
      } else {
        failure = std::move(n.error());
      }
      return held + got;
    });
    if (failure) return io_fail(std::move(*failure));
    if (got == 0) break;
  }
  return bytes;
}

IoResult<std::string> read_file_utf8(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) {
    return io_fail(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

IoResult<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  auto opened = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) return std::unexpected(std::move(opened.error()));
  OwnedFd fd = std::move(*opened);
  auto written = write_all(fd.get(), bytes);
  if (!written) return written;
  if (::close(fd.release()) != 0) return io_fail_errno();
  return {};
}

IoResult<void> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto source = open_for_reading(from);
  if (!source) return std::unexpected(std::move(source.error()));
  struct stat source_info {};
  if (::fstat(source->fd.get(), &source_info) != 0) return io_fail_errno();
  // Not cut on opening: it may be the source itself. Not waiting either: a FIFO
  // without a reader fails at once, one with a reader is refused below.
  auto opened = open_regular_file(to, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600);
  if (!opened) return std::unexpected(std::move(opened.error()));
  OwnedFd target = std::move(*opened);
  const auto checked_target = regular_file_status(target.get());
  if (!checked_target) return std::unexpected(checked_target.error());
  const struct stat& target_info = *checked_target;
  if (target_info.st_dev == source_info.st_dev && target_info.st_ino == source_info.st_ino) {
    return io_fail(IoError::from_errno(EEXIST));
  }
  if (::ftruncate(target.get(), 0) != 0) return io_fail_errno();
  if (::fchmod(target.get(), source_info.st_mode & 07777) != 0) return io_fail_errno();
  std::string block(65536, '\0');
  for (;;) {
    auto n = read_some(source->fd.get(), block.data(), block.size());
    if (!n) return io_fail(std::move(n.error()));
    if (*n == 0) break;
    if (auto written = write_all(target.get(), std::string_view(block.data(), *n)); !written) return written;
  }
  if (::close(target.release()) != 0) return io_fail_errno();
  return {};
}

IoResult<void> remove_file(const std::filesystem::path& path) {
  if (holds_nul(path.native())) return nul_in_path();
  if (::unlink(path.c_str()) != 0) return io_fail_errno();
  return {};
}

IoResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (holds_nul(from.native()) || holds_nul(to.native())) return nul_in_path();
  if (::rename(from.c_str(), to.c_str()) != 0) return io_fail_errno();
  return {};
}

IoResult<void> create_dir_all(const std::filesystem::path& path) {
  if (holds_nul(path.native())) return nul_in_path();
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return io_fail(IoError::from_errno(ec.value()));
  return {};
}

}  // namespace kiv::sys
