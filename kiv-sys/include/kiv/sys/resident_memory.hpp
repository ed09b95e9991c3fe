// What a process keeps resident, how many threads it has, the CPU time and page
// faults it has taken, and how its threads were scheduled, as its files under /proc
// tell; for the tests that measure a process of their own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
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

struct ProcessUsage {
  std::chrono::nanoseconds cpu{0};  // user and system, of every thread
  std::size_t minor_faults = 0;     // pages the process touched afresh, or again once handed back
};

// None once the process has gone.
inline std::optional<ProcessUsage> process_usage(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The command's name, in parentheses, may hold spaces: the fields count from after it.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string state;
  long skipped = 0;
  unsigned long minor_faults = 0, user_ticks = 0, system_ticks = 0;
  fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> skipped >> minor_faults >> skipped >>
      skipped >> skipped >> user_ticks >> system_ticks;
  if (!fields) return std::nullopt;
  const auto tick = std::chrono::nanoseconds(std::chrono::seconds(1)) / ::sysconf(_SC_CLK_TCK);
  return ProcessUsage{tick * static_cast<long>(user_ticks + system_ticks), minor_faults};
}

// The ids of the process's threads; empty once it has gone.
inline std::set<pid_t> thread_ids(pid_t pid) {
  std::set<pid_t> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// How long a thread has run, and waited to run while it could; what is left of its
// time it was blocked: sleeping on a lock, waiting for input. The figures of a
// thread that runs now lag by up to a scheduler tick.
struct ThreadSchedule {
  std::chrono::nanoseconds running{0};
  std::chrono::nanoseconds waiting_to_run{0};
};

// None once the thread has gone.
inline std::optional<ThreadSchedule> thread_schedule(pid_t pid, pid_t tid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  long long running = 0, waiting = 0;
  if (!(file >> running >> waiting)) return std::nullopt;
  return ThreadSchedule{std::chrono::nanoseconds(running), std::chrono::nanoseconds(waiting)};
}

// The resident size of this process.
inline std::size_t resident_bytes() {
  const auto status = process_status();
  return status ? status->resident_bytes : 0;
}

}  // namespace kiv::sys
