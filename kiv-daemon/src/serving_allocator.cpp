#include "kiv/daemon/serving_allocator.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "kiv/sys/fatal.hpp"

#if KIV_SERVING_ALLOCATOR_JEMALLOC
#include <jemalloc/jemalloc.h>
#include <unistd.h>

// Read by the allocator when the process starts, before any code of ours runs; its
// options cannot change later. Every program that serves links this file.
// - Two arenas that every thread shares: what one connection's thread frees serves
//   the next, instead of lying in an arena of that thread's own (by default there
//   are four for each core). The threads' own caches of small blocks spare them most
//   waits for each other. (With a single arena, a frame's buffer of some megabytes
//   came from fresh pages at every answer.)
// - No handing back by age (dirty_decay_ms): it also takes the pages of a buffer
//   that a steady load frees and takes again at every answer, which are then
//   touched afresh each time. The returner below decides instead.
// - What is handed back goes outright (muzzy_decay_ms, which older jemalloc
//   versions set to 10 s): pages only lent back, for the system to take when it
//   runs short, would still count as resident.
// - Any free extent may be split for a smaller block (lg_extent_max_active_fit):
//   by default one more than 64 times larger is passed over, and an answer's small
//   blocks then came from fresh pages, about a megabyte for each answer of 5 MB.
const char* malloc_conf =
    "narenas:2,dirty_decay_ms:-1,muzzy_decay_ms:0,lg_extent_max_active_fit:20";
#endif

namespace kiv::daemon {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLookEvery = std::chrono::seconds(1);
// The looks whose answers count as recent.
constexpr std::size_t kRecentLooks = kUnusedBeforeHandingBack / kLookEvery;

// What the calling thread has allocated since it began; 0 where the allocator
// does not say.
std::uint64_t allocated_by_this_thread() {
#if KIV_SERVING_ALLOCATOR_JEMALLOC
  thread_local const std::uint64_t* const counter = [] {
    std::uint64_t* found = nullptr;
    std::size_t size = sizeof found;
    return mallctl("thread.allocatedp", &found, &size, nullptr, 0) == 0 ? found : nullptr;
  }();
  return counter != nullptr ? *counter : 0;
#else
  return 0;
#endif
}

#if KIV_SERVING_ALLOCATOR_JEMALLOC
// The names below say "4096" for every arena at once.
static_assert(MALLCTL_ARENAS_ALL == 4096);

// The pages the allocator holds free and resident, in bytes.
std::size_t free_resident_bytes() {
  std::uint64_t epoch = 1;
  std::size_t size = sizeof epoch;
  (void)mallctl("epoch", &epoch, &size, &epoch, size);  // brings the figures up to date
  std::size_t pages = 0;
  size = sizeof pages;
  if (mallctl("stats.arenas.4096.pdirty", &pages, &size, nullptr, 0) != 0) return 0;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Each free extent is taken out of the arena under its lock and handed back outside
// it: a thread that allocates meanwhile never waits for the system.
void hand_back_free_memory() {
  (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}
#endif

struct FreeMemoryReturn {
  std::mutex mutex;
  std::condition_variable changed;
  int in_flight = 0;
  // The most that answers which have ended since the returner's last look can have
  // held at once.
  std::uint64_t held_at_once = 0;
  // Whether the returner waits for an answer that allocates, which must then wake it.
  bool sleeping = false;
  bool started = false;
};

// Never destroyed: the returner's detached thread uses it until the process ends.
FreeMemoryReturn& free_memory_return() {
  static FreeMemoryReturn* const state = new FreeMemoryReturn;
  return *state;
}

#if KIV_SERVING_ALLOCATOR_JEMALLOC
[[noreturn]] void return_free_memory_for_ever(FreeMemoryReturn& state) {
  // What answers held at once between each of the last looks and the one before.
  std::deque<std::uint64_t> recent;
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (recent.empty()) {
      state.sleeping = true;
      state.changed.wait(lock, [&] { return state.held_at_once > 0; });
      state.sleeping = false;
    }
    for (const auto look_at = Clock::now() + kLookEvery; Clock::now() < look_at;) state.changed.wait_until(lock, look_at);
    recent.push_back(std::exchange(state.held_at_once, 0));
    if (recent.size() > kRecentLooks) recent.pop_front();
    const std::uint64_t used_again = std::ranges::max(recent);
    lock.unlock();
    // Answers in flight go on meanwhile: what they hold is not free, and what is
    // free beyond used_again they would not take.
    const bool handed_back = free_resident_bytes() >= used_again + kFreeWorthHandingBack;
    if (handed_back) hand_back_free_memory();
    lock.lock();
    if (handed_back) recent.clear();
    if (std::all_of(recent.begin(), recent.end(), [](std::uint64_t bytes) { return bytes == 0; })) recent.clear();
  }
}
#endif

}  // namespace

std::optional<sys::IoError> start_returning_free_memory() {
#if KIV_SERVING_ALLOCATOR_JEMALLOC
  FreeMemoryReturn& state = free_memory_return();
  {
    std::lock_guard lock(state.mutex);
    if (state.started) return std::nullopt;
    state.started = true;
  }
  auto failed = sys::spawn_detached([&state] { return_free_memory_for_ever(state); });
  if (failed) {
    std::lock_guard lock(state.mutex);
    state.started = false;
  }
  return failed;
#else
  return sys::IoError::custom(sys::IoErrorKind::Other, "this build's allocator hands nothing back by itself");
#endif
}

AnswerInFlight::AnswerInFlight() : allocated_before_(allocated_by_this_thread()) {
  FreeMemoryReturn& state = free_memory_return();
  std::lock_guard lock(state.mutex);
  ++state.in_flight;
}

AnswerInFlight::~AnswerInFlight() {
  const std::uint64_t allocated = allocated_by_this_thread() - allocated_before_;
  FreeMemoryReturn& state = free_memory_return();
  std::lock_guard lock(state.mutex);
  const bool first_since_look = state.held_at_once == 0 && allocated > 0;
  state.held_at_once = std::max(state.held_at_once, allocated * static_cast<std::uint64_t>(state.in_flight));
  --state.in_flight;
  if (state.sleeping && first_since_look) state.changed.notify_one();
}

}  // namespace kiv::daemon
