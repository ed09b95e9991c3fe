#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kiv/sys/channel.hpp"
#include "kiv/sys/fatal.hpp"
#include "kiv/sys/poison_mutex.hpp"

namespace {

using namespace kiv::sys;

TEST(FatalStop, EndsOnlyItsThreadAndPoisonsTheLockItHolds) {
  PoisonMutex<int> shared(1);
  auto [done, finished] = channel<bool>();
  testing::internal::CaptureStderr();
  ASSERT_FALSE(spawn_detached([&shared, done = done] {
    struct Signal {
      const Sender<bool>& done;
      ~Signal() { done.send(true); }
    } signal{done};
    auto guard = shared.lock();
    *guard = 2;
    fatal_stop("broken invariant");
  }));
  ASSERT_TRUE(finished.recv_timeout(std::chrono::seconds(10)).has_value());
  // The message is printed after the unwinding, and the body with its sender is
  // dropped after the message: once no sender is left, the message is out.
  { auto mine = std::move(done); }
  (void)finished.recv_timeout(std::chrono::seconds(20));  // returns once no sender is left
  EXPECT_NE(testing::internal::GetCapturedStderr().find("broken invariant"), std::string::npos);

  EXPECT_TRUE(shared.is_poisoned());
  try {
    auto guard = shared.lock();
    FAIL() << "a poisoned lock was taken";
  } catch (const FatalStop& stop) {
    EXPECT_NE(stop.message().find("poisoned"), std::string::npos);
  }
}

TEST(FatalStop, ALockReleasedNormallyStaysUsable) {
  PoisonMutex<int> shared(1);
  { *shared.lock() = 5; }
  EXPECT_FALSE(shared.is_poisoned());
  EXPECT_EQ(*shared.lock(), 5);
}

TEST(FatalStop, RunThreadBodyCatchesEverything) {
  testing::internal::CaptureStderr();
  run_thread_body([] { throw std::runtime_error("plain exception"); });
  run_thread_body([] { throw 42; });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("plain exception"), std::string::npos);
  EXPECT_NE(printed.find("unknown exception"), std::string::npos);
}

}  // namespace
