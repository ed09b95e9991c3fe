// String pointers: the path rule read by the Windows grammar on every platform, the
// existence check, and which pointer of a table is reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/records/debug.hpp"
#include "kiv/records/toml.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/sys/text.hpp"
#include "registry_files.hpp"

namespace {

namespace fs = std::filesystem;
using registry_files::must_be_relative;
using kiv::records::debug_text;
using kiv::runtime::PathComponent;
using kiv::runtime::PathComponentKind;
using kiv::runtime::RegistryError;

// Builds the expected message for a pointer whose target is missing; `at` is the folder joined
// with the pointer as written.
std::string does_not_exist(std::string_view pointer, const fs::path& at) {
  return "pointer '" + std::string(pointer) + "' names a file that does not exist at " + at.string();
}

// A strings folder holding greeting.txt and the folder sub.
class StringPointers : public ::testing::Test {
 protected:
  // The symlink targets are relative to strings, so link.txt reaches greeting.txt and dangling.txt
  // reaches nothing.
  void SetUp() override {
    registry_files::put(strings / "greeting.txt", "hello");
    fs::create_directories(strings / "sub");
    fs::create_symlink("nowhere.txt", strings / "dangling.txt");
    fs::create_symlink("greeting.txt", strings / "link.txt");
  }

  // The failure of validating the table that a TOML text gives, or none.
  std::optional<std::string> failure_of(std::string_view toml_text) const {
    auto table = kiv::records::parse_toml(toml_text);
    EXPECT_TRUE(table) << table.error().to_string();
    // A parse failure returns a failure text, so the case fails instead of validating an empty
    // table.
    if (!table) return "no table";
    return failure_of(*table);
  }

  std::optional<std::string> failure_of(const toml::table& table) const {
    const auto valid = kiv::runtime::validate_string_pointers(table, strings);
    if (valid) return std::nullopt;
    // Any validation failure must have kind BadStringPointer; its text is what the cases compare.
    EXPECT_EQ(valid.error().kind(), RegistryError::Kind::BadStringPointer) << debug_text(valid.error());
    return *valid.error().text();
  }

  // dir must stay declared before strings: members initialise in declaration order, and strings
  // reads dir.path().
  kiv::sys::TempDir dir = registry_files::temp_dir("kiv-strings-");
  fs::path strings = dir.path() / "strings";
};

TEST(PathComponents, PrefixesOnlyStartAPath) {
  using K = PathComponentKind;
  struct Case {
    std::string_view text;
    std::vector<PathComponent> components;
  };
  // A drive prefix needs a letter and counts only at the start ("1:x" and "a/C:x" stay Normal).
  // Empty components and a trailing separator are dropped, and only an exact ".." is Parent.
  const Case cases[] = {
      {"a/b\\c", {{K::Normal, "a"}, {K::Normal, "b"}, {K::Normal, "c"}}},
      {"./a//b/", {{K::Current, "."}, {K::Normal, "a"}, {K::Normal, "b"}}},
      {"../...\\..a", {{K::Parent, ".."}, {K::Normal, "..."}, {K::Normal, "..a"}}},
      {"C:x", {{K::Prefix, "C:"}, {K::Normal, "x"}}},
      {"z:\\x", {{K::Prefix, "z:"}, {K::Root, "\\"}, {K::Normal, "x"}}},
      {"1:x", {{K::Normal, "1:x"}}},
      {"a/C:x", {{K::Normal, "a"}, {K::Normal, "C:x"}}},
      {"/x", {{K::Root, "/"}, {K::Normal, "x"}}},
      {"\\\\server\\share\\x", {{K::Prefix, "\\\\server\\share"}, {K::Root, "\\"}, {K::Normal, "x"}}},
      {"//server/share", {{K::Prefix, "//server/share"}}},
      {"\\\\?\\C:\\x", {{K::Prefix, "\\\\?\\C:"}, {K::Root, "\\"}, {K::Normal, "x"}}},
      {"\\\\.\\pipe\\p", {{K::Prefix, "\\\\.\\pipe"}, {K::Root, "\\"}, {K::Normal, "p"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kiv::runtime::path_components(c.text), c.components);
  }
}

TEST_F(StringPointers, PathsThatLeaveTheFolderAreRefusedAsWritten) {
  // Any ".." component is refused even when the result stays inside, as "a/../b.txt" does, as is
  // an empty pointer, a prefix or a root; the message quotes the pointer as written.
  for (const char* pointer : {"", "../x.txt", "a/../b.txt", "a\\..\\b.txt", "sub/..", "C:x", "C:\\x", "c:/x", "/x",
                              "\\x", "\\\\server\\share\\x", "//server/share/x", "\\\\?\\C:\\x", "\\\\.\\dev"}) {
    SCOPED_TRACE(pointer);
    const auto resolved = kiv::runtime::resolve_string_pointer(strings, pointer);
    ASSERT_FALSE(resolved) << *resolved;
    EXPECT_EQ(resolved.error(), must_be_relative(pointer));
  }
}

TEST_F(StringPointers, PlainRelativePathsJoinTheFolderAsWritten) {
  struct Case {
    std::string_view pointer;
    std::optional<std::string> failure;
  };
  // The check follows links, so link.txt passes and dangling.txt fails; a regular file used as a
  // folder, as in "greeting.txt/x", also fails. Messages keep the pointer's own spelling, "./"
  // included.
  const Case cases[] = {
      {"./greeting.txt", std::nullopt},
      {"greeting.txt", std::nullopt},
      {"sub", std::nullopt},
      {"sub/", std::nullopt},
      {"link.txt", std::nullopt},
      {"./missing.txt", does_not_exist("./missing.txt", strings / "./missing.txt")},
      {"Greeting.txt", does_not_exist("Greeting.txt", strings / "Greeting.txt")},
      {"dangling.txt", does_not_exist("dangling.txt", strings / "dangling.txt")},
      {"...", does_not_exist("...", strings / "...")},
      {"..a", does_not_exist("..a", strings / "..a")},
      {"a/C:x", does_not_exist("a/C:x", strings / "a/C:x")},
      {"greeting.txt/x", does_not_exist("greeting.txt/x", strings / "greeting.txt/x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    // The slot starts empty and is set only when a check fails.
    kiv::runtime::PointerFailure failure;
    kiv::runtime::check_string_pointer(failure, strings, c.pointer);
    EXPECT_EQ(failure, c.failure);
  }
}

// The system would end a path at its NUL and so find another file; such a pointer
// names nothing, and the messages show its NUL (and any other control character)
// escaped.
TEST_F(StringPointers, PointersHoldingANulNameNothing) {
  const std::string folder = strings.string();
  struct Case {
    std::string pointer;
    std::string failure;
  };
  const Case cases[] = {
      {std::string("greeting.txt\0zzz", 16),
       "pointer 'greeting.txt\\0zzz' names a file that does not exist at " + folder + "/greeting.txt\\0zzz"},
      {std::string("sub\0/x", 6), "pointer 'sub\\0/x' names a file that does not exist at " + folder + "/sub\\0/x"},
      {std::string("\0", 1), "pointer '\\0' names a file that does not exist at " + folder + "/\\0"},
      {"greeting.txt\n", "pointer 'greeting.txt\\n' names a file that does not exist at " + folder + "/greeting.txt\\n"},
      {std::string("../x\0", 5), must_be_relative("../x\\0")},
      {"/x\x1b[2J", must_be_relative("/x\\u{1b}[2J")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kiv::sys::debug_quote(c.pointer));
    kiv::runtime::PointerFailure failure;
    kiv::runtime::check_string_pointer(failure, strings, c.pointer);
    EXPECT_EQ(failure, c.failure);
  }
  // As a manifest writes it.
  EXPECT_EQ(failure_of("p = { file = \"greeting.txt\\u0000zzz\" }"), cases[0].failure);
}

TEST_F(StringPointers, AFilledSlotIsKept) {
  // Once the slot holds a failure, later checks leave it alone, whichever rule they would break.
  kiv::runtime::PointerFailure failure = std::string("earlier");
  kiv::runtime::check_string_pointer(failure, strings, "../x");
  kiv::runtime::check_string_pointer(failure, strings, "missing.txt");
  EXPECT_EQ(failure, "earlier");
}

TEST_F(StringPointers, TheFirstFailureInKeyOrderDepthFirstIsReported) {
  struct Case {
    std::string_view table;
    std::optional<std::string> failure;
  };
  // Keys are visited in sorted order, not file order, and each table is searched fully before the
  // next key. A table with other keys, a non-string file value, array entries and plain strings
  // are not pointers, but a table under "file" is searched.
  const Case cases[] = {
      {"b = { file = 'missing.txt' }\na = { file = '../x' }", must_be_relative("../x")},
      {"b = { file = '../z' }\na = { n = { file = '../y' } }", must_be_relative("../y")},
      {"a = { n = { m = { file = 'greeting.txt' } }, o = { file = 'gone' } }\nb = { file = '../z' }",
       does_not_exist("gone", strings / "gone")},
      {"[deep.er]\nfile = '/abs'\n[deep]\nok = { file = 'sub' }", must_be_relative("/abs")},
      {"p = { file = '../x', other = 1 }\nq = { file = 7 }\nr = [{ file = '../x' }]\ns = '../x'", std::nullopt},
      {"t = { file = { file = '../x' } }", must_be_relative("../x")},
      {"", std::nullopt},
      {"hello = 'world'\nn = 3\nlist = ['a']", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(failure_of(c.table), c.failure);
  }
}

TEST_F(StringPointers, TablesNestedBeyondTheLimitAreRefused) {
  toml::table deep;
  toml::table* inner = &deep;
  // The nesting is built directly rather than parsed, so it goes past kMaxTomlDepth and the
  // validator's own depth limit has to refuse it.
  for (std::size_t level = 0; level < kiv::records::kMaxTomlDepth + 10; ++level) {
    inner->insert_or_assign("a", toml::table{});
    // The pointer moves into the table just inserted, so the next level goes one deeper.
    inner = inner->get_as<toml::table>("a");
  }
  EXPECT_EQ(failure_of(deep), kiv::records::too_deep_error().message);
}

}  // namespace
