/*
 * Tests the channel: per-sender order when several threads send, the end of receiving once every
 * sender is dropped, failed sends once the receiver is dropped, and the non-blocking and timed
 * receives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kiv/sys/channel.hpp"

namespace {

using namespace kiv::sys;
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromSeveralSenders) {
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(t * 1000 + i));
    });
  }
  { auto drop = std::move(tx); }
  // Receiving ends only when no sender is left: the moved-out tx is gone, and each thread's copy
  // goes with its finished body. Order is checked per sender only, since threads interleave.
  std::vector<int> last(4, -1);
  int received = 0;
  while (auto value = rx.recv()) {
    const int t = *value / 1000;
    EXPECT_GT(*value % 1000, last[t]);
    last[t] = *value % 1000;
    ++received;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(received, 400);
}

TEST(Channel, ReceiveReportsWhenNoSenderIsLeft) {
  auto [tx, rx] = channel<int>();
  tx.send(1);
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<int>();
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, TimedAndNonBlockingReceive) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  // The timed receive must wait the full 30ms before giving up with nothing.
  EXPECT_EQ(rx.recv_timeout(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  tx.send(7);
  EXPECT_EQ(rx.try_recv(), 7);
}

}  // namespace
