// How the process's allocator keeps what its threads free, for a process that serves
// each connection on a thread of its own.
#pragma once

#include <cstddef>
#include <optional>

#include "kiv/sys/io_error.hpp"

namespace kiv::sys {

// From here on, threads share a few of the allocator's arenas. By default each new
// thread soon gets an arena of its own, and what a thread frees stays resident in
// its arena for that thread's later blocks: a connection's thread that built a frame
// of some megabytes and then waits, or ends, would leave those megabytes resident,
// once for every such connection. In shared arenas what one connection frees serves
// the next. It holds only when called before the process has many threads (the
// allocator fixes its count of arenas once it has made eight), so serving calls it
// before it starts the first connection's thread.
void share_allocator_arenas();

// How much the allocator may hold free and resident before it is all handed back,
// and how long the process must have been quiet (see mark_busy) before that.
inline constexpr std::size_t kResidentWorthHandingBack = std::size_t{32} << 20;
inline constexpr int kQuietBeforeHandingBackMs = 1000;

// Starts, once for the process, a thread that hands the pages the allocator's arenas
// hold free back to the system, once the process has been quiet for
// kQuietBeforeHandingBackMs and they are more than kResidentWorthHandingBack. The
// allocator gives back on its own only what is free at an arena's top: what
// overlapping connections freed between blocks that live on (a waiting
// subscriber's, the hub's) would otherwise stay resident for as long as the process
// runs. Both conditions keep the cost off busy times and off a load that reuses
// what it has: a page handed back costs a fault when it is used again. Returns the
// error when the thread cannot start; nothing is handed back then.
std::optional<IoError> start_returning_free_memory();

// Says the process is busy now. Cheap: it notes the time, and wakes the returner
// only for the first mark since it last looked.
void mark_busy();

}  // namespace kiv::sys
