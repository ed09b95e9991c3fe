#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kiv/sys/process.hpp"

namespace {

using namespace kiv::sys;

bool process_exists(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(Child, DroppingARunningChildKillsAndReapsIt) {
  int pid = -1;
  {
    auto child = Child::spawn("sleep", {"60"}, false);
    ASSERT_TRUE(child) << child.error().to_string();
    pid = child->pid();
    auto status = child->wait_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->has_value());
  }
  EXPECT_FALSE(process_exists(pid));  // neither running nor left a zombie
}

TEST(Child, ExitIsSeenWithoutReapingUntilWaitedFor) {
  auto child = Child::spawn("sh", {"-c", "exit 4"}, true);
  ASSERT_TRUE(child) << child.error().to_string();
  auto status = child->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->code, 4);
  // Still a zombie: its pid (and so its group id) cannot have gone to another process.
  EXPECT_TRUE(process_exists(child->pid()));
  EXPECT_TRUE(child->kill_group());
  auto reaped = child->wait();
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->code, 4);
  EXPECT_FALSE(process_exists(child->pid()));
}

TEST(Child, ProgramThatCannotStartIsAnError) {
  auto child = Child::spawn("kiv-no-such-program-here", {}, false);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, IoErrorKind::NotFound);
}

}  // namespace
