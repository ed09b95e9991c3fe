#include "kiv/daemon/serving_allocator.hpp"

#if KIV_SERVING_ALLOCATOR_JEMALLOC
#include <jemalloc/jemalloc.h>

#include <cstddef>

// Read by the allocator when the process starts, before any code of ours runs; its
// options cannot change later. Every program that serves links this file.
// - Two arenas that every thread shares: what one connection's thread frees serves
//   the next, instead of lying in an arena of that thread's own until it is handed
//   back (by default there are four for each core). The threads' own caches of
//   small blocks spare them most waits for each other. (With a single arena, a
//   frame's buffer of some megabytes came from fresh pages at every answer.)
// - Pages unused for about 5 s go back to the system (dirty_decay_ms), outright
//   (muzzy_decay_ms): pages only lent back, for the system to take when it runs
//   short, would still count as resident.
// - No separate arena for blocks above 8 MiB, which would hand those back as soon
//   as they are freed: a frame of some megabytes, whose buffer doubles past 8 MiB,
//   would then fault in all its pages again for every answer.
const char* malloc_conf = "narenas:2,dirty_decay_ms:5000,muzzy_decay_ms:0,oversize_threshold:0";
#endif

namespace kiv::daemon {

std::optional<sys::IoError> start_returning_free_memory() {
#if KIV_SERVING_ALLOCATOR_JEMALLOC
  // One thread for every arena: handing back is rare and short, and a count of
  // threads that grows with the load would be a surprise to whoever counts them.
  std::size_t one_thread = 1;
  if (const int failed = mallctl("max_background_threads", nullptr, nullptr, &one_thread, sizeof one_thread)) {
    return sys::IoError::from_errno(failed);
  }
  bool enabled = true;
  if (const int failed = mallctl("background_thread", nullptr, nullptr, &enabled, sizeof enabled)) {
    return sys::IoError::from_errno(failed);
  }
  return std::nullopt;
#else
  return sys::IoError::custom(sys::IoErrorKind::Other, "this build's allocator hands nothing back by itself");
#endif
}

}  // namespace kiv::daemon
