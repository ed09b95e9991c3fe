#include "kiv/daemon/serving_allocator.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "kiv/sys/fatal.hpp"

#if KIV_SERVING_ALLOCATOR_JEMALLOC
#include <jemalloc/jemalloc.h>
#include <pthread.h>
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
// - Slabs of small blocks of at least 16 KiB, each a whole number of the default
//   slab, so that none holds a block less (slab_sizes; those of 8 and 16 bytes may
//   not hold more than 512 blocks, and keep theirs). The allocator joins a free
//   extent of 16 KiB or more with its free neighbours as it is freed, a smaller one
//   only once it hands it back: it then takes the free extents out one after
//   another under the arena's lock, joining each with all its free neighbours, and
//   takes the lock again at once for the next, so that a thread that frees
//   meanwhile waits for nearly all of them. After a burst of 15 MB snapshots, in
//   slabs of one to three pages, that was some 200,000 joins, and a light answer
//   that freed its frame waited for them up to a tenth of a second.
const char* malloc_conf =
    "narenas:2,dirty_decay_ms:-1,muzzy_decay_ms:0,lg_extent_max_active_fit:20,"
    "slab_sizes:32-32:4|64-64:4|128-128:4|256-256:4|512-512:4|1024-1024:4|2048-2048:4|4096-4096:4|"
    "8192-8192:4|48-48:6|96-96:6|192-192:6|384-384:6|768-768:6|1536-1536:6|3072-3072:6|6144-6144:6|"
    "12288-12288:6";
#endif

namespace kiv::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using detail::AnswerRecord;

constexpr auto kLookEvery = std::chrono::seconds(1);
// The looks whose answers count as recent.
constexpr std::size_t kRecentLooks = kUnusedBeforeHandingBack / kLookEvery;

// A counter of the allocator's for some thread, read from any thread: it only grows,
// and a read that misses the latest bytes is as good as one a moment earlier.
std::uint64_t read_total(const std::uint64_t* total) {
  return total != nullptr ? __atomic_load_n(total, __ATOMIC_RELAXED) : 0;
}

// What the answer's thread has allocated since the answer began.
std::uint64_t taken(const AnswerRecord& record) { return read_total(record.allocated) - record.allocated_before; }

// What it holds of that, as far as its own thread freed it.
std::uint64_t held(const AnswerRecord& record) {
  const std::uint64_t given_back = read_total(record.deallocated) - record.deallocated_before;
  const std::uint64_t took = taken(record);
  return took > given_back ? took - given_back : 0;
}

struct ThreadTotals {
  const std::uint64_t* allocated = nullptr;
  const std::uint64_t* deallocated = nullptr;
};

// Where the allocator counts what the calling thread has allocated and freed;
// nowhere when it does not count.
const ThreadTotals& this_thread_totals() {
#if KIV_SERVING_ALLOCATOR_JEMALLOC
  thread_local const ThreadTotals totals = [] {
    const auto counter = [](const char* name) {
      std::uint64_t* found = nullptr;
      std::size_t size = sizeof found;
      return mallctl(name, &found, &size, nullptr, 0) == 0 ? found : nullptr;
    };
    return ThreadTotals{counter("thread.allocatedp"), counter("thread.deallocatedp")};
  }();
#else
  thread_local const ThreadTotals totals;
#endif
  return totals;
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
  std::condition_variable answered;
  AnswerRecord* in_flight = nullptr;
  // The most that answers in flight may have held at once as one of them ended,
  // since the returner's last look: what the ending one took, and what the others
  // may hold (InFlightNow::at_most). Reckoned from above: what a burst's answers
  // took between them is about what it left free, pieces that could not serve
  // again included.
  std::uint64_t held_at_once = 0;
  // Whether the returner waits for an answer to end, which must then wake it.
  bool sleeping = false;
  // The answers begun so far, which tell the builds a hand-back waits for from those
  // that began later.
  std::uint64_t answers_begun = 0;
  // A wanted hand-back waits for the large answers built when it was wanted, those
  // that began before answers_begun stood at this (0: none waits), not for later ones:
  // clients that ask for large snapshots back to back would otherwise keep it waiting
  // for as long as they ask. What the later ones take again is reckoned from what the
  // earlier ones took as they ended.
  std::uint64_t hand_back_waits_for = 0;
  // Whether it waits, read without the lock, and whether the last build it waited for
  // has ended since: the returner then looks again at once, instead of at its next
  // look, which a client asking back to back would rarely leave free of a build.
  std::atomic<bool> hand_back_waits{false};
  bool large_builds_ended = false;
  // The returner's looks so far, which tell an answer that has just begun writing
  // from one whose client may have stopped reading.
  std::atomic<std::uint64_t> looks{0};
  bool started = false;
};

// Never destroyed: the returner's detached thread uses it until the process ends.
FreeMemoryReturn& free_memory_return() {
  static FreeMemoryReturn* const state = new FreeMemoryReturn;
  return *state;
}

struct InFlightNow {
  std::uint64_t held = 0;
  // What they took, or may hold, together: what those still being built have taken
  // so far (some of it freed and taken again), and those that began writing since
  // the last look; what the others, whose clients may have stopped reading, hold.
  std::uint64_t at_most = 0;
  // When the earliest of those still being built that have taken kLargeAnswer or
  // more began (answers_begun before it); none: UINT64_MAX.
  std::uint64_t earliest_large_build = UINT64_MAX;
  std::uint64_t answers_begun = 0;
};

InFlightNow in_flight_now(const FreeMemoryReturn& state) {
  InFlightNow now;
  now.answers_begun = state.answers_begun;
  const std::uint64_t looks = state.looks.load(std::memory_order_relaxed);
  for (const AnswerRecord* record = state.in_flight; record != nullptr; record = record->next) {
    const std::uint64_t holds = held(*record);
    now.held += holds;
    const std::uint64_t writing_since = record->writing_since.load(std::memory_order_relaxed);
    if (writing_since == AnswerRecord::kBuilding) {
      const std::uint64_t took = taken(*record);
      now.at_most += took;
      if (took >= kLargeAnswer) now.earliest_large_build = std::min(now.earliest_large_build, record->began);
    } else {
      now.at_most += writing_since == looks ? taken(*record) : holds;
    }
  }
  return now;
}

#if KIV_SERVING_ALLOCATOR_JEMALLOC
[[noreturn]] void return_free_memory_for_ever(FreeMemoryReturn& state) {
  // Named, so that it can be told apart from the connections' threads.
  (void)pthread_setname_np(pthread_self(), "kiv-returner");
  // What answers held at once between each of the last looks and the one before.
  std::deque<std::uint64_t> recent;
  std::unique_lock lock(state.mutex);
  for (auto look_at = Clock::now();;) {
    if (recent.empty()) {
      state.sleeping = true;
      state.answered.wait(lock, [&] { return state.held_at_once > 0; });
      state.sleeping = false;
      look_at = Clock::now() + kLookEvery;
    }
    state.answered.wait_until(lock, look_at, [&] { return state.large_builds_ended; });
    state.large_builds_ended = false;
    if (Clock::now() >= look_at) {
      state.looks.fetch_add(1, std::memory_order_relaxed);
      recent.push_back(std::exchange(state.held_at_once, 0));
      if (recent.size() > kRecentLooks) recent.pop_front();
      look_at = Clock::now() + kLookEvery;
    }
    if (recent.empty()) continue;
    const std::uint64_t held_recently = std::ranges::max(recent);
    const InFlightNow now = in_flight_now(state);
    std::uint64_t waits_for = state.hand_back_waits_for;
    lock.unlock();
    // Answers in flight go on meanwhile: what they hold is not free, and what is
    // free beyond what they may take again they would not take.
    const std::uint64_t taken_again = held_recently > now.held ? held_recently - now.held : 0;
    const bool worth_it = free_resident_bytes() >= taken_again + kFreeWorthHandingBack;
    if (!worth_it) {
      waits_for = 0;
    } else if (waits_for == 0) {
      waits_for = now.answers_begun;
    }
    const bool handed_back = worth_it && now.earliest_large_build >= waits_for;
    if (handed_back) hand_back_free_memory();
    lock.lock();
    if (handed_back || std::ranges::all_of(recent, [](std::uint64_t bytes) { return bytes == 0; })) {
      recent.clear();
      waits_for = 0;
    }
    state.hand_back_waits_for = waits_for;
    state.hand_back_waits.store(waits_for != 0, std::memory_order_relaxed);
  }
}
#endif

// Wakes the returner when a hand-back waits for the builds of large answers and
// that of `record`, which has just ended, was the last of them.
void build_ended(const AnswerRecord& record, FreeMemoryReturn& state) {
  if (!state.hand_back_waits.load(std::memory_order_relaxed) || taken(record) < kLargeAnswer) return;
  std::lock_guard lock(state.mutex);
  if (record.began >= state.hand_back_waits_for ||
      in_flight_now(state).earliest_large_build < state.hand_back_waits_for) {
    return;
  }
  state.large_builds_ended = true;
  state.answered.notify_one();
}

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

AnswerInFlight::AnswerInFlight() {
  const ThreadTotals& totals = this_thread_totals();
  record_.allocated = totals.allocated;
  record_.deallocated = totals.deallocated;
  record_.allocated_before = read_total(totals.allocated);
  record_.deallocated_before = read_total(totals.deallocated);
  FreeMemoryReturn& state = free_memory_return();
  bool returner_started = false;
  {
    std::lock_guard lock(state.mutex);
    record_.began = state.answers_begun++;
    record_.next = state.in_flight;
    if (state.in_flight != nullptr) state.in_flight->previous = &record_;
    state.in_flight = &record_;
    returner_started = state.started;
  }
#if KIV_SERVING_ALLOCATOR_JEMALLOC
  // A program that serves connections of its own, without `serve`, gets it too.
  if (!returner_started) (void)start_returning_free_memory();
#else
  (void)returner_started;
#endif
}

AnswerInFlight::~AnswerInFlight() {
  const std::uint64_t took = taken(record_);
  FreeMemoryReturn& state = free_memory_return();
  {
    std::lock_guard lock(state.mutex);
    (record_.previous != nullptr ? record_.previous->next : state.in_flight) = record_.next;
    if (record_.next != nullptr) record_.next->previous = record_.previous;
    const std::uint64_t held_at_once = took + in_flight_now(state).at_most;
    const bool first_since_look = state.held_at_once == 0 && held_at_once > 0;
    state.held_at_once = std::max(state.held_at_once, held_at_once);
    if (state.sleeping && first_since_look) state.answered.notify_one();
  }
  // An answer that ends without a frame (a reprojection, a refused id) ends its build here.
  if (record_.writing_since.load(std::memory_order_relaxed) == AnswerRecord::kBuilding) build_ended(record_, state);
}

void AnswerInFlight::writing() noexcept {
  FreeMemoryReturn& state = free_memory_return();
  record_.writing_since.store(state.looks.load(std::memory_order_relaxed), std::memory_order_relaxed);
  build_ended(record_, state);
}

}  // namespace kiv::daemon
