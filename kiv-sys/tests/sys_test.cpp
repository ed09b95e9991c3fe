#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "kiv/sys/env.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/io_error.hpp"
#include "kiv/sys/temp_dir.hpp"
#include "kiv/sys/text.hpp"

namespace {

using namespace kiv::sys;

TEST(IoError, FromErrnoKeepsCodeKindAndText) {
  const IoError error = IoError::from_errno(ENOENT);
  EXPECT_EQ(error.kind, IoErrorKind::NotFound);
  EXPECT_EQ(error.os_code, ENOENT);
  EXPECT_EQ(error.to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(error.debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(IoError::custom(IoErrorKind::InvalidData, "frame too large: 9 bytes").debug(),
            R"(Custom { kind: InvalidData, error: "frame too large: 9 bytes" })");
  EXPECT_EQ(kind_of_errno(EPIPE), IoErrorKind::BrokenPipe);
  EXPECT_EQ(kind_of_errno(EACCES), IoErrorKind::PermissionDenied);
  EXPECT_EQ(kind_of_errno(ECONNREFUSED), IoErrorKind::ConnectionRefused);
}

TEST(IoError, OnlyTheSystemRunningShortCountsAsExhaustion) {
  for (const int code : {EMFILE, ENFILE, ENOMEM, ENOBUFS, EAGAIN}) {
    EXPECT_TRUE(is_resource_exhaustion(IoError::from_errno(code))) << code;
  }
  for (const int code : {ENOENT, EACCES, EISDIR, ENOTDIR, EINVAL, EIO, ELOOP, ENAMETOOLONG, EPIPE}) {
    EXPECT_FALSE(is_resource_exhaustion(IoError::from_errno(code))) << code;
  }
  EXPECT_TRUE(is_resource_exhaustion(IoError::custom(IoErrorKind::OutOfMemory, "no room")));
  EXPECT_FALSE(is_resource_exhaustion(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
}

TEST(Env, UnsetAndNotUnicodeAreTold) {
  remove_env_var("KIV_TEST_VARIABLE");
  EXPECT_EQ(env_var("KIV_TEST_VARIABLE").error(), EnvError::NotPresent);
  set_env_var("KIV_TEST_VARIABLE", "\xFF");
  EXPECT_EQ(env_var("KIV_TEST_VARIABLE").error(), EnvError::NotUnicode);
  set_env_var("KIV_TEST_VARIABLE", "");
  EXPECT_EQ(env_var("KIV_TEST_VARIABLE").value(), "");
  remove_env_var("KIV_TEST_VARIABLE");
}

TEST(TempDir, IsFreshAndRemovedWithItsContent) {
  std::filesystem::path kept;
  {
    auto dir = TempDir::create("kiv-test-");
    ASSERT_TRUE(dir) << dir.error().to_string();
    kept = dir->path();
    EXPECT_TRUE(std::filesystem::is_directory(kept));
    ASSERT_TRUE(create_dir_all(kept / "a" / "b"));
    ASSERT_TRUE(write_file(kept / "a" / "b" / "f.txt", "x"));
    auto other = TempDir::create("kiv-test-");
    ASSERT_TRUE(other);
    EXPECT_NE(other->path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(File, ReadWriteAndFailures) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "f";
  ASSERT_TRUE(write_file(path, std::string("a\0b", 3)));
  EXPECT_EQ(read_file(path).value(), std::string("a\0b", 3));
  ASSERT_TRUE(write_file(path, "\xFF"));
  EXPECT_EQ(read_file_utf8(path).error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(read_file(dir->path() / "missing").error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(read_file(dir->path()).error().kind, IoErrorKind::IsADirectory);
  EXPECT_EQ(write_file(dir->path() / "no" / "f", "x").error().kind, IoErrorKind::NotFound);
}

TEST(File, APathWithNulIsRefusedInsteadOfCutShort) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(write_file(dir->path() / "f", "kept"));
  // Cut at the NUL, each of these would reach the file "f".
  const auto with_nul = dir->path() / std::string("f\0x", 3);
  EXPECT_EQ(read_file(with_nul).error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(read_file_utf8(with_nul).error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(write_file(with_nul, "lost").error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(remove_file(with_nul).error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(create_dir_all(with_nul / "d").error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(open_file(with_nul, O_RDONLY).error().kind, IoErrorKind::InvalidInput);
  ASSERT_TRUE(write_file(dir->path() / "g", "moved"));
  EXPECT_EQ(rename_file(dir->path() / "g", with_nul).error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(rename_file(with_nul, dir->path() / "g").error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(read_file(dir->path() / "f").value(), "kept");
  EXPECT_EQ(read_file(dir->path() / "g").value(), "moved");
}

TEST(File, QueriesFollowLinksAndFindNothingAtAPathCutByNul) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto& d = dir->path();
  ASSERT_TRUE(write_file(d / "f", "x"));
  ASSERT_TRUE(create_dir_all(d / "sub"));
  std::filesystem::create_symlink("f", d / "to-file");
  std::filesystem::create_symlink("sub", d / "to-sub");
  std::filesystem::create_symlink("nowhere", d / "dangling");
  const std::string nul("\0x", 2);
  struct Case {
    std::filesystem::path path;
    bool metadata, folder, regular;
  };
  const Case cases[] = {
      {d / "f", true, false, true},
      {d / "sub", true, true, false},
      {d / "to-file", true, false, true},
      {d / "to-sub", true, true, false},
      {d / "dangling", false, false, false},
      {d / "missing", false, false, false},
      {d / "f" / "below", false, false, false},
      // Cut at the NUL, each of these would name f or sub.
      {(d / "f").string() + nul, false, false, false},
      {(d / "sub").string() + nul, false, false, false},
      {d.string() + nul + "/f", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_quote(c.path.string()));
    // Qualified: the std::filesystem functions of the same names are found too.
    EXPECT_EQ(kiv::sys::has_metadata(c.path), c.metadata);
    EXPECT_EQ(kiv::sys::is_folder(c.path), c.folder);
    EXPECT_EQ(kiv::sys::is_regular_file(c.path), c.regular);
  }
}

}  // namespace
