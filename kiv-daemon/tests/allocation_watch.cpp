/*
 * Replaces the global operator new and delete for the whole test program, so that tests can force
 * one allocation to fail and can measure the bytes held. Every allocation runs the calling
 * thread's countdown, then mallocs and adds the block's usable size to the process-wide live total
 * and peak. release subtracts that same usable size before freeing. The countdown is per thread,
 * while live and peak are shared atomics.
 */
#include "allocation_watch.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace daemon_test::allocations {
namespace {

// Counts down on each allocation this thread makes while it is nonzero, and the one that reaches
// zero throws. E.g. fail_nth(3): two allocations succeed, the third throws, and the counter stays
// 0, so later ones succeed.
thread_local std::uint64_t allocations_until_failure = 0;  // 0: disarmed
thread_local bool failure_happened = false;
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void count_in(void* p) {
  // The usable size, not the requested size, is counted so that release can subtract exactly the
  // same amount knowing only the pointer.
  const std::size_t bytes = malloc_usable_size(p);
  const std::size_t now = live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t most = peak.load(std::memory_order_relaxed);
  // Raises peak to now unless another thread already stored more; a failed compare_exchange_weak
  // reloads most, so the loop ends once peak is at least now.
  while (now > most && !peak.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size) {
  if (allocations_until_failure != 0 && --allocations_until_failure == 0) {
    failure_happened = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would be taken as failure; asking for one byte avoids that.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  count_in(p);
  return p;
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void fail_nth(std::uint64_t n) {
  failure_happened = false;
  allocations_until_failure = n;
}

bool failure_met() { return failure_happened; }

std::size_t live_bytes() { return live.load(std::memory_order_relaxed); }
std::size_t peak_bytes() { return peak.load(std::memory_order_relaxed); }
// Restarts the peak at the current live total, so peak_bytes then shows the highest point reached
// from here.
void reset_peak() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace daemon_test::allocations

// The whole test program allocates through these.
void* operator new(std::size_t size) { return daemon_test::allocations::allocate(size); }
void* operator new[](std::size_t size) { return daemon_test::allocations::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return daemon_test::allocations::allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return daemon_test::allocations::allocate_or_null(size);
}
void operator delete(void* p) noexcept { daemon_test::allocations::release(p); }
void operator delete[](void* p) noexcept { daemon_test::allocations::release(p); }
void operator delete(void* p, std::size_t) noexcept { daemon_test::allocations::release(p); }
void operator delete[](void* p, std::size_t) noexcept { daemon_test::allocations::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { daemon_test::allocations::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { daemon_test::allocations::release(p); }
