// Small helpers for the registry's tests: a temporary folder, whole-file writes and
// reads, the sorted names of a folder's entries, and the path-rule message.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"

namespace registry_files {

namespace fs = std::filesystem;

inline kiv::sys::TempDir temp_dir(std::string_view prefix) {
  auto dir = kiv::sys::TempDir::create(prefix);
  if (!dir) {
    ADD_FAILURE() << "no temporary folder: " << dir.error().to_string();
    std::abort();
  }
  return std::move(*dir);
}

// Writes the file, creating its folders.
inline void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  auto written = kiv::sys::write_file(path, bytes);
  ASSERT_TRUE(written) << path << ": " << written.error().to_string();
}

inline std::string contents(const fs::path& path) {
  auto bytes = kiv::sys::read_file(path);
  if (!bytes) return "<unreadable: " + bytes.error().to_string() + ">";
  return *bytes;
}

// The message of a string pointer that is no plain relative path.
inline std::string must_be_relative(std::string_view pointer) {
  return "pointer '" + std::string(pointer) +
         "' must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)";
}

// The names in the folder, sorted; empty when it does not exist.
inline std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace registry_files
