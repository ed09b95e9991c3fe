/*
 * Tests the InfoJson record and its file, info.json, through write_info, read_info and
 * read_info_checked. Writing must give compact JSON with present fields in a fixed order and
 * absent optional fields left out. Reading follows strict rules: no duplicate keys, exact integer
 * ranges, and an object or positional-array form. It also fixes what may surround the object in
 * the file. Other tests cover how often a failing read is retried, which is counted through
 * inotify by OpeningCounter. They also check how running out of descriptors, files that are not
 * regular files, non-UTF-8 text and a missing folder are each reported.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "kiv/records/json.hpp"
#include "kiv/store/info.hpp"
#include "kiv/sys/descriptor_starvation.hpp"
#include "kiv/sys/env.hpp"
#include "kiv/sys/fd.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/stand_in_files.hpp"
#include "kiv/sys/temp_dir.hpp"

namespace {

using namespace kiv::store;
using kiv::records::read_json_text;
using kiv::records::write_json_text;
namespace fs = std::filesystem;

kiv::sys::TempDir info_temp() { return kiv::sys::TempDir::create("kiv-info-").value(); }

// These are the five required keys in their written order. Read cases append to them, so each case
// differs only in what it adds.
const std::string kRequired = R"("id":"cc","started":"0","pid":7,"session_id":"s","state":"live_agent")";

TEST(InfoFile, WritesTheScenarioRecordByteForByte) {
  const auto dir = info_temp();
  const std::uint32_t pid = kiv::sys::process_id();
  InfoJson info = InfoJson::make_new("cc", "0", pid, "cc-session", "live_agent");
  info.adapter = "mock-cc-cc";
  ASSERT_TRUE(write_info(dir.path(), info));
  // The file holds exactly one compact object with no trailing newline. The required keys come
  // first, then the only optional field that is set.
  EXPECT_EQ(kiv::sys::read_file(dir.path() / "info.json").value(),
            R"({"id":"cc","started":"0","pid":)" + std::to_string(pid) +
                R"(,"session_id":"cc-session","state":"live_agent","adapter":"mock-cc-cc"})");
  // Reading the written file gives back an equal record.
  EXPECT_EQ(read_info(dir.path()), info);
  EXPECT_FALSE(fs::exists(dir.path() / "info.json.tmp"));
}

TEST(InfoFile, WritesPresentFieldsInOrderAndLeavesAbsentOnesOut) {
  InfoJson full = InfoJson::make_new("a", "b", 1, "c", "d");
  // A text pid is written as a JSON string, so "42" stays quoted.
  full.pid = PidValue::text("42");
  full.parent_pid = 2;
  // An empty cwd is present, so it is written as "", unlike an absent field.
  full.cwd = "";
  full.status = "st";
  // The largest 64-bit value is written as a full integer, with no exponent or fraction.
  full.last_active_ms = UINT64_MAX;
  full.driven_by = "db";
  full.viewer_count = 3;
  full.rest_state = "rs";
  full.dormant_since_ms = 4;
  full.auto_suspend_after_ms = 5;
  full.resources = "r";
  full.home_subnet = "h";
  full.adapter = "ad:p";
  full.mirelo_host_error = MireloHostError{"why", "t", 6};
  full.controllable = true;
  full.input_backpressure = false;
  struct Case {
    InfoJson info;
    std::string json;
  };
  for (const Case& c : {
           Case{InfoJson::make_new("a", "b", 1, "c", "d"), R"({"id":"a","started":"b","pid":1,"session_id":"c","state":"d"})"},
           Case{full, R"({"id":"a","started":"b","pid":"42","session_id":"c","state":"d","parent_pid":2,"cwd":"",)"
                      R"("status":"st","last_active_ms":18446744073709551615,"driven_by":"db","viewer_count":3,)"
                      R"("rest_state":"rs","dormant_since_ms":4,"auto_suspend_after_ms":5,"resources":"r",)"
                      R"("home_subnet":"h","adapter":"ad:p","mirelo_host_error":{"reason":"why","ts":"t","attempts":6},)"
                      R"("controllable":true,"input_backpressure":false})"},
       }) {
    const auto dir = info_temp();
    ASSERT_TRUE(write_info(dir.path(), c.info));
    EXPECT_EQ(kiv::sys::read_file(dir.path() / "info.json").value(), c.json);
    EXPECT_EQ(read_info(dir.path()), c.info);
  }
}

TEST(InfoFile, ReadsByTheRecordRules) {
  struct Case {
    std::string json;
    bool reads;
  };
  // A key given twice fails, even when the first value is null. Missing or null required keys
  // fail. Integers must be whole, within range and not negative. Booleans cannot come from
  // numbers, and text cannot come from a number.
  for (const Case& c : {
           // mirelo_host_error needs all three keys but tolerates extra ones. Its array form needs
           // three elements. A record written as an array reads with 9 to 20 elements, but not
           // with 8 or 21.
           Case{"{" + kRequired + "}", true},
           Case{"{" + kRequired + ",\"pid\":8}", false},  // a key given twice
           Case{"{" + kRequired + R"(,"cwd":null,"cwd":"x"})", false},
           Case{R"({"id":"cc","started":"0","pid":7,"session_id":"s"})", false},
           Case{R"({"id":null,"started":"0","pid":7,"session_id":"s","state":"x"})", false},
           Case{"{" + kRequired + R"(,"viewer_count":4294967296})", false},
           Case{"{" + kRequired + R"(,"parent_pid":-1})", false},
           Case{"{" + kRequired + R"(,"last_active_ms":1.0})", false},
           Case{"{" + kRequired + R"(,"last_active_ms":1e3})", false},
           Case{"{" + kRequired + R"(,"controllable":1})", false},
           Case{"{" + kRequired + R"(,"cwd":7})", false},
           Case{"{" + kRequired + R"(,"mirelo_host_error":{"reason":"r","ts":"t"}})", false},
           Case{"{" + kRequired + R"(,"mirelo_host_error":{"reason":"r","ts":"t","attempts":1,"x":2}})", true},
           Case{"{" + kRequired + R"(,"mirelo_host_error":["r","t",1]})", true},
           Case{"{" + kRequired + R"(,"mirelo_host_error":["r","t"]})", false},
           Case{R"(["cc","0",7,"s","x",null,null,null,null])", true},
           Case{R"(["cc","0",7,"s","x",null,null,null])", false},
           Case{R"(["cc","0",7,"s","x",1,"c","st",2,null,null,null,null,null,null,null,"ad",null,true,false])", true},
           Case{R"(["cc","0",7,"s","x",1,"c","st",2,null,null,null,null,null,null,null,"ad",null,true,false,null])", false},
       }) {
    EXPECT_EQ(read_json_text<InfoJson>(c.json).has_value(), c.reads) << c.json;
  }
}

TEST(InfoFile, PidIsANumberOrAText) {
  struct Case {
    std::string pid;
    std::optional<PidValue> value;  // none: the read fails
  };
  for (const Case& c : {
           // A pid reads as any 32-bit unsigned number or any string, even an empty one. A value
           // out of range, negative, fractional, null, boolean or an array fails.
           Case{"4294967295", PidValue::number(4294967295u)},
           Case{"0", PidValue::number(0)},
           Case{R"("42")", PidValue::text("42")},
           Case{R"("")", PidValue::text("")},
           Case{"4294967296", std::nullopt},
           Case{"-1", std::nullopt},
           Case{"12.0", std::nullopt},
           Case{"null", std::nullopt},
           Case{"true", std::nullopt},
           Case{"[1]", std::nullopt},
       }) {
    const std::string json = R"({"id":"a","started":"b","pid":)" + c.pid + R"(,"session_id":"c","state":"d"})";
    const auto info = read_json_text<InfoJson>(json);
    if (c.value) {
      ASSERT_TRUE(info) << c.pid << ": " << info.error().to_string();
      EXPECT_EQ(info->pid, *c.value) << c.pid;
      // Writing the record back reproduces the input exactly, so a number stays a number and a
      // string of digits stays a string.
      EXPECT_EQ(write_json_text(*info).value(), json) << c.pid;  // a text of digits stays a string
    } else {
      ASSERT_FALSE(info) << c.pid;
      // Every rejected pid fails with the same message prefix, whatever the wrong value is.
      EXPECT_TRUE(info.error().message.starts_with("data did not match any variant of untagged enum PidValue"))
          << c.pid << ": " << info.error().to_string();
    }
  }
}

TEST(InfoFile, NullAndUnknownKeysAreNotWrittenBack) {
  const auto dir = info_temp();
  // The file holds a null cwd and an unknown key with nested content.
  ASSERT_TRUE(kiv::sys::write_file(dir.path() / "info.json", "{" + kRequired + R"(,"cwd":null,"extra":[1,{"y":2}]})"));
  const auto info = read_info(dir.path());
  ASSERT_TRUE(info);
  // A null optional field reads the same as an absent one.
  EXPECT_EQ(info->cwd, std::nullopt);
  ASSERT_TRUE(write_info(dir.path(), *info));
  // Neither the null nor the unknown key survives a read and a write.
  EXPECT_EQ(kiv::sys::read_file(dir.path() / "info.json").value(), "{" + kRequired + "}");
}

TEST(InfoFile, WhatTheFileHoldsAroundTheObject) {
  struct Case {
    std::string bytes;
    bool reads;
  };
  for (const Case& c : {
           // Whitespace, including CRLF, may surround the object. A leading byte-order mark, a
           // second object, trailing text or an empty file makes the read fail.
           Case{"{" + kRequired + "}\n  ", true},
           Case{" \r\n{" + kRequired + "}\r\n", true},
           Case{"\xEF\xBB\xBF{" + kRequired + "}", false},
           Case{"{" + kRequired + "}{" + kRequired + "}", false},
           Case{"{" + kRequired + "}\nx", false},
           Case{"", false},
       }) {
    const auto dir = info_temp();
    ASSERT_TRUE(kiv::sys::write_file(dir.path() / "info.json", c.bytes));
    EXPECT_EQ(read_info(dir.path()).has_value(), c.reads) << c.bytes;
  }
  const auto empty = info_temp();
  // A missing info.json and a missing folder both give none.
  EXPECT_EQ(read_info(empty.path()), std::nullopt);
  EXPECT_EQ(read_info(empty.path() / "no such folder"), std::nullopt);
}

// Counts the openings of one file through inotify. Openings and closings alternate,
// so no two events in a row are alike and none is merged into another.
class OpeningCounter {
 public:
  // The inotify descriptor is non-blocking, so openings() drains the events already queued and
  // returns instead of waiting for more.
  explicit OpeningCounter(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (::inotify_add_watch(fd_.get(), file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) ADD_FAILURE() << "no watch";
  }
  int openings() const {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      // When the queue is empty the read returns -1, which ends the count.
      if (n <= 0) return count;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++count;
        // Each record is a header followed by len bytes of name, so the next event starts after
        // both.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  kiv::sys::OwnedFd fd_;
};

// Content that does not parse and a read that fails are both tried again; a folder
// opens (and is watched) like a file, but reading it fails.
TEST(InfoFile, ReadsFiveTimesBeforeGivingUp) {
  struct Case {
    std::optional<std::string> bytes;  // none: info.json is a folder
    int openings;
  };
  // Content that reads costs one opening. Empty content, an unfinished object or a folder costs
  // five, one for each attempt of read_info.
  for (const Case& c : {Case{"{" + kRequired + "}", 1}, Case{"", 5}, Case{"{" + kRequired, 5}, Case{std::nullopt, 5}}) {
    const std::string name = c.bytes ? *c.bytes : "a folder";
    const auto dir = info_temp();
    const fs::path file = dir.path() / "info.json";
    if (c.bytes) {
      ASSERT_TRUE(kiv::sys::write_file(file, *c.bytes));
    } else {
      ASSERT_TRUE(fs::create_directory(file));
    }
    const OpeningCounter counter(file);
    // A value comes back only in the case that reads on its first opening.
    EXPECT_EQ(read_info(dir.path()).has_value(), c.openings == 1) << name;
    EXPECT_EQ(counter.openings(), c.openings) << name;
  }
}

// Out of descriptors, the file cannot be opened, which says nothing about whether it
// is there: the checked read tells that failure, the plain one still gives none.
// Anything else that fails stays "none" for both.
TEST(InfoFile, RunningOutOfDescriptorsIsNotAnAbsentFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own memory checks need free descriptors";
#endif
  const auto dir = info_temp();
  ASSERT_TRUE(kiv::sys::write_file(dir.path() / "info.json", "{" + kRequired + "}"));
  // Every free descriptor is taken until end() is called.
  kiv::sys::DescriptorStarvation starvation;
  ASSERT_TRUE(starvation.starving());
  const auto starved = read_info_checked(dir.path());
  const auto plain = read_info(dir.path());
  // Starvation ends right after the two reads, so the reads that follow can open files again.
  starvation.end();
  ASSERT_FALSE(starved);
  // The checked read reports the exhaustion with EMFILE instead of claiming the file is absent.
  EXPECT_EQ(starved.error().os_code, EMFILE);
  // The plain read gives none, as it does for any failure.
  EXPECT_EQ(plain, std::nullopt);

  const auto read_again = read_info_checked(dir.path());
  ASSERT_TRUE(read_again && *read_again);
  EXPECT_EQ((*read_again)->session_id, "s");
  const auto missing = info_temp();
  fs::create_directory(missing.path() / "info.json");
  // A missing folder, and an info.json that is a folder, both give a successful result holding
  // none from the checked read.
  for (const fs::path& folder : {missing.path() / "absent", missing.path()}) {
    const auto none = read_info_checked(folder);
    ASSERT_TRUE(none) << folder;
    EXPECT_EQ(*none, std::nullopt) << folder;
  }
}

// A FIFO that nobody writes, a link to an endless device, a socket or a link to an
// endless kernel file, in the file's place, is a file that cannot be read: no info,
// at once, and no failure of the system's.
TEST(InfoFile, WhatIsNoRegularFileIsAbsent) {
  for (const kiv::sys::StandIn stand_in : kiv::sys::kStandIns) {
    SCOPED_TRACE(describe(stand_in));
    const auto dir = info_temp();
    ASSERT_TRUE(put_stand_in(dir.path() / "info.json", stand_in));
    // The call is bounded in time, so a reader that blocks, for instance on the FIFO, shows up as
    // never returning instead of hanging the test.
    const auto read = kiv::sys::returns_within([folder = dir.path()] {
      return std::pair(read_info_checked(folder), read_info(folder));
    });
    ASSERT_TRUE(read) << "the reader never returned";
    // For each of these files the checked read succeeds and holds none. It never reports an error.
    ASSERT_TRUE(read->first) << read->first.error().to_string();
    EXPECT_EQ(*read->first, std::nullopt);
    EXPECT_EQ(read->second, std::nullopt);
  }
}

TEST(InfoFile, TextThatIsNotUtf8IsNotWritten) {
  const auto dir = info_temp();
  InfoJson info = InfoJson::make_new("cc", "0", 1, "s", "x");
  // The cwd is not valid UTF-8, so the write fails with InvalidData and leaves the folder empty,
  // with no temporary file either.
  info.cwd = "/bad\xFF";
  const auto result = write_info(dir.path(), info);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, kiv::sys::IoErrorKind::InvalidData);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(InfoFile, WriteNeedsTheFolder) {
  const auto dir = info_temp();
  // A missing folder fails with NotFound. write_info does not create the folder.
  const auto result = write_info(dir.path() / "absent", InfoJson::make_new("cc", "0", 1, "s", "x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, kiv::sys::IoErrorKind::NotFound);
}

}  // namespace
