#include "kiv/sys/allocator_policy.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kiv/sys/fatal.hpp"

namespace kiv::sys {
namespace {

// The main arena and one more: enough that threads seldom wait for each other's
// allocations, which the threads' own caches of small blocks mostly spare them.
constexpr int kSharedArenas = 2;

using Clock = std::chrono::steady_clock;
constexpr auto kQuiet = std::chrono::milliseconds(kQuietBeforeReturningMs);

struct FreeMemoryReturn {
  std::mutex mutex;
  std::condition_variable enough_let_go;
  std::size_t let_go = 0;  // since the last return
  Clock::time_point last_let_go;
  bool started = false;
  // While it waits for quiet the returner looks at `last_let_go` when it wakes,
  // so that a busy time does not wake it for every frame.
  bool waiting_for_quiet = false;
};

// Never destroyed: the returner's detached thread uses it until the process ends.
FreeMemoryReturn& free_memory_return() {
  static FreeMemoryReturn* const state = new FreeMemoryReturn;
  return *state;
}

[[noreturn]] void return_free_memory_for_ever(FreeMemoryReturn& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.enough_let_go.wait(lock, [&] { return state.let_go >= kWorthReturning; });
    state.waiting_for_quiet = true;
    for (auto quiet_at = state.last_let_go + kQuiet; Clock::now() < quiet_at; quiet_at = state.last_let_go + kQuiet) {
      state.enough_let_go.wait_until(lock, quiet_at);
    }
    state.waiting_for_quiet = false;
    state.let_go = 0;
    lock.unlock();
    ::malloc_trim(0);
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

void note_let_go(std::size_t bytes) {
  if (bytes == 0) return;
  FreeMemoryReturn& state = free_memory_return();
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(state.mutex);
  state.let_go += bytes;
  state.last_let_go = now;
  if (state.let_go >= kWorthReturning && !state.waiting_for_quiet) state.enough_let_go.notify_one();
}

}  // namespace kiv::sys
