// What becomes of the memory a serving process's answers free: kept while answers
// may take it again, handed back once they will not.
#pragma once

#include <atomic>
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
// What the allocator holds free is handed back, by a thread of its own (the
// returner), once it exceeds by kFreeWorthHandingBack what the answers to come may
// take again:
// - everything, while an answer that has taken kLargeAnswer or more, and was being
//   built when the hand-back was first wanted, is still being built, however long
//   it takes and whatever light answers end meanwhile; large answers begun since
//   do not hold it back, or clients asking for them back to back would for as long
//   as they ask: what they take again is reckoned from what the earlier ones took;
// - otherwise, the most that answers held at once over the last
//   kUnusedBeforeHandingBack, less what those in flight hold now, which is not free.
// What answers hold at once is reckoned from above, as the sum of what each has taken
// while it is built, and since its frame was encoded until the returner's next
// look; later, of what it holds: light answers add their own few kilobytes each,
// and an answer whose client has stopped reading adds its frame, which it will not
// take again. A burst's answers, or a client that asks for
// large snapshots every second, keep reusing their pages; the light answers that go
// on after a burst do not keep its memory.
// Handing back holds none of our locks; the allocator's small blocks come in slabs of
// at least 16 KiB, which it joins as they are freed, so that after a burst it has a
// few large free extents to take out and hand back rather than thousands of small
// ones, during which the answers that free memory would wait for it. The returner
// looks once a second while answers come, and sleeps once none has ended for
// kUnusedBeforeHandingBack.
inline constexpr std::size_t kFreeWorthHandingBack = std::size_t{32} << 20;
inline constexpr std::size_t kLargeAnswer = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kUnusedBeforeHandingBack{5};

// Starts, once for the process, the thread that hands memory back; `serve` calls it
// before it listens, and the first AnswerInFlight of a process calls it otherwise.
// The error says why nothing will be handed back: this build's allocator cannot, or
// the thread cannot start.
std::optional<sys::IoError> start_returning_free_memory();

namespace detail {

// What the returner reads of an answer in flight, under its lock: the running
// totals the allocator keeps for the answer's thread, as they stood when it began.
struct AnswerRecord {
  const std::uint64_t* allocated = nullptr;  // none where the allocator does not count
  const std::uint64_t* deallocated = nullptr;
  std::uint64_t allocated_before = 0;
  std::uint64_t deallocated_before = 0;
  // The returner's look at which its frame was encoded; kBuilding until then.
  static constexpr std::uint64_t kBuilding = UINT64_MAX;
  std::atomic<std::uint64_t> writing_since{kBuilding};
  std::uint64_t began = 0;  // the answers begun before it
  AnswerRecord* previous = nullptr;
  AnswerRecord* next = nullptr;
};

}  // namespace detail

// One answer in flight, from its request to the last byte of its frame. While it
// lives, what it has taken or holds and whether it is still being built count
// towards what answers may take again; once it ends, what it took counts, beside
// what the others in flight may hold, for kUnusedBeforeHandingBack.
class AnswerInFlight {
 public:
  AnswerInFlight();
  ~AnswerInFlight();
  AnswerInFlight(const AnswerInFlight&) = delete;
  AnswerInFlight& operator=(const AnswerInFlight&) = delete;

  // Its frame is encoded and its values let go: from here on it only writes, and
  // takes nothing more, however long its client takes to read.
  void writing() noexcept;

 private:
  detail::AnswerRecord record_;
};

}  // namespace kiv::daemon
