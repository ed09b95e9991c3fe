/*
 * Checks how the session history in sessions.log is read. read_sessions returns every readable
 * entry, and recent_sessions returns the last n of them, counting readable lines only. Their
 * _checked forms also report failures of the system, such as running out of descriptors. A line is
 * kept only if it is one JSON record, written as an object or in positional form, whose trigger is
 * boot, clear or compact; any other line is dropped on its own.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "kiv/records/json.hpp"
#include "kiv/store/sessions.hpp"
#include "kiv/sys/descriptor_starvation.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/stand_in_files.hpp"
#include "kiv/sys/temp_dir.hpp"

namespace {

using namespace kiv::store;
namespace fs = std::filesystem;

// For example, line("b", "clear") gives {"ts":"t-b","session_id":"b","trigger":"clear"}.
std::string line(const std::string& id, const std::string& trigger = "boot") {
  return R"({"ts":"t-)" + id + R"(","session_id":")" + id + R"(","trigger":")" + trigger + R"("})";
}

// Keeps the order of the entries, so each expectation checks their order too.
std::vector<std::string> ids(const std::vector<SessionEntry>& entries) {
  std::vector<std::string> out;
  for (const SessionEntry& e : entries) out.push_back(e.session_id);
  return out;
}

// A line may end in LF, CRLF or even CR CR LF; a bare CR ends no line, so "carriage returns alone"
// is one line holding two objects and reads as nothing. Blank and unreadable lines do not count
// toward n: with six readable lines and n 5, entry "1" is left out. Only the exact lowercase
// triggers are read. A positional array may have three or four items, with the fourth being null.
// A byte-order mark spoils only the first line, but invalid UTF-8 anywhere empties the whole
// result.
TEST(SessionHistory, KeepsTheLinesThatRead) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no sessions.log
    std::size_t n;
    Ids expected;
  };
  const std::string three = line("a") + "\n" + line("b", "clear") + "\n" + line("c", "compact") + "\n";
  const Case cases[] = {
      {"no file", std::nullopt, 5, {}},
      {"an empty file", "", 5, {}},
      {"three lines, n 5", three, 5, {"a", "b", "c"}},
      {"three lines, n 2", three, 2, {"b", "c"}},
      {"three lines, n 3", three, 3, {"a", "b", "c"}},
      {"three lines, n 0", three, 0, {}},
      {"no final line feed", line("a") + "\n" + line("b"), 5, {"a", "b"}},
      {"CRLF endings", line("a") + "\r\n" + line("b") + "\r\n", 5, {"a", "b"}},
      {"two carriage returns", line("a") + "\r\r\n" + line("b"), 5, {"a", "b"}},
      {"carriage returns alone", line("a") + "\r" + line("b") + "\r", 5, {}},
      {"blank lines are skipped and not counted",
       "\n" + line("a") + "\n\n \t \n" + line("b") + "\n\xE3\x80\x80\n\xC2\x85\n" + line("c") + "\n", 2, {"b", "c"}},
      {"bad lines are not counted",
       line("1") + "\n" + line("2") + "\n" + line("3") + "\n" + line("4") + "\n" + line("5") + "\n{bad\n" + line("7"), 5,
       {"2", "3", "4", "5", "7"}},
      {"triggers outside the three",
       line("a") + "\n" + line("r", "restart") + "\n" + line("B", "Boot") + "\n" + R"({"ts":"t","session_id":"m"})" + "\n" +
           line("b"),
       5, {"a", "b"}},
      {"two objects on a line", line("a") + line("x") + "\n" + line("b"), 5, {"b"}},
      {"a repeated key", R"({"ts":"t","ts":"u","session_id":"d","trigger":"boot"})" "\n" + line("b"), 5, {"b"}},
      {"a byte-order mark loses the first line", "\xEF\xBB\xBF" + three, 5, {"b", "c"}},
      {"invalid UTF-8 anywhere loses everything", line("a") + "\n" + line("b") + "\n\xFF\n", 5, {}},
      {"the positional form", R"(["t","p","clear"])" "\n" R"(["t","q","clear",null])" "\n" R"(["t","r","boot",null,1])", 5,
       {"p", "q"}},
      {"a trigger as a one-key object", R"({"ts":"t","session_id":"o","trigger":{"compact":null}})", 5, {"o"}},
      {"JSON that is no record", "[]\n\"x\"\n7\nnull\n" + line("z"), 5, {"z"}},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case; for the "no file" case nothing is written into it.
    const auto dir = kiv::sys::TempDir::create("kiv-sessions-").value();
    if (c.file) {
      ASSERT_TRUE(kiv::sys::write_file(dir.path() / "sessions.log", *c.file));
    }
    EXPECT_EQ(ids(recent_sessions(dir.path(), c.n)), c.expected) << c.what;
  }
}

// A missing or null cwd reads as nullopt, and unknown keys such as "extra" are ignored. The
// positional form has no cwd.
TEST(SessionHistory, ReadsEveryFieldOfAnEntry) {
  const auto dir = kiv::sys::TempDir::create("kiv-sessions-").value();
  ASSERT_TRUE(kiv::sys::write_file(dir.path() / "sessions.log",
                                   R"({"ts":"1","session_id":"a","trigger":"boot","cwd":"/w","extra":[1]})" "\n"
                                   R"({"ts":"2","session_id":"b","trigger":"clear","cwd":null})" "\n"
                                   R"({"ts":"3","session_id":"c","trigger":"compact"})" "\n"
                                   R"(["4","d","boot"])"));
  const std::vector<SessionEntry> expected{{"1", "a", SessionTrigger::Boot, "/w"},
                                           {"2", "b", SessionTrigger::Clear, std::nullopt},
                                           {"3", "c", SessionTrigger::Compact, std::nullopt},
                                           {"4", "d", SessionTrigger::Boot, std::nullopt}};
  EXPECT_EQ(read_sessions(dir.path()), expected);
  EXPECT_EQ(recent_sessions(dir.path(), 1), std::vector<SessionEntry>{expected.back()});
}

// A folder in place of the file gives no entries and no error, even when n is 0.
TEST(SessionHistory, AFolderInPlaceOfTheFileGivesNothing) {
  const auto dir = kiv::sys::TempDir::create("kiv-sessions-").value();
  fs::create_directory(dir.path() / "sessions.log");
  EXPECT_TRUE(read_sessions(dir.path()).empty());
  EXPECT_TRUE(recent_sessions(dir.path(), 0).empty());
}

// A FIFO that nobody writes, a link to an endless device, a socket or a link to an
// endless kernel file, in the file's place, is a history that cannot be read: no
// entries, at once, and no failure of the system's.
TEST(SessionHistory, WhatIsNoRegularFileGivesNothing) {
  // Each kind listed in kStandIns is put where the file would be; reading it must neither block
  // nor fail.
  for (const kiv::sys::StandIn stand_in : kiv::sys::kStandIns) {
    SCOPED_TRACE(describe(stand_in));
    const auto dir = kiv::sys::TempDir::create("kiv-sessions-").value();
    ASSERT_TRUE(put_stand_in(dir.path() / "sessions.log", stand_in));
    // If the reads do not return in time, read is empty, so a reader stuck on a FIFO or an endless
    // device fails this test instead of hanging it.
    const auto read = kiv::sys::returns_within([folder = dir.path()] {
      return std::pair(recent_sessions_checked(folder, 5), recent_sessions(folder, 5));
    });
    ASSERT_TRUE(read) << "the reader never returned";
    ASSERT_TRUE(read->first) << read->first.error().to_string();
    EXPECT_TRUE(read->first->empty());
    EXPECT_TRUE(read->second.empty());
  }
}

// Out of descriptors, the history cannot be opened: the checked reads tell that
// failure instead of an empty history; a missing, unreadable or non-UTF-8 file still
// gives no entries.
TEST(SessionHistory, RunningOutOfDescriptorsIsNotAnEmptyHistory) {
#if defined(__SANITIZE_ADDRESS__)
  // Skipped under the address sanitizer, since its own checks need descriptors while all of them
  // are taken.
  GTEST_SKIP() << "the sanitizers' own memory checks need free descriptors";
#endif
  const auto dir = kiv::sys::TempDir::create("kiv-sessions-").value();
  ASSERT_TRUE(kiv::sys::write_file(dir.path() / "sessions.log", line("s1") + "\n" + line("s2") + "\n"));
  // The three reads run while every descriptor is taken. end() comes before the assertions so that
  // the test's own output and later steps have descriptors again.
  kiv::sys::DescriptorStarvation starvation;
  ASSERT_TRUE(starvation.starving());
  const auto all = read_sessions_checked(dir.path());
  const auto recent = recent_sessions_checked(dir.path(), 5);
  const auto plain = recent_sessions(dir.path(), 5);
  starvation.end();
  ASSERT_FALSE(all);
  // Only the checked forms report EMFILE; recent_sessions turns the same failure into an empty
  // history.
  EXPECT_EQ(all.error().os_code, EMFILE);
  ASSERT_FALSE(recent);
  EXPECT_EQ(recent.error().os_code, EMFILE);
  EXPECT_TRUE(plain.empty());

  // The same file reads again once descriptors are free, so the failure is not remembered; n 1
  // gives the last entry, "s2".
  const auto read_again = recent_sessions_checked(dir.path(), 1);
  ASSERT_TRUE(read_again);
  EXPECT_EQ(ids(*read_again), std::vector<std::string>{"s2"});
  const auto other = kiv::sys::TempDir::create("kiv-sessions-").value();
  fs::create_directory(other.path() / "folder");
  fs::create_directory(other.path() / "folder" / "sessions.log");
  fs::create_directory(other.path() / "latin1");
  ASSERT_TRUE(kiv::sys::write_file(other.path() / "latin1" / "sessions.log", "\xE9\n"));
  // A missing file, a folder in the file's place and a file that is not UTF-8 all still succeed
  // with no entries, so only a failure of the system is an error.
  for (const char* name : {"absent", "folder", "latin1"}) {
    const auto none = read_sessions_checked(other.path() / name);
    ASSERT_TRUE(none) << name;
    EXPECT_TRUE(none->empty()) << name;
  }
}

// Each as_str spelling reads back as its own trigger through read_json_text; a number in place of
// a name is rejected with the message shown.
TEST(SessionHistory, TriggersAreSpelledAsInTheFile) {
  for (const SessionTrigger trigger : {SessionTrigger::Boot, SessionTrigger::Clear, SessionTrigger::Compact}) {
    const auto read = kiv::records::read_json_text<SessionTrigger>("\"" + std::string(as_str(trigger)) + "\"");
    ASSERT_TRUE(read) << as_str(trigger);
    EXPECT_EQ(*read, trigger);
  }
  EXPECT_EQ(as_str(SessionTrigger::Boot), "boot");
  EXPECT_EQ(as_str(SessionTrigger::Clear), "clear");
  EXPECT_EQ(as_str(SessionTrigger::Compact), "compact");
  const auto wrong = kiv::records::read_json_text<SessionTrigger>("1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: integer `1`, expected variant identifier");
}

}  // namespace
