#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "kiv/sys/fd.hpp"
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

namespace {

TEST(OutputCapture, KeepsEveryByteUpToItsLimitAndNoneBeyond) {
  struct Case {
    std::size_t bytes;
    std::size_t limit;
    bool over;
  };
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {0, kMax, false},           {1, kMax, false},           {65535, kMax, false},
      {65536, kMax, false},       {65537, kMax, false},       {5 * 65536 + 3, kMax, false},
      {100'000, 100'000, false},  {100'001, 100'000, true},   {1, 0, true},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, limit " + std::to_string(c.limit));
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    std::string sent(c.bytes, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + i / 4093);
    std::thread writer([fd = std::move(pipe->write_end), &sent]() mutable {
      block_sigpipe_in_this_thread();
      (void)write_all(fd.get(), sent);
      fd.reset();  // a capture that passed its limit closed its end: the write then fails
    });
    OutputCapture capture(std::move(pipe->read_end), c.limit);
    while (!capture.finished()) capture.read_ready();
    writer.join();
    EXPECT_EQ(capture.over_limit(), c.over);
    const std::string kept = capture.take();
    EXPECT_TRUE(c.over ? kept.empty() : kept == sent) << kept.size() << " bytes kept";
  }
}

}  // namespace
