/*
 * Checks how a session name is classed by its suffix, which parent a nested name has, and which
 * folder under the home's nestry folder each name gets, then how the home folder is found from
 * three environment variables. The HomeEnvironment fixture clears those variables before and after
 * each test, so each test starts with none of them set and leaves none behind. The table-driven
 * tests set only what a case needs and call the functions again after each change, which is what
 * shows that nothing is resolved once and kept.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kiv/store/perch.hpp"
#include "kiv/sys/env.hpp"

namespace {

using namespace kiv::store;
using kiv::sys::IoErrorKind;
using std::filesystem::path;

// Sets or removes the home variables for the length of one test.
class HomeEnvironment : public testing::Test {
 protected:
  // Clearing here keeps a value from the shell that runs the tests from picking the home folder.
  void SetUp() override {
    for (const char* name : kNames) kiv::sys::remove_env_var(name);
  }
  // Cleared again so a value a case set cannot reach the next test.
  void TearDown() override {
    for (const char* name : kNames) kiv::sys::remove_env_var(name);
  }
  // The variables home_dir consults; the cases below show KIV_HOME first, then LOCALAPPDATA, then
  // USERPROFILE.
  static constexpr const char* kNames[] = {"KIV_HOME", "LOCALAPPDATA", "USERPROFILE"};
};

using SessionFolders = HomeEnvironment;

// The table shows the rules: a non-empty prefix then "-mirelo" is Mirelo, and a non-empty prefix
// then "-w" and one or more ASCII digits is Worker. Only the last suffix counts, so
// "abc-mirelo-w2" is a Worker whose parent is "abc-mirelo". A nested name's folder is
// nestry/<parent>/nested/<name>. A name or derived parent that is empty, "." or "..", or holds a
// slash, a backslash, a colon or a NUL is refused.
TEST_F(SessionFolders, FollowTheNameKind) {
  kiv::sys::set_env_var("KIV_HOME", "/h");
  struct Case {
    std::string name;
    SessionNameKind kind;
    std::optional<std::string> parent;
    std::optional<path> folder;  // none: refused
  };
  const Case cases[] = {
      {"cc", SessionNameKind::Plain, std::nullopt, "/h/nestry/cc"},
      {"abc-mirelo", SessionNameKind::Mirelo, "abc", "/h/nestry/abc/nested/abc-mirelo"},
      {"x-mirelo", SessionNameKind::Mirelo, "x", "/h/nestry/x/nested/x-mirelo"},
      {"-mirelo", SessionNameKind::Plain, std::nullopt, "/h/nestry/-mirelo"},
      {"abc-MIRELO", SessionNameKind::Plain, std::nullopt, "/h/nestry/abc-MIRELO"},
      {"a-mirelo-mirelo", SessionNameKind::Mirelo, "a-mirelo", "/h/nestry/a-mirelo/nested/a-mirelo-mirelo"},
      {"abc-w12", SessionNameKind::Worker, "abc", "/h/nestry/abc/nested/abc-w12"},
      {"abc-w007", SessionNameKind::Worker, "abc", "/h/nestry/abc/nested/abc-w007"},
      {"abc-w0", SessionNameKind::Worker, "abc", "/h/nestry/abc/nested/abc-w0"},
      {"-w3", SessionNameKind::Plain, std::nullopt, "/h/nestry/-w3"},
      {"abc-w", SessionNameKind::Plain, std::nullopt, "/h/nestry/abc-w"},
      {"abc-wx", SessionNameKind::Plain, std::nullopt, "/h/nestry/abc-wx"},
      {"abc-W1", SessionNameKind::Plain, std::nullopt, "/h/nestry/abc-W1"},
      {"abc-w\xD9\xA3", SessionNameKind::Plain, std::nullopt, "/h/nestry/abc-w\xD9\xA3"},  // Arabic-Indic three
      {"x-w1-w2", SessionNameKind::Worker, "x-w1", "/h/nestry/x-w1/nested/x-w1-w2"},
      {"x-w-w1", SessionNameKind::Worker, "x-w", "/h/nestry/x-w/nested/x-w-w1"},
      {"a-w12-w", SessionNameKind::Plain, std::nullopt, "/h/nestry/a-w12-w"},
      {"a-w1-mirelo", SessionNameKind::Mirelo, "a-w1", "/h/nestry/a-w1/nested/a-w1-mirelo"},
      {"abc-mirelo-w2", SessionNameKind::Worker, "abc-mirelo", "/h/nestry/abc-mirelo/nested/abc-mirelo-w2"},
      {"x--w5", SessionNameKind::Worker, "x-", "/h/nestry/x-/nested/x--w5"},
      {"..-w1", SessionNameKind::Worker, "..", std::nullopt},
      {".-mirelo", SessionNameKind::Mirelo, ".", std::nullopt},
      {"a\\b-w1", SessionNameKind::Worker, "a\\b", std::nullopt},
      {"a\\b", SessionNameKind::Plain, std::nullopt, std::nullopt},
      {"a/b", SessionNameKind::Plain, std::nullopt, std::nullopt},
      {"/abs", SessionNameKind::Plain, std::nullopt, std::nullopt},
      {"c:d", SessionNameKind::Plain, std::nullopt, std::nullopt},
      {std::string("cc\0x", 4), SessionNameKind::Plain, std::nullopt, std::nullopt},
      {"", SessionNameKind::Plain, std::nullopt, std::nullopt},
      {".", SessionNameKind::Plain, std::nullopt, std::nullopt},
      {"..", SessionNameKind::Plain, std::nullopt, std::nullopt},
  };
  // Each case checks all four functions, so the kind, the worker test, the parent and the folder
  // must agree with one another.
  for (const Case& c : cases) {
    EXPECT_EQ(session_name_kind(c.name), c.kind) << c.name;
    EXPECT_EQ(is_worker_name(c.name), c.kind == SessionNameKind::Worker) << c.name;
    EXPECT_EQ(parent_session_name(c.name, c.kind), c.parent) << c.name;
    // Without a parent argument, session_dir derives the parent from the name itself; "..-w1" is
    // refused because of that derived parent.
    const auto folder = session_dir(c.name);
    if (c.folder) {
      ASSERT_TRUE(folder) << c.name << ": " << folder.error().to_string();
      EXPECT_EQ(*folder, *c.folder) << c.name;
    } else {
      ASSERT_FALSE(folder) << c.name << " gave " << *folder;
      // Every refusal is an InvalidInput error, not a failure of the system.
      EXPECT_EQ(folder.error().kind, IoErrorKind::InvalidInput) << c.name;
    }
  }
}

// The second argument replaces the parent folder for Worker and Mirelo names only; for a Plain
// name it is not used, so even ".." passes. For a nested name a parent of "..", one with a slash,
// one holding a NUL (built with an explicit length of 3 so the NUL stays) or an empty one is
// refused.
TEST_F(SessionFolders, AParentOverrideServesSubSessionsOnly) {
  kiv::sys::set_env_var("KIV_HOME", "/h");
  EXPECT_EQ(session_dir("abc-w3", "zzz").value(), path("/h/nestry/zzz/nested/abc-w3"));
  EXPECT_EQ(session_dir("abc-mirelo", "zzz").value(), path("/h/nestry/zzz/nested/abc-mirelo"));
  EXPECT_EQ(session_dir("cc", "zzz").value(), path("/h/nestry/cc"));
  EXPECT_EQ(session_dir("cc", "..").value(), path("/h/nestry/cc"));  // ignored, so not checked
  for (const std::string& parent : {std::string(".."), std::string("a/b"), std::string("z\0z", 3), std::string()}) {
    const auto refused = session_dir("abc-w3", parent);
    ASSERT_FALSE(refused) << parent;
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
  }
  // session_dir_under starts from the given base in place of home/nestry; nullopt means the parent
  // comes from the name, here "abc".
  EXPECT_EQ(session_dir_under("/base", "abc-w3", std::nullopt).value(), path("/base/abc/nested/abc-w3"));
}

// parent_session_name yields a parent only when the given kind matches the name's suffix:
// "abc-w12" asked as Plain gives none.
TEST(SessionNames, ParentOfAKindTheNameDoesNotHave) {
  EXPECT_EQ(parent_session_name("abc-w12", SessionNameKind::Plain), std::nullopt);
  EXPECT_EQ(parent_session_name("abc", SessionNameKind::Worker), std::nullopt);
  EXPECT_EQ(parent_session_name("abc", SessionNameKind::Mirelo), std::nullopt);
  EXPECT_FALSE(is_nested(SessionNameKind::Plain));
  EXPECT_TRUE(is_nested(SessionNameKind::Mirelo));
  EXPECT_TRUE(is_nested(SessionNameKind::Worker));
}

using HomeFolder = HomeEnvironment;

// KIV_HOME is used as written, even when relative. An empty or non-Unicode value falls through to
// LOCALAPPDATA plus "kiv-core", then to USERPROFILE plus "AppData/Local/kiv-core". An empty
// USERPROFILE gives that relative path alone. With nothing set, or with a non-Unicode USERPROFILE
// left as the last choice, resolving fails.
TEST_F(HomeFolder, ResolvesFromTheEnvironmentAtEveryCall) {
  struct Case {
    const char* what;
    std::optional<std::string> kiv_home, local_app_data, user_profile;
    std::optional<path> home;  // none: fails
  };
  const Case cases[] = {
      {"KIV_HOME as written", "rel/h", "/l", "/u", "rel/h"},
      {"KIV_HOME empty", "", "/l", "/u", "/l/kiv-core"},
      {"KIV_HOME not Unicode", "/h\xFF", "/l", "/u", "/l/kiv-core"},
      {"LOCALAPPDATA", std::nullopt, "/l", "/u", "/l/kiv-core"},
      {"LOCALAPPDATA empty", std::nullopt, "", "/u", "/u/AppData/Local/kiv-core"},
      {"LOCALAPPDATA not Unicode", std::nullopt, "/l\xFF", "/u", "/u/AppData/Local/kiv-core"},
      {"USERPROFILE", std::nullopt, std::nullopt, "/u", "/u/AppData/Local/kiv-core"},
      {"USERPROFILE empty", std::nullopt, std::nullopt, "", "AppData/Local/kiv-core"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"USERPROFILE not Unicode", std::nullopt, "", "/u\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    // nullopt removes the variable, which is not the same as setting it empty: the "empty" cases
    // hold an empty string.
    const auto set = [](const char* name, const std::optional<std::string>& value) {
      if (value) {
        kiv::sys::set_env_var(name, *value);
      } else {
        kiv::sys::remove_env_var(name);
      }
    };
    set("KIV_HOME", c.kiv_home);
    set("LOCALAPPDATA", c.local_app_data);
    set("USERPROFILE", c.user_profile);
    const auto home = home_dir();
    if (c.home) {
      ASSERT_TRUE(home) << c.what << ": " << home.error().to_string();
      EXPECT_EQ(*home, *c.home) << c.what;
      // The adapters and nestry folders are the home joined with those names.
      EXPECT_EQ(adapters_dir().value(), *c.home / "adapters") << c.what;
      EXPECT_EQ(nestry_dir().value(), *c.home / "nestry") << c.what;
    } else {
      ASSERT_FALSE(home) << c.what;
      // The failure carries kind Other and no OS code, since no system call failed.
      EXPECT_EQ(home.error().kind, IoErrorKind::Other);
      EXPECT_FALSE(home.error().os_code);
      // Every folder built on the home passes on that same error unchanged.
      for (const auto& failed : {nestry_dir(), adapters_dir(), session_dir("cc")}) {
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error(), home.error()) << c.what;
      }
    }
  }
}

// The error message names which variables are missing and why they failed; the last three steps
// show that a failure is not cached, because setting KIV_HOME afterwards makes the next call
// succeed.
TEST_F(HomeFolder, FailureNamesWhyAndTheNextCallTriesAgain) {
  const auto unset = default_home_dir();
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message, "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
  kiv::sys::set_env_var("USERPROFILE", "\xFF");
  EXPECT_EQ(home_dir().error().message,
            "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable was not valid unicode");
  kiv::sys::set_env_var("KIV_HOME", "/h");
  EXPECT_EQ(home_dir().value(), path("/h"));
  EXPECT_EQ(session_dir("cc").value(), path("/h/nestry/cc"));
}

}  // namespace
