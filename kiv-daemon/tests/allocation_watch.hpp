// The test program's own operator new: a countdown that fails one thread's n-th
// allocation, and what the whole process holds through it, now and at its most.
#pragma once

#include <cstddef>
#include <cstdint>

namespace daemon_test::allocations {

// From now on the calling thread's n-th allocation throws bad_alloc (0 disarms);
// every other thread, and this one once past it, allocates as usual.
void fail_nth(std::uint64_t n);
// Whether this thread's countdown reached its failure since it was last armed.
bool failure_met();

// Bytes held right now through operator new, by every thread (as the allocator
// counts them: each block's usable size).
std::size_t live_bytes();
// The most live_bytes() has been since the last reset_peak().
std::size_t peak_bytes();
void reset_peak();

}  // namespace daemon_test::allocations
