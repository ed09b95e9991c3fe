// What becomes of the memory a serving process's answers free: kept while answers
// keep reusing it, handed back once they have stopped for some seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kiv/sys/io_error.hpp"

namespace kiv::daemon {

// The plain build serves with jemalloc, which every program linking this library
// takes for its allocator; the sanitizer builds keep the sanitizers' own, and hand
// nothing back of their own.
//
// What the allocator holds free is handed back once it exceeds, by
// kFreeWorthHandingBack, the most that answers held at once over the last
// kUnusedBeforeHandingBack: that much the answers to come may take again. A burst's
// answers, or a client that asks for large snapshots every second, keep reusing
// their pages and pay no fault for them; the light answers that go on after a burst
// do not keep its memory. What answers held at once is reckoned from above, as what
// the largest of them allocated times the answers in flight when it ended.
// Handing back, on a thread of its own, holds none of our locks, and the
// allocator's only while it takes the free extents out (joining free neighbours,
// longer after bursts of the largest answers): answers in flight go on meanwhile,
// a client that has stopped reading one holds nothing back. The returner looks once a second while answers come, and
// sleeps once none has come for kUnusedBeforeHandingBack.
inline constexpr std::size_t kFreeWorthHandingBack = std::size_t{32} << 20;
inline constexpr std::chrono::seconds kUnusedBeforeHandingBack{5};

// Starts, once for the process, the thread that hands memory back. The error says
// why nothing will be handed back: this build's allocator cannot, or the thread
// cannot start.
std::optional<sys::IoError> start_returning_free_memory();

// One answer being built or written, from the request to the last byte of its
// frame: what it allocated counts, from its end on, towards what answers held at
// once.
class AnswerInFlight {
 public:
  AnswerInFlight();
  ~AnswerInFlight();
  AnswerInFlight(const AnswerInFlight&) = delete;
  AnswerInFlight& operator=(const AnswerInFlight&) = delete;

 private:
  std::uint64_t allocated_before_;
};

}  // namespace kiv::daemon
