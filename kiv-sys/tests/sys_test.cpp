#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kiv/sys/descriptor_starvation.hpp"
#include "kiv/sys/env.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/file_lines.hpp"
#include "kiv/sys/io_error.hpp"
#include "kiv/sys/stand_in_files.hpp"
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
  // A link to a file not written yet finds nothing there, as the name alone would.
  std::filesystem::create_symlink("missing", dir->path() / "dangling");
  EXPECT_EQ(read_file(dir->path() / "dangling").error().kind, IoErrorKind::NotFound);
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

// A FIFO that nobody writes would hold a plain open for good, and /dev/zero or
// /proc/self/pagemap would fill memory: each reader refuses whatever is not a regular
// file, at once, with the one error whatever the open answered (ENXIO for a socket),
// no shortage of the system's (readers that count an unreadable file as absent pass
// such a shortage on).
TEST(File, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "f";
  const struct {
    const char* name;
    IoResult<std::string> (*read)(const std::filesystem::path&);
  } readers[] = {
      {"read_file", [](const std::filesystem::path& p) { return read_file(p); }},
      {"read_file_utf8", [](const std::filesystem::path& p) { return read_file_utf8(p); }},
      {"FileLines", [](const std::filesystem::path& p) -> IoResult<std::string> {
         auto lines = FileLines::open(p);
         if (!lines) return io_fail(lines.error());
         std::string text;
         for (;;) {
           auto line = lines->next();
           if (!line) return io_fail(line.error());
           if (!*line) return text;
           text += **line;
           text += '\n';
         }
       }},
  };
  for (const auto& reader : readers) {
    for (const StandIn stand_in : kStandIns) {
      SCOPED_TRACE(std::string(reader.name) + " of " + std::string(describe(stand_in)));
      ASSERT_TRUE(put_stand_in(path, stand_in));
      const auto read = returns_within([read = reader.read, path] { return read(path); });
      ASSERT_TRUE(read) << "the reader never returned";
      ASSERT_FALSE(*read);
      EXPECT_EQ(read->error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(read->error().to_string(), "not a regular file");
      EXPECT_FALSE(is_resource_exhaustion(read->error()));
    }
    // A link to a regular file is read through.
    ASSERT_TRUE(write_file(dir->path() / "g", "x\n"));
    std::filesystem::remove(path);
    std::filesystem::create_symlink("g", path);
    EXPECT_EQ(reader.read(path), "x\n") << reader.name;
  }
}

// The descriptor comes back blocking, as reads expect it (a file system that honoured
// O_NONBLOCK for regular files would fail them as a shortage), with the file's size.
TEST(File, OpenForReadingGivesABlockingDescriptorAndTheSize) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "f";
  ASSERT_TRUE(write_file(path, std::string(100000, 'x')));
  const auto opened = open_for_reading(path);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const int flags = ::fcntl(opened->fd.get(), F_GETFL);
  ASSERT_GE(flags, 0) << std::strerror(errno);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_EQ(opened->size, 100000u);
}

// A session leader without a terminal (a service started with setsid) takes the first
// terminal it opens as its own, and then ends on SIGHUP when that terminal hangs up,
// unless the open says it must not. The type check refuses the terminal after the
// open: the open itself must not take it. Tried in a child that leads a new session.
TEST(File, OpeningATerminalDoesNotMakeItTheProcesssOwn) {
  const OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  ASSERT_EQ(::grantpt(master.get()), 0) << std::strerror(errno);
  ASSERT_EQ(::unlockpt(master.get()), 0) << std::strerror(errno);
  char terminal[128];
  ASSERT_EQ(::ptsname_r(master.get(), terminal, sizeof terminal), 0);
  enum Outcome { kNotTaken, kNoSession, kNotRefused, kTaken };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    if (::setsid() < 0) ::_exit(kNoSession);
    const auto opened = open_for_reading(terminal);
    if (opened || opened.error() != not_regular_file_error()) ::_exit(kNotRefused);
    // Without a terminal of its own, the process has none to open here.
    const int own = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    ::_exit(own < 0 && errno == ENXIO ? kNotTaken : kTaken);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child) << std::strerror(errno);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kNotTaken) << "1: no new session, 2: the terminal not refused, 3: it became the child's own";
}

// The kernel's own files say they are regular, with a size that bounds nothing
// (/proc/self/pagemap is larger than any memory): each is refused as no regular file
// is, while a file of an ordinary file system is opened.
TEST(File, OpenForReadingRefusesTheKernelsFiles) {
  for (const char* kernel_file : {"/proc/self/pagemap", "/proc/self/status"}) {
    const auto opened = open_for_reading(kernel_file);
    ASSERT_FALSE(opened) << kernel_file;
    EXPECT_EQ(opened.error(), not_regular_file_error()) << kernel_file;
  }
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(write_file(dir->path() / "f", "bytes"));
  const auto opened = open_for_reading(dir->path() / "f");
  EXPECT_TRUE(opened) << opened.error().to_string();
}

// sysfs files say they are regular too, each a page long whatever it holds: refused
// alike, reached by their own name or through a link.
TEST(File, OpenForReadingRefusesSysfsFiles) {
  const std::filesystem::path sysfs_file = "/sys/devices/system/cpu/online";
  if (!std::filesystem::is_regular_file(sysfs_file)) GTEST_SKIP() << sysfs_file << " is not here: no sysfs mounted";
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  std::filesystem::create_symlink(sysfs_file, dir->path() / "link");
  for (const auto& path : {sysfs_file, dir->path() / "link"}) {
    const auto opened = open_for_reading(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error(), not_regular_file_error()) << path;
  }
}

// Without a free descriptor nothing can be opened, whatever stands at the path: that
// is the system running short, passed on as such, never taken for a word on the file.
TEST(File, OpeningWithoutAFreeDescriptorIsTheSystemRunningShort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own memory checks need free descriptors";
#endif
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  std::vector<std::filesystem::path> paths{dir->path() / "regular"};
  ASSERT_TRUE(write_file(paths.front(), "bytes"));
  for (const StandIn stand_in : kStandIns) {
    paths.push_back(dir->path() / std::to_string(paths.size()));
    ASSERT_TRUE(put_stand_in(paths.back(), stand_in)) << describe(stand_in);
  }
  std::vector<IoResult<ReadableFile>> opened;
  opened.reserve(paths.size());
  {
    DescriptorStarvation starvation;
    ASSERT_TRUE(starvation.starving());
    for (const auto& path : paths) opened.push_back(open_for_reading(path));
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_FALSE(opened[i]) << paths[i];
    EXPECT_TRUE(is_resource_exhaustion(opened[i].error())) << paths[i] << ": " << opened[i].error().to_string();
  }
}

// The copy takes a regular file's bytes and permission bits, cutting what the target
// held; it never waits on a FIFO at either end, reads no device, writes into nothing
// but a regular file, refusing every other one alike, and leaves a source reached
// again as the target untouched.
TEST(File, CopyTakesRegularFilesOnlyAndWaitsForNone) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto& d = dir->path();
  const auto from = d / "from";
  const auto to = d / "to";
  ASSERT_TRUE(write_file(from, "bytes"));
  std::filesystem::permissions(from, std::filesystem::perms(0640));
  ASSERT_TRUE(write_file(to, "a longer old text"));
  ASSERT_TRUE(copy_regular_file(from, to));
  EXPECT_EQ(read_file(to).value(), "bytes");
  EXPECT_EQ(std::filesystem::status(to).permissions(), std::filesystem::perms(0640));

  const auto copied = [](std::filesystem::path source, std::filesystem::path target) {
    return returns_within([source, target] { return copy_regular_file(source, target); });
  };
  for (const StandIn stand_in : kStandIns) {
    SCOPED_TRACE(describe(stand_in));
    ASSERT_TRUE(put_stand_in(d / "odd", stand_in));
    const auto odd_source = copied(d / "odd", to);
    ASSERT_TRUE(odd_source) << "the copy never returned";
    EXPECT_EQ(*odd_source, io_fail(not_regular_file_error()));
    EXPECT_EQ(read_file(to).value(), "bytes");
    // A socket, and a FIFO without a reader, fail the opening itself (ENXIO): the
    // refusal is the same.
    const auto odd_target = copied(from, d / "odd");
    ASSERT_TRUE(odd_target) << "the copy never returned";
    EXPECT_EQ(*odd_target, io_fail(not_regular_file_error()));
    if (stand_in == StandIn::Fifo) {
      const OwnedFd reader = std::move(open_file(d / "odd", O_RDONLY | O_NONBLOCK).value());
      const auto read_target = copied(from, d / "odd");
      ASSERT_TRUE(read_target) << "the copy never returned";
      EXPECT_EQ(*read_target, io_fail(not_regular_file_error()));
    }
  }
  std::filesystem::create_symlink("from", d / "again");
  const auto onto_itself = copy_regular_file(from, d / "again");
  ASSERT_FALSE(onto_itself);
  EXPECT_EQ(onto_itself.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(from).value(), "bytes");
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
