#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "kiv/sys/mapped_bytes.hpp"
#include "kiv/sys/resident_memory.hpp"

namespace {

using kiv::sys::MappedBytes;
using kiv::sys::resident_bytes;

constexpr std::size_t kBytesInMiB = std::size_t{1} << 20;

char byte_at(std::size_t i) { return static_cast<char>(i * 31 + i / 4093); }

void fill(MappedBytes& bytes, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) bytes.data()[i] = byte_at(i);
}

std::size_t first_difference(const MappedBytes& bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes.data()[i] != byte_at(i)) return i;
  }
  return count;
}

// Growing, shrinking and staying within the pages held: the bytes asked to be kept
// are there afterwards, every byte of the new size can be written, and a size of
// nothing holds nothing.
TEST(MappedBytes, ResizingKeepsTheBytesAskedFor) {
  struct Step {
    std::size_t size;
    std::size_t kept;
  };
  const Step steps[] = {
      {100, 0},          {4000, 100},          {4096, 4000},        {4097, 4096},     {64 * 1024, 4097},
      {3 * kBytesInMiB + 1, 64 * 1024}, {3 * kBytesInMiB - 5, 3 * kBytesInMiB - 5}, {17 * kBytesInMiB, 1000}, {10, 10},
      {2 * kBytesInMiB, 0},     {0, 0},               {5000, 5000},
  };
  MappedBytes bytes;
  std::size_t held = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.size) + " bytes, " + std::to_string(step.kept) + " kept");
    bytes.resize(step.size, step.kept);
    ASSERT_EQ(bytes.size(), step.size);
    if (step.size == 0) {
      EXPECT_EQ(bytes.data(), nullptr);
      held = 0;
      continue;
    }
    ASSERT_NE(bytes.data(), nullptr);
    const std::size_t kept = std::min({step.kept, step.size, held});
    EXPECT_EQ(first_difference(bytes, kept), kept);
    fill(bytes, kept, step.size);
    held = step.size;
  }
}

TEST(MappedBytes, AMoveTakesTheMappingAlong) {
  MappedBytes first;
  first.resize(10000, 0);
  fill(first, 0, 10000);
  const char* const at = first.data();
  MappedBytes second(std::move(first));
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.data(), at);
  MappedBytes third;
  third.resize(5, 0);
  third = std::move(second);
  EXPECT_EQ(third.data(), at);
  EXPECT_EQ(third.size(), 10000u);
  EXPECT_EQ(first_difference(third, 10000), 10000u);
}

// What was written is resident while it is held and gone from the process once the
// bytes are dropped, or cut by a resize that keeps nothing; pages never written are
// never resident.
TEST(MappedBytes, WhatIsDroppedLeavesTheProcess) {
  if (!kiv::sys::kResidentMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers keep memory of their own";
  constexpr std::size_t kSize = 64 * kBytesInMiB;
  const std::size_t before = resident_bytes();
  MappedBytes bytes;
  bytes.resize(kSize, 0);
  EXPECT_LT(resident_bytes(), before + 8 * kBytesInMiB) << "untouched pages are resident";
  fill(bytes, 0, kSize);
  EXPECT_GE(resident_bytes(), before + kSize * 3 / 4);
  bytes.resize(kSize, 0);
  EXPECT_LT(resident_bytes(), before + 8 * kBytesInMiB) << "a resize keeping nothing kept the old pages";
  fill(bytes, 0, kSize);
  bytes.reset();
  EXPECT_LT(resident_bytes(), before + 8 * kBytesInMiB);
}

#if defined(__SANITIZE_ADDRESS__)
// The bytes past the size, up to the end of the last page, are no one's: a read
// there is caught as it would be past a block of the allocator, after a resize too;
// past the last page it meets no mapping at all.
TEST(MappedBytesDeathTest, AReadPastTheSizeIsCaught) {
  MappedBytes bytes;
  for (const std::size_t size : {std::size_t{100}, std::size_t{5000}, std::size_t{4096}, std::size_t{10}}) {
    bytes.resize(size, size);
    EXPECT_DEATH(
        {
          volatile char past = bytes.data()[size];
          (void)past;
        },
        "use-after-poison|SEGV")
        << size;
    volatile char last = bytes.data()[size - 1];
    (void)last;
  }
}
#endif

}  // namespace
