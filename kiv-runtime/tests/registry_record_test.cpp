// record.toml: its exact text, round trips of hostile names, what reading accepts
// and refuses, and writes that fail without touching the previous file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "kiv/records/debug.hpp"
#include "kiv/runtime/registry.hpp"
#include "registry_files.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::records::debug_text;
using kiv::runtime::AdapterRecord;
using kiv::runtime::RecordMode;
using kiv::runtime::RegistryError;
using kiv::runtime::manifest::AdapterKind;
using registry_files::contents;
using registry_files::entries;
using registry_files::put;
using Kind = RegistryError::Kind;

// A copy-mode harness record with registered_at_ms at 1000 and active set. The fields go name,
// kind, mode, source_dir, registered_at_ms, active, which is the order the record text uses.
AdapterRecord sample_record() {
  return AdapterRecord{"mock-cc", AdapterKind::Harness, RecordMode::Copy, "/home/u/srcs/mock-cc", 1000, true};
}

TEST(RecordFile, TextHasTheSixKeysInOrderEachOnItsLine) {
  AdapterRecord record = sample_record();
  // A name holding quotes, a newline and a backslash must come out as an escaped basic string, so
  // the text keeps its six lines in a fixed key order.
  record.name = "say \"hi\"\n\\";
  const auto text = kiv::runtime::record_text(record);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "name = \"say \\\"hi\\\"\\n\\\\\"\n"
            "kind = \"harness\"\n"
            "mode = \"copy\"\n"
            "source_dir = \"/home/u/srcs/mock-cc\"\n"
            "registered_at_ms = 1000\n"
            "active = true\n");
}

TEST(RecordFile, WrittenRecordsReadBackEqual) {
  auto dir = registry_files::temp_dir("kiv-record-");
  const fs::path root = dir.path();
  // The largest signed 64-bit value, which is the biggest registered_at_ms a TOML integer can
  // hold, stored here as unsigned.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
  const AdapterRecord records[] = {
      {"a", AdapterKind::Harness, RecordMode::Copy, "/src/a", 0, true},
      {"b", AdapterKind::Shell, RecordMode::Pointer, "", kLargest, false},
      {"c", AdapterKind::Harness, RecordMode::Pointer, "C:\\a b\\c", 7, true},
      {"d", AdapterKind::Shell, RecordMode::Copy, "rel/dir", 1, true},
      {"q\"uote \\ back", AdapterKind::Harness, RecordMode::Copy, "line\nbreak\r\ttab", 2, true},
      {"del\x7F ctl\x01 é ' = x", AdapterKind::Shell, RecordMode::Pointer, "\"\"\"", 3, true},
      {"name\nactive = false", AdapterKind::Harness, RecordMode::Copy, "'literal'", 4, true},
  };
  for (const AdapterRecord& record : records) {
    SCOPED_TRACE(debug_text(record));
    // write_record creates no folder, so each record's folder is made first.
    fs::create_directories(root / record.name);
    const auto written = kiv::runtime::write_record(root, record);
    ASSERT_TRUE(written) << debug_text(written.error());
    const std::string text = contents(kiv::runtime::record_path(root, record.name));
    // Six newlines for six keys: escaping keeps names such as "name\nactive = false" from adding
    // lines or keys.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
    const auto read = kiv::runtime::read_record(root, record.name);
    ASSERT_TRUE(read) << debug_text(read.error());
    EXPECT_EQ(*read, record);
  }
}

// The keys come in reverse order, beside an extra table, a literal string and a multi-line basic
// string. The newline right after the opening quotes of the multi-line string is dropped, so the
// name reads as "multi".
TEST(RecordFile, ReadingAcceptsAnyOrderAnyStringNotationAndOtherKeys) {
  auto dir = registry_files::temp_dir("kiv-record-");
  put(dir.path() / "x" / "record.toml",
      "active = false\n"
      "note = { any = [1, 2] }\n"
      "registered_at_ms = 9223372036854775807\n"
      "source_dir = 'C:\\srcs\\x'\n"
      "mode = \"pointer\"\n"
      "kind = \"shell\"\n"
      "name = \"\"\"\nmulti\"\"\"\n");
  const auto read = kiv::runtime::read_record(dir.path(), "x");
  ASSERT_TRUE(read) << debug_text(read.error());
  EXPECT_EQ(*read, (AdapterRecord{"multi", AdapterKind::Shell, RecordMode::Pointer, "C:\\srcs\\x",
                                  9223372036854775807ULL, false}));
}

TEST(RecordFile, InvalidRecordsAreBadRecordsOfTheRequestedName) {
  const std::string valid_rest =
      "source_dir = \"/s\"\n"
      "registered_at_ms = 5\n"
      "active = true\n";
  // Each text has one defect. These are a missing kind or mode, a wrongly cased enum value, a
  // registered_at_ms that is negative, a float, a string or too large, an active that is a string
  // or missing, a name that is not a string, a repeated key, keys under a table, an unclosed
  // string, and an empty file. Every one reports bad_record with the requested name "x".
  const std::string cases[] = {
      "name = \"x\"\nmode = \"copy\"\n" + valid_rest,                   // no kind: it has no default here
      "name = \"x\"\nkind = \"harness\"\n" + valid_rest,                // no mode
      "name = \"x\"\nkind = \"harness\"\nmode = \"Pointer\"\n" + valid_rest,
      "name = \"x\"\nkind = \"Shell\"\nmode = \"copy\"\n" + valid_rest,
      "name = \"x\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/s\"\nregistered_at_ms = -5\nactive = true\n",
      "name = \"x\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/s\"\nregistered_at_ms = 1000.0\nactive = true\n",
      "name = \"x\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/s\"\nregistered_at_ms = \"1000\"\nactive = true\n",
      "name = \"x\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/s\"\nregistered_at_ms = 9223372036854775808\nactive = true\n",
      "name = \"x\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/s\"\nregistered_at_ms = 5\nactive = \"true\"\n",
      "name = \"x\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/s\"\nregistered_at_ms = 5\n",
      "name = 7\nkind = \"harness\"\nmode = \"copy\"\n" + valid_rest,
      "name = \"x\"\nname = \"y\"\nkind = \"harness\"\nmode = \"copy\"\n" + valid_rest,
      "[record]\nname = \"x\"\nkind = \"harness\"\nmode = \"copy\"\n" + valid_rest,
      "name = \"x\n",
      "",
  };
  auto dir = registry_files::temp_dir("kiv-record-");
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    put(dir.path() / "x" / "record.toml", text);
    const auto read = kiv::runtime::read_record(dir.path(), "x");
    ASSERT_FALSE(read) << debug_text(*read);
    EXPECT_EQ(read.error(), RegistryError::bad_record("x")) << debug_text(read.error());
  }
}

// A missing root, a missing folder, a folder without record.toml and a name that is a plain file
// all read as not_registered. A record.toml that is a folder, or one whose bytes the reader
// refuses, gives an Io error instead.
TEST(RecordFile, MissingAndUnreadableRecords) {
  auto dir = registry_files::temp_dir("kiv-record-");
  const fs::path root = dir.path();
  fs::create_directories(root / "empty");
  fs::create_directories(root / "folder" / "record.toml");
  put(root / "latin1" / "record.toml", "name = \"caf\xE9\"\n");
  put(root / "file", "");

  for (const char* name : {"absent", "empty", "file"}) {
    SCOPED_TRACE(name);
    const auto read = kiv::runtime::read_record(root, name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), RegistryError::not_registered(name)) << debug_text(read.error());
  }
  const auto missing_root = kiv::runtime::read_record(root / "no-root", "x");
  ASSERT_FALSE(missing_root);
  EXPECT_EQ(missing_root.error(), RegistryError::not_registered("x"));

  const auto folder = kiv::runtime::read_record(root, "folder");
  ASSERT_FALSE(folder);
  ASSERT_EQ(folder.error().kind(), Kind::Io) << debug_text(folder.error());
  EXPECT_EQ(folder.error().io_error()->kind, kiv::sys::IoErrorKind::IsADirectory);

  const auto latin1 = kiv::runtime::read_record(root, "latin1");
  ASSERT_FALSE(latin1);
  ASSERT_EQ(latin1.error().kind(), Kind::Io) << debug_text(latin1.error());
  EXPECT_EQ(latin1.error().io_error()->kind, kiv::sys::IoErrorKind::InvalidData);
}

// 9223372036854775808 is one past the largest TOML integer, so the write fails with bad_record.
// The old text stays unchanged, and no other file is left in the folder.
TEST(RecordFile, ACountBeyondTheTomlIntegerIsNotWrittenAndTheOldFileStays) {
  auto dir = registry_files::temp_dir("kiv-record-");
  const fs::path root = dir.path();
  fs::create_directories(root / "x");
  AdapterRecord record = sample_record();
  record.name = "x";
  ASSERT_TRUE(kiv::runtime::write_record(root, record));
  const std::string before = contents(kiv::runtime::record_path(root, "x"));

  record.registered_at_ms = 9223372036854775808ULL;
  const auto written = kiv::runtime::write_record(root, record);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            RegistryError::bad_record("x: integer 9223372036854775808 is out of range for a TOML integer"))
      << debug_text(written.error());
  EXPECT_EQ(contents(kiv::runtime::record_path(root, "x")), before);
  EXPECT_EQ(entries(root / "x"), std::vector<std::string>{"record.toml"});
}

// Writing into a root that lacks the adapter's folder fails with NotFound and leaves the root
// empty.
TEST(RecordFile, WritingCreatesNoFolder) {
  auto dir = registry_files::temp_dir("kiv-record-");
  const auto written = kiv::runtime::write_record(dir.path(), sample_record());
  ASSERT_FALSE(written);
  ASSERT_EQ(written.error().kind(), Kind::Io) << debug_text(written.error());
  EXPECT_EQ(written.error().io_error()->kind, kiv::sys::IoErrorKind::NotFound);
  EXPECT_TRUE(entries(dir.path()).empty());
}

}  // namespace
