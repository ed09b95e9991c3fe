// What a process keeps resident and how many threads it has, as its status file
// tells; for the tests that measure memory in a process of its own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>

namespace kiv::sys {

// Whether what the process keeps resident is its own: under the sanitizers their
// shadow memory and quarantine take pages beside it, and a measure means nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryIsMeasurable = false;
#else
inline constexpr bool kResidentMemoryIsMeasurable = true;
#endif

struct ProcessStatus {
  std::size_t resident_bytes = 0;  // VmRSS
  std::size_t threads = 0;
};

// None once the process has gone.
inline std::optional<ProcessStatus> process_status(pid_t pid = ::getpid()) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  ProcessStatus found;
  bool resident = false;
  bool threads = false;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      found.resident_bytes = std::stoull(line.substr(6)) * 1024;
      resident = true;
    } else if (line.starts_with("Threads:")) {
      found.threads = std::stoull(line.substr(8));
      threads = true;
    }
  }
  if (!resident || !threads) return std::nullopt;
  return found;
}

// The resident size of this process.
inline std::size_t resident_bytes() {
  const auto status = process_status();
  return status ? status->resident_bytes : 0;
}

}  // namespace kiv::sys
