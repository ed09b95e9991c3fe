// A fresh, uniquely named folder under the system's temporary folder, removed
// with everything in it when its owner releases it.
#pragma once

#include <filesystem>
#include <string_view>

#include "kiv/sys/io_error.hpp"

namespace kiv::sys {

class TempDir {
 public:
  static IoResult<TempDir> create(std::string_view prefix = "kiv-");

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace kiv::sys
