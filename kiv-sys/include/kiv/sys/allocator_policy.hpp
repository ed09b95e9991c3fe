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

// Starts, once for the process, a thread that hands the pages the allocator's arenas
// hold free back to the system, once at least `kWorthReturning` bytes have been let
// go and then nothing more for `kQuietBeforeReturningMs` milliseconds. The allocator gives back on
// its own only what is free at an arena's top: what overlapping connections freed
// between blocks that live on (a waiting subscriber's, the hub's) would otherwise
// stay resident for as long as the process runs. Waiting for a quiet moment keeps
// the cost off busy times: a page handed back costs a fault when it is used again.
// Returns the error when the thread cannot start; nothing is handed back then.
std::optional<IoError> start_returning_free_memory();

// Says that blocks of about `bytes` in all have just been let go (those a frame of
// that size was made of or read into). Cheap: it only counts and notes the time.
void note_let_go(std::size_t bytes);

inline constexpr std::size_t kWorthReturning = std::size_t{1} << 20;
inline constexpr int kQuietBeforeReturningMs = 1000;

}  // namespace kiv::sys
