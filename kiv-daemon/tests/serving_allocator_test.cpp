// The serving allocator's returner hands back what an answer freed between blocks
// that live on, measured as the system counts what the process keeps resident.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kiv/daemon/serving_allocator.hpp"
#include "kiv/sys/resident_memory.hpp"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Blocks freed between blocks that live on are in no place an allocator gives back
// by itself when they are freed; they come back once the answer that allocated
// them has ended and no other has allocated as much since.
TEST(ServingAllocator, HandsBackWhatAnAnswerFreedBetweenBlocksThatLiveOn) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  ASSERT_FALSE(kiv::daemon::start_returning_free_memory());
  ASSERT_FALSE(kiv::daemon::start_returning_free_memory()) << "a second start is no error";

  constexpr std::size_t kBlock = 64 * 1024;
  constexpr std::size_t kFreed = 4 * kiv::daemon::kFreeWorthHandingBack;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t before = 0;
  {
    const kiv::daemon::AnswerInFlight answering;
    for (std::size_t i = 0; i < 2 * kFreed / kBlock; ++i) {
      blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      std::memset(blocks.back().get(), 1, kBlock);
    }
    for (std::size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();
    before = kiv::sys::resident_bytes();
  }

  // Bounded only so that memory that never comes back cannot hang the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (kiv::sys::resident_bytes() + kFreed * 3 / 4 > before && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(kiv::sys::resident_bytes() + kFreed * 3 / 4, before)
      << (before - std::min(before, kiv::sys::resident_bytes())) / kMiB << " MiB of the " << kFreed / kMiB
      << " freed handed back";
}

}  // namespace
