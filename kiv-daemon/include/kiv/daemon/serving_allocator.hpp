// What becomes of the memory a serving process's connections free.
#pragma once

#include <optional>

#include "kiv/sys/io_error.hpp"

namespace kiv::daemon {

// The plain build serves with jemalloc, which every program linking this library
// takes for its allocator; the sanitizer builds keep the sanitizers' own.
//
// Starts, once for the process, the allocator's own thread that hands back the pages
// left unused for some seconds, a little at a time. What overlapping connections
// free lies between blocks that live on (the hub's digests, a waiting subscriber's),
// and would otherwise stay resident. Pages in use again within those seconds are
// kept, so a load that reuses what it has pays no fault for it; and the thread
// takes no lock that an allocation waits for while it hands pages back, so no
// answer waits for it either. The error says why nothing will be handed back: this
// build's allocator cannot, or its thread cannot start.
std::optional<sys::IoError> start_returning_free_memory();

}  // namespace kiv::daemon
