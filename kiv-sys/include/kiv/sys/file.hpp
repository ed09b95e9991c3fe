// Whole-file reading and writing and metadata queries, with every failure an
// IoError; a path holding a NUL byte is refused, never cut short at it.
#pragma once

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

// The file's bytes.
IoResult<std::string> read_file(const std::filesystem::path& path);

// The file's bytes when they are valid UTF-8, else an InvalidData error.
IoResult<std::string> read_file_utf8(const std::filesystem::path& path);

// Creates or truncates the file and writes every byte; the folder must exist.
IoResult<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Removes the file; failures are the caller's to judge.
IoResult<void> remove_file(const std::filesystem::path& path);

// Renames the file, replacing whatever file is at `to`.
IoResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The folder and every missing parent.
IoResult<void> create_dir_all(const std::filesystem::path& path);

}  // namespace kiv::sys
