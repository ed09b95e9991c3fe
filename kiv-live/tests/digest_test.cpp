/*
 * Tests for fetch_transcript, stdout_lines, the debug text of LiveError and system_error, run
 * against real files in a fresh temporary folder per test and real shell programs as extractors.
 * Folder writes the transcripts, section and history_locating build the manifest sections, and
 * fetch fills in the usual arguments so each test states only what it varies. Where a failure must
 * come before any extractor runs, the extractor is `touch` on a marker file, and the marker's
 * absence shows that nothing was started. The last test holds every descriptor of the process, so
 * it ends the starvation before checking anything.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/live/digest.hpp"
#include "kiv/records/debug.hpp"
#include "kiv/sys/descriptor_starvation.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/stand_in_files.hpp"
#include "kiv/sys/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::live;
using kiv::records::debug_text;
using kiv::runtime::Duration;
using kiv::runtime::Vars;
using kiv::runtime::manifest::Digest;
using kiv::runtime::manifest::History;
using kiv::runtime::manifest::HistoryStrategy;
using Lines = std::vector<std::string>;

// The default limit, long enough that no extractor here is cut off; only the timeout test passes a
// short one.
const Duration kGenerous = Duration::from_secs(60);

struct Folder {
  // value() throws when the folder cannot be made, so a test never runs without its folder.
  kiv::sys::TempDir dir = std::move(kiv::sys::TempDir::create("kiv-live-").value());

  fs::path path(const std::string& name) const { return dir.path() / name; }
  // Writes the file and returns its path as text, ready to use as a `source` template; a failed
  // write is reported but the path is still returned.
  std::string put(const std::string& name, const std::string& bytes) const {
    EXPECT_TRUE(kiv::sys::write_file(path(name), bytes));
    return path(name).string();
  }
};

// Only the extractor and `source` are set; every other field of the section keeps its default.
Digest section(std::string extractor, std::optional<std::string> source) {
  Digest digest;
  digest.extractor = std::move(extractor);
  digest.source = std::move(source);
  return digest;
}

// An empty locate_template gives a History that names no transcript, which the no-source test
// needs.
History history_locating(std::optional<std::string> locate_template) {
  History history;
  history.strategy = HistoryStrategy::LocateNormalize;
  history.locate_template = std::move(locate_template);
  return history;
}

// The default vars match file names such as cc-s1.jsonl; tests that pass {} use templates with no
// placeholders.
LiveResult<Lines> fetch(const Digest& digest, const std::optional<History>& history = std::nullopt,
                        Vars vars = {{"id", "cc"}, {"session_id", "s1"}}, Duration timeout = kGenerous,
                        const std::optional<fs::path>& host = std::nullopt) {
  return fetch_transcript(digest, history, vars, timeout, host);
}

Lines lines_of(const LiveResult<Lines>& result) {
  // The streamed debug text is built only when the expectation fails, so error() is never called
  // on a success.
  EXPECT_TRUE(result) << debug_text(result.error());
  // On failure the empty list makes the caller's comparison fail too, instead of reading an absent
  // value.
  return result ? *result : Lines{};
}

TEST(FetchTranscript, TheSourceTemplateWinsOverTheLocateTemplate) {
  Folder folder;
  folder.put("source.jsonl", "from source\n");
  folder.put("located.jsonl", "from history\n");
  const History history = history_locating(folder.path("located.jsonl").string());

  EXPECT_EQ(lines_of(fetch(section("cat", folder.path("source.jsonl").string()), history)), Lines{"from source"});
  // With `source` absent, the locate template of the History is used instead.
  EXPECT_EQ(lines_of(fetch(section("cat", std::nullopt), history)), Lines{"from history"});
}

TEST(FetchTranscript, PathTemplateTakesTheIdAndTheSessionId) {
  Folder folder;
  folder.put("cc-s1.jsonl", "right file\n");
  // With the default vars the template expands to <folder>/cc-s1.jsonl.
  const std::string source = folder.dir.path().string() + "/{id}-{session_id}.jsonl";
  EXPECT_EQ(lines_of(fetch(section("cat", source))), Lines{"right file"});
}

TEST(FetchTranscript, WithoutAnyPathTemplateThereIsNoSource) {
  // Both an absent History and a History without a locate template give NoSource.
  for (const std::optional<History>& history : {std::optional<History>(), std::optional(history_locating(std::nullopt))}) {
    const auto result = fetch(section("cat", std::nullopt), history);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LiveError::no_source());
  }
}

TEST(FetchTranscript, AKeyMissingFromTheVarsFailsTheExpansion) {
  const auto result = fetch(section("cat", "{nope}/x"));
  ASSERT_FALSE(result);
  // The expansion error carries the missing key and the whole template.
  EXPECT_EQ(result.error(), LiveError::expand(kiv::runtime::Placeholder{"nope", "{nope}/x"}));
}

TEST(FetchTranscript, AMissingTranscriptFailsTheReadAndStartsNoExtractor) {
  Folder folder;
  const std::string marker = folder.path("ran").string();
  // The extractor would create the marker, so the marker's absence shows it was never started.
  const auto result = fetch(section("touch " + marker, folder.path("absent.jsonl").string()));
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), LiveError::Kind::Read);
  EXPECT_EQ(result.error().read_error()->kind, kiv::sys::IoErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(marker));
}

// A FIFO that nobody writes, a link to an endless device, a socket or a link to an
// endless kernel file, named as the transcript, is a transcript that cannot be read: the read error of what is no
// regular file, at once, no failure of the system's, and no extractor started.
TEST(FetchTranscript, WhatIsNoRegularFileFailsTheReadAtOnce) {
  for (const kiv::sys::StandIn stand_in : kiv::sys::kStandIns) {
    SCOPED_TRACE(describe(stand_in));
    Folder folder;
    const std::string marker = folder.path("ran").string();
    ASSERT_TRUE(put_stand_in(folder.path("t.jsonl"), stand_in));
    const auto result = kiv::sys::returns_within(
        [digest = section("touch " + marker, folder.path("t.jsonl").string())] { return fetch(digest); });
    ASSERT_TRUE(result) << "the fetch never returned";
    ASSERT_FALSE(*result);
    ASSERT_EQ(result->error().kind(), LiveError::Kind::Read) << debug_text(result->error());
    EXPECT_EQ(*result->error().read_error(), kiv::sys::not_regular_file_error());
    // For the Read kind system_error returns the read error, so it can be dereferenced here.
    EXPECT_FALSE(kiv::sys::is_resource_exhaustion(*system_error(result->error())));
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST(FetchTranscript, ASessionIdWithNulReadsNoOtherTranscript) {
  Folder folder;
  folder.put("s", "the transcript of session s\n");
  // The session id is 8 bytes with a NUL after `s`; cut at the NUL the path would name the file
  // `s` written above, and the read fails with InvalidInput instead.
  const auto result = fetch(section("cat", folder.dir.path().string() + "/{session_id}"), std::nullopt,
                            {{"id", "cc"}, {"session_id", std::string("s\0.jsonl", 8)}});
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), LiveError::Kind::Read);
  EXPECT_EQ(result.error().read_error()->kind, kiv::sys::IoErrorKind::InvalidInput);
}

TEST(FetchTranscript, AnEmptyTranscriptStillRunsTheExtractorOnAClosedPipe) {
  Folder folder;
  const std::string empty = folder.put("empty.jsonl", "");
  // `cat` ends only once its input is closed; the input must be a pipe, not /dev/null.
  const auto lines = lines_of(fetch(section(R"(sh -c "cat; test -p /dev/stdin && echo piped")", empty)));
  EXPECT_EQ(lines, Lines{"piped"});
}

TEST(FetchTranscript, TheTranscriptBytesReachTheExtractorUnchanged) {
  Folder folder;
  // Seven bytes: a carriage return, a line feed, a NUL and 0xff, none of them valid or plain text.
  const std::string bytes = std::string("a\r\n\0b\xff\n", 7);
  const std::string source = folder.put("raw.jsonl", bytes);
  // od prints every byte, so nothing is lost to decoding on either side.
  const auto lines = lines_of(fetch(section("od -An -tx1 -v", source)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " 61 0d 0a 00 62 ff 0a");
}

TEST(FetchTranscript, TheExtractorGetsTheExpandedPathAsSource) {
  Folder folder;
  const std::string path = folder.put("cc.jsonl", "");
  // A caller's own `source` is replaced by the path of the transcript.
  const Vars vars{{"id", "cc"}, {"session_id", "s1"}, {"source", "stale"}};
  const auto lines = lines_of(fetch(section("echo {source} {id} {session_id}", folder.dir.path().string() + "/{id}.jsonl"),
                                    std::nullopt, vars));
  EXPECT_EQ(lines, Lines{path + " cc s1"});
}

TEST(FetchTranscript, AnExtractorExitingWithNonZeroGivesItsCodeAndStandardError) {
  Folder folder;
  const std::string source = folder.put("t.jsonl", "x\n");
  // What the extractor prints on its standard output is dropped on failure; only the code 3 and
  // the standard error are kept.
  const auto result = fetch(section(R"(sh -c "echo printed; echo broken >&2; exit 3")", source));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LiveError::exit(3, "broken\n"));
}

TEST(FetchTranscript, AnExtractorEndedBySignalHasNoExitCode) {
  Folder folder;
  const std::string source = folder.put("t.jsonl", "x\n");
  // The shell kills itself with SIGKILL, so it has no exit code and writes no standard error.
  const auto result = fetch(section(R"(sh -c "kill -9 $$")", source));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LiveError::exit(std::nullopt, ""));
}

TEST(FetchTranscript, RunnerFailuresAreRunErrors) {
  Folder folder;
  const std::string source = folder.put("t.jsonl", "x\n");

  // A command of spaces only is EmptyCommand, a placeholder missing from the vars is Placeholder,
  // and a path to no file carries the system's error.
  const auto empty = fetch(section("  ", source));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), LiveError::run(kiv::runtime::EmptyCommand{}));

  const auto bad_placeholder = fetch(section("cat {nope}", source));
  ASSERT_FALSE(bad_placeholder);
  EXPECT_EQ(bad_placeholder.error(), LiveError::run(kiv::runtime::Placeholder{"nope", "cat {nope}"}));

  const auto missing = fetch(section(folder.path("no-such-program").string(), source));
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), LiveError::Kind::Run);
  EXPECT_TRUE(missing.error().run_error()->io());
}

TEST(FetchTranscript, AnExtractorPastTheLimitIsARunTimeout) {
  Folder folder;
  const std::string source = folder.put("t.jsonl", "x\n");
  const auto start = std::chrono::steady_clock::now();
  // The vars are empty because `source` has no placeholders; the limit is 200 ms.
  const auto result = fetch(section("sleep 30", source), std::nullopt, {}, Duration::from_millis(200));
  // Well under the 30 seconds of `sleep`, which shows the child is not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LiveError::run(kiv::runtime::Timeout{"sleep 30", Duration::from_millis(200)}));
}

TEST(FetchTranscript, TheExtractorIsLookedForInTheHostFolderFirst) {
  Folder folder;
  const std::string source = folder.put("t.jsonl", "line\n");
  // The script prints `host: ` and then its standard input, the transcript's single line.
  const std::string program = folder.put("extract", "#!/bin/sh\necho host: $(cat)\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // The bare name `extract` is found only because the folder is given as the host folder.
  EXPECT_EQ(lines_of(fetch(section("extract", source), std::nullopt, {}, kGenerous, folder.dir.path())),
            Lines{"host: line"});
}

TEST(FetchTranscript, TheExtractorsOutputIsSplitIntoLines) {
  Folder folder;
  const std::string source = folder.put("t.jsonl", "");
  // The output gives CRLF, a bare LF, an empty line and a last line with no feed, covering each
  // splitting rule at once.
  const auto lines = lines_of(fetch(section(R"(printf "a\r\nb\n\nc")", source)));
  EXPECT_EQ(lines, (Lines{"a", "b", "", "c"}));
}

TEST(StdoutLines, SplitsAtLineFeedsOnly) {
  const struct {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\nc\n", {"a", "b", "c"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},
      {"a\r\r\n", {"a\r"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"  a  \n", {"  a  "}},
  };
  // For example "a\r\r\n" drops only the carriage return right before the feed, leaving "a\r", and
  // "\n\n" gives two empty lines.
  for (const auto& c : cases) EXPECT_EQ(stdout_lines(c.text), c.lines) << debug_text(c.text);
}

TEST(LiveErrorDebug, NamesTheVariantAndItsPayload) {
  const struct {
    LiveError error;
    std::string text;
  } cases[] = {
      {LiveError::no_source(), "NoSource"},
      {LiveError::expand(kiv::runtime::Placeholder{"k", "{k}"}), R"(Expand(Placeholder { placeholder: "k", template: "{k}" }))"},
      {LiveError::read(kiv::sys::IoError::custom(kiv::sys::IoErrorKind::NotFound, "gone")),
       R"(Read(Custom { kind: NotFound, error: "gone" }))"},
      {LiveError::run(kiv::runtime::Timeout{"sleep 9", Duration::from_secs(30)}),
       R"(Run(Timeout { command: "sleep 9", timeout: 30s }))"},
      {LiveError::exit(1, "e\n"), R"(Exit { code: Some(1), stderr: "e\n" })"},
      {LiveError::exit(std::nullopt, ""), R"(Exit { code: None, stderr: "" })"},
  };
  // Each kind's text is its tag, with the payload's debug text in parentheses or, for Exit, as
  // named fields.
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.error), c.text);
}

// Only the system running short is told apart; every reason of the session's own
// (and a missing program) stays a link that contributes nothing.
TEST(LiveError, OnlyTheSystemRunningShortCountsAsExhaustion) {
  using kiv::sys::IoError;
  // EMFILE, ENFILE, ENOMEM and EAGAIN count as the system running short; missing files, denied
  // access, timeouts and any exit code do not.
  const struct {
    LiveError error;
    bool exhausted;
  } cases[] = {
      {LiveError::read(IoError::from_errno(EMFILE)), true},
      {LiveError::read(IoError::from_errno(ENFILE)), true},
      {LiveError::read(IoError::from_errno(ENOMEM)), true},
      {LiveError::run(IoError::from_errno(EMFILE)), true},  // no pipe for the extractor
      {LiveError::run(IoError::from_errno(EAGAIN)), true},  // no process or thread for it
      {LiveError::run(IoError::from_errno(ENOMEM)), true},
      {LiveError::read(IoError::from_errno(ENOENT)), false},
      {LiveError::read(IoError::from_errno(EACCES)), false},
      {LiveError::read(IoError::from_errno(EISDIR)), false},
      {LiveError::run(IoError::from_errno(ENOENT)), false},  // no such program
      {LiveError::run(kiv::runtime::Timeout{"sleep 9", Duration::from_secs(30)}), false},
      {LiveError::run(kiv::runtime::EmptyCommand{}), false},
      {LiveError::run(kiv::runtime::Placeholder{"k", "{k}"}), false},
      {LiveError::expand(kiv::runtime::Placeholder{"k", "{k}"}), false},
      {LiveError::no_source(), false},
      {LiveError::exit(1, "out of memory\n"), false},
  };
  for (const auto& c : cases) {
    // For NoSource, Expand and Exit no system error is returned, which counts as no exhaustion.
    const IoError* io = system_error(c.error);
    EXPECT_EQ(io != nullptr && kiv::sys::is_resource_exhaustion(*io), c.exhausted) << debug_text(c.error);
  }
}

// With no descriptor free, the transcript cannot even be opened: that is told as the
// system running short, not as a missing transcript.
TEST(FetchTranscript, NoFreeDescriptorIsExhaustionNotAMissingTranscript) {
#if defined(__SANITIZE_ADDRESS__)
  // The skip applies to AddressSanitizer builds.
  GTEST_SKIP() << "the sanitizers' own memory checks need free descriptors";
#endif
  const Folder folder;
  const std::string transcript = folder.put("t.jsonl", "{}\n");
  const Digest digest = section("cat", transcript);
  // While it lasts the process has no free descriptor, so even the transcript cannot be opened.
  kiv::sys::DescriptorStarvation starvation;
  ASSERT_TRUE(starvation.starving());
  // The file cannot be opened, so this is a Read failure with EMFILE.
  const auto starved = fetch(digest);
  // One descriptor free: the file opens, the extractor's pipes do not.
  starvation.give_back(1);
  // The one descriptor given back opens the file, but the extractor's pipes need more, so this is
  // a Run failure with EMFILE.
  const auto without_pipes = fetch(digest);
  // Ended before the checks, so that nothing they do needs a descriptor while none is free.
  starvation.end();

  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().kind(), LiveError::Kind::Read);
  EXPECT_EQ(system_error(starved.error())->os_code, EMFILE) << debug_text(starved.error());
  ASSERT_FALSE(without_pipes);
  EXPECT_EQ(without_pipes.error().kind(), LiveError::Kind::Run);
  EXPECT_EQ(system_error(without_pipes.error())->os_code, EMFILE) << debug_text(without_pipes.error());
  // Once the descriptors are back, the same fetch succeeds, so nothing was left in a broken state.
  EXPECT_EQ(lines_of(fetch(digest)), Lines{"{}"});
}

}  // namespace
