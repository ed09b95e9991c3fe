// Whole-file reading, writing and copying and metadata queries, with every failure
// an IoError; a path holding a NUL byte is refused, never cut short at it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/sys/fd.hpp"
#include "kiv/sys/io_error.hpp"

namespace kiv::sys {

// Whether the text holds a NUL byte, at which a system call would end it and so
// reach another file or pass another word.
bool holds_nul(std::string_view text);

// The InvalidInput refusal of a path holding a NUL byte.
IoError nul_in_path_error();

// Whether anything stands at the path, links followed. A failed query, and a path
// holding a NUL byte, count as nothing there.
bool has_metadata(const std::filesystem::path& path);

// Whether the path names a folder, or a regular file, links followed; a failed
// query, and a path holding a NUL byte, count as no.
bool is_folder(const std::filesystem::path& path);
bool is_regular_file(const std::filesystem::path& path);

// open(2) with these flags and O_CLOEXEC; a path holding a NUL is refused, never cut.
IoResult<OwnedFd> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// The InvalidInput refusal of what is not a regular file (a FIFO, a device, a
// socket); not the system running short, so a reader may count it as unreadable.
IoError not_regular_file_error();

// A regular file open for reading, and its size when it was opened.
struct ReadableFile {
  OwnedFd fd;
  std::size_t size = 0;
};

// Opens the file for reading, links followed, and keeps it only when it is a regular
// file: the open does not wait, as a plain one would for a writer of a FIFO, and
// nothing is read from a device, which may never end, nor from a file of a kernel
// pseudo file system (proc, sysfs and their kind), which is regular by type but whose
// size bounds nothing. A folder fails as reading one does (IsADirectory), anything
// else with not_regular_file_error(), whatever the open answered for it (a socket
// cannot be opened at all). Every reader of whole files and lines opens its file here.
IoResult<ReadableFile> open_for_reading(const std::filesystem::path& path);

// The file's bytes.
IoResult<std::string> read_file(const std::filesystem::path& path);

// The file's bytes when they are valid UTF-8, else an InvalidData error.
IoResult<std::string> read_file_utf8(const std::filesystem::path& path);

// Creates or truncates the file and writes every byte; the folder must exist.
IoResult<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Copies a regular file's bytes and permission bits to `to`, links followed on both
// sides, creating it or replacing its bytes; the folder must exist. Neither open
// waits: a source that is not a regular file is refused as open_for_reading refuses
// it, and so is a target that is not one; a target that is the source itself is
// refused (AlreadyExists) before anything is cut.
IoResult<void> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file; failures are the caller's to judge.
IoResult<void> remove_file(const std::filesystem::path& path);

// Renames the file, replacing whatever file is at `to`.
IoResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The folder and every missing parent.
IoResult<void> create_dir_all(const std::filesystem::path& path);

}  // namespace kiv::sys
