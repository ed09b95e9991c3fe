#include "kiv/sys/allocator_policy.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "kiv/sys/fatal.hpp"

namespace kiv::sys {
namespace {

// The main arena and one more: enough that threads seldom wait for each other's
// allocations, which the threads' own caches of small blocks mostly spare them.
constexpr int kSharedArenas = 2;

using Clock = std::chrono::steady_clock;
constexpr auto kQuiet = std::chrono::milliseconds(kQuietBeforeHandingBackMs);

// What the allocator holds free of the process's resident memory, as far as it can
// be told: the resident memory that is not file pages (code, mapped files), less
// what the allocator has handed out. Thread stacks and the process's own mappings
// count as free here, which at worst makes a look hand back less than it thought.
// None if the system does not say.
std::optional<std::size_t> resident_free_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return std::nullopt;
  unsigned long size = 0, resident = 0, file_pages = 0;
  const bool read = std::fscanf(statm, "%lu %lu %lu", &size, &resident, &file_pages) == 3;
  std::fclose(statm);
  if (!read) return std::nullopt;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t anonymous = (resident - std::min(resident, file_pages)) * page;
  const struct mallinfo2 allocator = ::mallinfo2();
  const std::size_t handed_out = allocator.uordblks + allocator.hblkhd;
  return anonymous > handed_out ? anonymous - handed_out : 0;
}

struct FreeMemoryReturn {
  std::mutex mutex;
  std::condition_variable busy;
  Clock::time_point last_busy;
  // Set by the first mark since the returner's last look, which alone wakes it: while
  // it waits for quiet it reads `last_busy` when it wakes, so that a busy time does
  // not wake it for every frame.
  bool busy_since_look = false;
  bool started = false;
};

// Never destroyed: the returner's detached thread uses it until the process ends.
FreeMemoryReturn& free_memory_return() {
  static FreeMemoryReturn* const state = new FreeMemoryReturn;
  return *state;
}

[[noreturn]] void return_free_memory_for_ever(FreeMemoryReturn& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.busy.wait(lock, [&] { return state.busy_since_look; });
    for (auto quiet_at = state.last_busy + kQuiet; Clock::now() < quiet_at; quiet_at = state.last_busy + kQuiet) {
      state.busy.wait_until(lock, quiet_at);
    }
    state.busy_since_look = false;
    lock.unlock();
    if (resident_free_bytes().value_or(kResidentWorthHandingBack + 1) > kResidentWorthHandingBack) ::malloc_trim(0);
    lock.lock();
  }
}

}  // namespace

void share_allocator_arenas() { ::mallopt(M_ARENA_MAX, kSharedArenas); }

std::optional<IoError> start_returning_free_memory() {
  FreeMemoryReturn& state = free_memory_return();
  {
    std::lock_guard lock(state.mutex);
    if (state.started) return std::nullopt;
    state.started = true;
  }
  auto failed = spawn_detached([&state] { return_free_memory_for_ever(state); });
  if (failed) {
    std::lock_guard lock(state.mutex);
    state.started = false;
  }
  return failed;
}

void mark_busy() {
  FreeMemoryReturn& state = free_memory_return();
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(state.mutex);
  state.last_busy = std::max(state.last_busy, now);
  if (!state.busy_since_look) {
    state.busy_since_look = true;
    state.busy.notify_one();
  }
}

}  // namespace kiv::sys
