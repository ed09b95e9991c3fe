#include "kiv/sys/allocator_policy.hpp"

#include <malloc.h>

namespace kiv::sys {
namespace {

// The main arena and one more: enough that threads seldom wait for each other's
// allocations, which the threads' own caches of small blocks mostly spare them.
constexpr int kSharedArenas = 2;

}  // namespace

void share_allocator_arenas() { ::mallopt(M_ARENA_MAX, kSharedArenas); }

}  // namespace kiv::sys
