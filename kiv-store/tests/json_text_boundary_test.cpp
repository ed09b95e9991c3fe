// Where a JSON text of the status files ends: only white space may follow the value;
// a NUL byte is no end, and what follows it still counts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/records/json.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/sessions.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"

namespace {

using namespace std::string_literals;
using namespace kiv::store;
namespace fs = std::filesystem;

// Each Folder owns a new temporary directory, so each case writes into its own empty folder. put
// writes the whole std::string, NUL bytes included, under the given name.
struct Folder {
  kiv::sys::TempDir dir = std::move(kiv::sys::TempDir::create("kiv-json-boundary-").value());
  void put(const char* name, const std::string& bytes) const {
    ASSERT_TRUE(kiv::sys::write_file(dir.path() / name, bytes));
  }
};

// The exact text write_json_text gives for a new record; the cases build on it and need it to end
// in its closing brace.
std::string info_text() {
  auto text = kiv::records::write_json_text(InfoJson::make_new("cc", "0", 7, "s", "live_agent"));
  EXPECT_TRUE(text);
  return *text;
}

TEST(InfoJsonText, IsReadOnlyWhenNothingButWhiteSpaceFollowsIt) {
  const std::string info = info_text();
  ASSERT_EQ(info.back(), '}');
  // Dropping the brace lets a case put bytes inside the object, as in the extra key holding 1e400,
  // which is still read.
  const std::string without_brace = info.substr(0, info.size() - 1);
  struct Case {
    const char* what;
    std::string bytes;
    bool reads;
  };
  // The s suffix matters: "\0junk" without it would stop at the NUL, and the case would test
  // nothing after the value.
  for (const Case& c : {
           Case{"as written", info, true},
           Case{"white space after it", info + " \n", true},
           Case{"an unknown key holding a number beyond a double", without_brace + ",\"x\":1e400}", true},
           Case{"a NUL and junk after it", info + "\0junk"s, false},
           Case{"a NUL alone after it", info + "\0"s, false},
           Case{"a NUL before its closing brace", without_brace + "\0}"s, false},
           Case{"junk after it", info + "junk", false},
       }) {
    Folder folder;
    folder.put("info.json", c.bytes);
    EXPECT_EQ(read_info(folder.dir.path()).has_value(), c.reads) << c.what;
  }
}

TEST(SessionsLogText, DropsEveryLineWithMoreThanWhiteSpaceAfterItsEntry) {
  const std::string entry = R"({"ts":"t","session_id":"a","trigger":"boot"})";
  const std::string other = R"({"ts":"t","session_id":"b","trigger":"clear"})";
  struct Case {
    const char* what;
    std::string line;
    bool kept;
  };
  for (const Case& c : {
           Case{"a plain entry", other, true},
           Case{"an unknown key holding a number beyond a double", R"({"x":-1e999,"ts":"t","session_id":"b","trigger":"clear"})", true},
           Case{"a NUL and junk after the entry", other + "\0junk"s, false},
           Case{"a NUL after the entry", other + "\0"s, false},
           Case{"a NUL inside the entry", R"({"ts":"t","session_id":"b",)" + "\0"s + R"("trigger":"clear"})", false},
       }) {
    Folder folder;
    // The first line is always valid, and a line feed follows each line, so a NUL here lies inside
    // the line and does not end it.
    folder.put("sessions.log", entry + "\n" + c.line + "\n");
    const std::vector<SessionEntry> entries = read_sessions(folder.dir.path());
    // A rejected second line costs only itself; entry "a" is still read first.
    ASSERT_EQ(entries.size(), c.kept ? 2u : 1u) << c.what;
    EXPECT_EQ(entries.front().session_id, "a") << c.what;
  }
}

}  // namespace
