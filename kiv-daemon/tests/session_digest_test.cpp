#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kiv/daemon/digesthub.hpp"
#include "kiv/daemon/session_digest.hpp"
#include "allocation_watch.hpp"
#include "kiv/sys/descriptor_starvation.hpp"
#include "kiv/sys/stand_in_files.hpp"
#include "session_fixture.hpp"
#include "test_support.hpp"

namespace {

using namespace session_test;
using namespace kiv::daemon;
using kiv::records::debug_text;
using kiv::runtime::manifest::Digest;
using kiv::term::ProjectionOptions;
using kiv::term::TranscriptItem;
using Labels = std::vector<std::string>;

std::string lines(const std::vector<std::string>& each) {
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}

// The digest of a session, which must not be refused.
kiv::term::Digest project(const std::string& id, const DigestOverride& over = {}) {
  auto digest = project_session(id, over);
  EXPECT_TRUE(digest) << debug_text(id) << ": " << digest.error().to_string();
  return digest ? *digest : kiv::term::Digest{};
}

std::string reason_of(const std::string& line) { return kiv::term::parse_record(line).error().to_string(); }

// ----- options ----------------------------------------------------------------------

TEST(ProjectionOptions, DefaultsThenManifestThenOverride) {
  Digest window5;
  window5.window_turns = 5;
  Digest all;
  all.window_turns = 7;
  all.arg_truncation = 40;
  all.sprint_collapse = false;
  const struct {
    std::optional<Digest> manifest;
    DigestOverride over;
    ProjectionOptions expected;
  } cases[] = {
      {std::nullopt, {}, {3, 25, true}},
      {Digest{}, {}, {3, 25, true}},
      {window5, {}, {5, 25, true}},
      {window5, {2, std::nullopt, std::nullopt}, {2, 25, true}},
      {std::nullopt, {2, std::nullopt, std::nullopt}, {2, 25, true}},
      {all, {}, {7, 40, false}},
      {all, {std::nullopt, 10, std::nullopt}, {7, 10, false}},
      {all, {1, 2, true}, {1, 2, true}},
      {std::nullopt, {std::nullopt, std::nullopt, false}, {3, 25, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(projection_options(c.manifest, c.over), c.expected)
        << debug_text(c.manifest) << " / " << debug_text(c.over);
  }
}

// ----- the session chain ------------------------------------------------------------

TEST(SessionChain, LastFiveEntriesOldestFirstElseTheHint) {
  const std::string seven = lines({session_line("t1", "s1", "boot"), session_line("t2", "s2", "clear"),
                                   session_line("t3", "s3", "compact"), session_line("t4", "s4", "clear"),
                                   session_line("t5", "s5", "boot"), session_line("t6", "s6", "compact"),
                                   session_line("t7", "s7", "clear")});
  const struct {
    std::optional<std::string> sessions_log;
    std::optional<std::string> hint;
    std::vector<ChainLink> expected;
  } cases[] = {
      {seven,
       "hint",
       {{"s3", "t3", "compact"}, {"s4", "t4", "clear"}, {"s5", "t5", "boot"}, {"s6", "t6", "compact"}, {"s7", "t7", "clear"}}},
      {lines({session_line("t1", "s1", "clear")}), "hint", {{"s1", "t1", "clear"}}},
      {std::nullopt, "cc-session", {{"cc-session", std::nullopt, "boot"}}},
      {std::nullopt, std::nullopt, {}},
      {"", "cc-session", {{"cc-session", std::nullopt, "boot"}}},
      // Lines that are no entries leave the file without entries.
      {lines({"not json", R"({"ts":"t","session_id":"s","trigger":"reboot"})"}), "h", {{"h", std::nullopt, "boot"}}},
  };
  for (const auto& c : cases) {
    kiv::sys::TempDir dir = std::move(kiv::sys::TempDir::create().value());
    if (c.sessions_log) put(dir.path() / "sessions.log", *c.sessions_log);
    EXPECT_EQ(session_chain(dir.path(), c.hint), c.expected) << debug_text(c.sessions_log) << " / " << debug_text(c.hint);
  }
}

// ----- the live path ----------------------------------------------------------------

// The folder of a session whose chain is `sessions` (session ids; each started by
// "clear" at "t<n>"), each transcript holding the lines given for it.
struct LiveSetup {
  Home home;
  fs::path folder = home.session("cc");
  Digest digest = home.script_digest();

  explicit LiveSetup(const std::vector<std::pair<std::string, std::vector<std::string>>>& sessions) {
    std::vector<std::string> log;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      const auto& [session_id, transcript] = sessions[i];
      log.push_back(session_line("t" + std::to_string(i + 1), session_id, "clear"));
      put(home.transcript(session_id), lines(transcript));
    }
    if (!log.empty()) put(folder / "sessions.log", lines(log));
  }

  std::vector<TranscriptItem> load(const std::optional<std::string>& hint = std::nullopt) {
    auto items = load_live_records("cc", folder, digest, std::nullopt, hint, std::nullopt);
    EXPECT_TRUE(items) << items.error().to_string();
    return items ? std::move(*items) : std::vector<TranscriptItem>{};
  }
};

TEST(LiveRecords, EachLinkOfTheChainRunsTheExtractorWithABoundaryBeforeAllButTheFirst) {
  Home home;
  const fs::path folder = home.session("cc");
  const char* const triggers[] = {"boot", "clear", "compact", "clear", "boot", "compact", "clear"};
  std::vector<std::string> log;
  for (int n = 1; n <= 7; ++n) {
    const std::string id = "s" + std::to_string(n);
    log.push_back(session_line("t" + std::to_string(n), id, triggers[n - 1]));
    put(home.transcript(id), lines({input_line(id, "t" + std::to_string(n) + ".1")}));
  }
  put(folder / "sessions.log", lines(log));

  // The hint is not used once sessions.log has entries.
  const auto items = load_live_records("cc", folder, home.script_digest(), std::nullopt, "hint", std::nullopt);
  ASSERT_TRUE(items);
  EXPECT_EQ(labels(*items), (Labels{"r:s3@t3.1", "b:clear@t4", "r:s4@t4.1", "b:boot@t5", "r:s5@t5.1", "b:compact@t6",
                                   "r:s6@t6.1", "b:clear@t7", "r:s7@t7.1"}));
  EXPECT_EQ(home.runs(), (Labels{"cc s3", "cc s4", "cc s5", "cc s6", "cc s7"}));
}

TEST(LiveRecords, ALinkWhoseTranscriptCannotBeFetchedKeepsOnlyItsBoundary) {
  LiveSetup setup({{"s1", {input_line("one")}},
                   {"s2", {input_line("two")}},
                   {"fail3", {input_line("three")}},
                   {"s4", {input_line("four")}},
                   {"s5", {input_line("five")}}});
  fs::remove(setup.home.transcript("s4"));

  StderrCapture stderr_capture;
  const auto items = setup.load();
  EXPECT_EQ(labels(items), (Labels{"r:one", "b:clear@t2", "r:two", "b:clear@t3", "b:clear@t4", "b:clear@t5", "r:five"}));
  // The failing link did run; the one without a transcript did not.
  EXPECT_EQ(setup.home.runs(), (Labels{"cc s1", "cc s2", "cc fail3", "cc s5"}));
  EXPECT_EQ(stderr_capture.text(), "");
}

TEST(LiveRecords, TheHintStandsForTheChainOnlyWhenSessionsLogHasNoEntries) {
  {
    LiveSetup setup({});
    put(setup.home.transcript("cc-session"), lines({input_line("hinted")}));
    EXPECT_EQ(labels(setup.load("cc-session")), Labels{"r:hinted"});
    EXPECT_EQ(setup.home.runs(), Labels{"cc cc-session"});
  }
  {
    LiveSetup setup({});
    EXPECT_EQ(labels(setup.load(std::nullopt)), Labels{});
    EXPECT_EQ(setup.home.runs(), Labels{});
  }
}

TEST(LiveRecords, DroppedLinesAreCountedOverTheChainAndReportedOnce) {
  const std::string tool_without_object = R"({"role":"tool","text":"x"})";
  const struct {
    std::vector<std::string> s1, s2;
    Labels records;
    std::string report;
  } cases[] = {
      {{input_line("a"), tool_without_object},
       {input_line("b"), "", "junk"},
       {"r:a", "b:clear@t2", "r:b"},
       "DIGEST_SKIP:cc dropped=3 first_session=s1 first_line=2 reason=role \"tool\" without a `tool` object\n"},
      // A blank line and a context line are records that do not parse, here.
      {{input_line("a")},
       {input_line("b"), "", context_line("note", "n")},
       {"r:a", "b:clear@t2", "r:b"},
       "DIGEST_SKIP:cc dropped=2 first_session=s2 first_line=2 reason=" + reason_of("") + "\n"},
      {{input_line("a")}, {input_line("b")}, {"r:a", "b:clear@t2", "r:b"}, ""},
  };
  for (const auto& c : cases) {
    LiveSetup setup({{"s1", c.s1}, {"s2", c.s2}});
    StderrCapture stderr_capture;
    const auto items = setup.load();
    const std::string report = stderr_capture.text();
    EXPECT_EQ(labels(items), c.records);
    EXPECT_EQ(report, c.report);
  }
}

// The ids a report names have their control characters escaped, so that it stays one
// line whatever they hold; ids without any read as they are.
TEST(DigestSkip, IdsInTheReportKeepItOneLine) {
  const std::string reason = reason_of("junk");
  const struct {
    std::string id;
    std::string session_json;  // the session_id as sessions.log spells it
    std::string session_id;
    std::string id_shown, session_shown;
  } cases[] = {
      {"cc", "s1", "s1", "cc", "s1"},
      {R"(odd "id" \ here)", "s 1", "s 1", R"(odd "id" \ here)", "s 1"},
      {"c\nDIGEST_SKIP:forged dropped=99", R"(s\nDIGEST_SKIP:x)", "s\nDIGEST_SKIP:x",
       "c\\nDIGEST_SKIP:forged dropped=99", "s\\nDIGEST_SKIP:x"},
      {"a\rb\r\n", R"(s\r\n)", "s\r\n", "a\\rb\\r\\n", "s\\r\\n"},
      {"bell\x07tab\tesc\x1b", R"(x\u0001y\u007f\u0085)", "x\x01y\x7f\u0085", "bell\\u{7}tab\\tesc\\u{1b}",
       "x\\u{1}y\\u{7f}\\u{85}"},
  };
  for (const auto& c : cases) {
    {
      StderrCapture stderr_capture;
      (void)load_log_records(c.id, lines({input_line("a"), "junk"}));
      (void)project_log(c.id, lines({input_line("a"), "junk"}), ProjectionOptions{});
      const std::string report = "DIGEST_SKIP:" + c.id_shown + " dropped=1 first_line=2 reason=" + reason + "\n";
      EXPECT_EQ(stderr_capture.text(), report + report) << debug_text(c.id);
    }
    Home home;
    const fs::path folder = home.session("cc");
    put(folder / "sessions.log", lines({R"({"ts":"t1","session_id":")" + c.session_json + R"(","trigger":"boot"})"}));
    put(home.transcript(c.session_id), lines({"junk"}));
    StderrCapture stderr_capture;
    const auto items = load_live_records(c.id, folder, home.script_digest(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(items) << items.error().to_string();
    EXPECT_EQ(stderr_capture.text(), "DIGEST_SKIP:" + c.id_shown + " dropped=1 first_session=" + c.session_shown +
                                         " first_line=1 reason=" + reason + "\n")
        << debug_text(c.id) << " " << debug_text(c.session_id);
  }
}

// ----- the log path -----------------------------------------------------------------

TEST(LogRecords, RecordLinesContextLinesAndTheReportOfDroppedLines) {
  const std::string tool_without_object = R"({"role":"tool","text":"x"})";
  const std::string broken = R"({"role":"input","text":"SECRET-TEXT)";
  const struct {
    std::string log;
    Labels records;
    Labels contexts;
    std::string report;
  } cases[] = {
      {lines({input_line("1"), input_line("2"), input_line("3"), broken, "   ", context_line("note", "n"),
              tool_without_object, input_line("8")}),
       {"r:1", "r:2", "r:3", "r:8"},
       {"c:note=n"},
       // Line numbers count the blank and the context line; the line itself is never shown.
       "DIGEST_SKIP:cc dropped=2 first_line=4 reason=" + reason_of(broken) + "\n"},
      {lines({tool_without_object, R"({"context_kind":5})", input_line("3")}),
       {"r:3"},
       {},
       "DIGEST_SKIP:cc dropped=2 first_line=1 reason=role \"tool\" without a `tool` object\n"},
      // Blank lines, carriage returns before line feeds, and a key spelled with an escape.
      {"\n \t\n" + input_line("a") + "\r\n\r\n" + R"({"context\u005fkind":"k","body":"b","ts":"t"})" + "\n" +
           R"({"body":"b\\","context\u005fkind":"k2"})" + "\n" + input_line("z"),
       {"r:a", "r:z"},
       {"c:k=b@t", "c:k2=b\\"},
       ""},
      {"", {}, {}, ""},
  };
  for (const auto& c : cases) {
    StderrCapture stderr_capture;
    const auto records = load_log_records("cc", c.log);
    const std::string report = stderr_capture.text();
    EXPECT_EQ(labels(records), c.records) << debug_text(c.log);
    EXPECT_EQ(labels(load_log_contexts(c.log)), c.contexts) << debug_text(c.log);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(report.find("SECRET"), std::string::npos);
  }
}

TEST(DigestLog, MissingOrUnreadableReadsAsEmpty) {
  kiv::sys::TempDir dir = std::move(kiv::sys::TempDir::create().value());
  const auto empty = kiv::term::project({}, ProjectionOptions{});
  EXPECT_EQ(project_log_file("cc", dir.path(), {}), empty);
  EXPECT_EQ(read_log_contexts(dir.path()), std::vector<TranscriptItem>{});
  fs::create_directory(dir.path() / "digest.log");
  EXPECT_EQ(project_log_file("cc", dir.path(), {}), empty);
  EXPECT_EQ(read_log_contexts(dir.path()), std::vector<TranscriptItem>{});
}

// The log path reads each line once and keeps whole records only where the window
// may show them; it must give what the plain way gives, report included.
TEST(ProjectLog, AgreesWithProjectingAllRecordsAndContexts) {
  std::mt19937 random(20240501);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // The last two are too long for the log path to look for in their line.
  const std::string stamps[] = {"1", "2", "3", "4", "10", "\xc3\xa9", std::string(70, '3'), std::string(70, '3') + "0"};
  const auto ts = [&]() -> std::string {
    switch (pick(4)) {
      case 0: return "";
      case 1: return R"(,"ts":"\u0032")";  // "2", spelled with an escape
      default: return R"(,"ts":")" + stamps[pick(std::size(stamps))] + "\"";
    }
  };
  const std::uint64_t windows[] = {0, 1, 2, 3, 5, ProjectionOptions::kNoWindowLimit};
  for (int round = 0; round < 400; ++round) {
    std::string log;
    const std::size_t count = pick(30);
    for (std::size_t n = 0; n < count; ++n) {
      switch (pick(9)) {
        case 0:
        case 1: log += R"({"role":"input","text":"i)" + std::to_string(n) + "\"" + ts() + "}"; break;
        case 2: log += R"({"role":"agent","text":"a)" + std::to_string(n) + "\"" + ts() + "}"; break;
        case 3: log += R"({"role":"agent")" + ts() + "}"; break;
        case 4: log += R"({"role":"tool","tool":{"name":"t)" + std::to_string(n) + R"("})" + ts() + "}"; break;
        case 5: log += R"({"context_kind":"k)" + std::to_string(n) + "\"" + ts() + "}"; break;
        case 6: log += pick(2) ? "  " : R"({"role":"tool"})"; break;
        case 7: log += "not json"; break;
        default: log += R"({"role":"agent","text":"x"})"; break;
      }
      log += pick(5) ? "\n" : "\r\n";
    }
    const ProjectionOptions options{windows[pick(6)], 25, pick(2) == 0};

    StderrCapture expected_report;
    const auto contexts = load_log_contexts(log);
    const auto records = load_log_records("cc", log);
    const auto expected = kiv::term::project(merge_contexts(records, contexts), options);
    const std::string expected_text = expected_report.text();

    StderrCapture report;
    const auto digest = project_log("cc", log, options);
    ASSERT_EQ(digest, expected) << debug_text(log) << " window " << options.window_turns;
    ASSERT_EQ(report.text(), expected_text) << debug_text(log);
  }
}

// A log read the plain way: every record and note parsed and merged, with the report
// that reading writes; projected over any window.
struct PlainLog {
  std::vector<TranscriptItem> merged;
  std::string report;

  explicit PlainLog(const std::string& log) {
    StderrCapture capture;
    const auto contexts = load_log_contexts(log);
    const auto records = load_log_records("cc", log);
    merged = merge_contexts(records, contexts);
    report = capture.text();
  }
  kiv::term::Digest project(const ProjectionOptions& options) const { return kiv::term::project(merged, options); }
};

// A timestamp of five digits, so that keys compare as the numbers do.
std::string stamp_of(std::size_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  return digits;
}

// Logs of hundreds of lines, which the log path sweeps many times before their end:
// timestamps that rise, rise with strays far behind and ahead, or fall anywhere in a
// narrow range; notes throughout, only late, only at the very end, or none. A sweep
// that drops what a later note could still bring into the window shows here.
TEST(ProjectLog, AgreesOnLongLogsSweptBeforeTheirEnd) {
  std::mt19937 random(20240617);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  enum class Stamps { Rising, RisingWithStrays, Scattered };
  enum class Notes { None, Throughout, Late, AtTheEnd };
  const char* const stamp_names[] = {"rising", "rising with strays", "scattered"};
  const char* const note_names[] = {"no notes", "notes throughout", "late notes", "notes at the end"};
  const std::uint64_t windows[] = {0, 1, 2, 3, 5, ProjectionOptions::kNoWindowLimit};
  for (int round = 0; round < 24; ++round) {
    const auto stamps = static_cast<Stamps>(round % 3);
    const auto notes = static_cast<Notes>(round / 3 % 4);
    std::size_t clock = 10000;
    const auto stamp = [&] {
      clock += pick(3);
      switch (stamps) {
        case Stamps::Rising: return stamp_of(clock);
        case Stamps::RisingWithStrays: return stamp_of(pick(8) == 0 ? clock - 300 + pick(600) : clock);
        case Stamps::Scattered: break;
      }
      return stamp_of(10000 + pick(40));
    };
    const auto ts = [&]() -> std::string {
      switch (pick(12)) {
        case 0: return "";  // the record keeps the key of the one before it; a note's is empty
        case 1: return R"(,"ts":"\u003)" + stamp() + "\"";  // its first digit spelled with an escape
        case 2: return R"(,"ts":")" + std::string(70, '0') + stamp() + "\"";  // too long to look for in its line
        default: return R"(,"ts":")" + stamp() + "\"";
      }
    };
    const std::size_t count = 200 + pick(400);
    const std::size_t notes_at_the_end = 1 + pick(3);
    std::string log;
    for (std::size_t n = 0; n < count; ++n) {
      bool note = false;
      switch (notes) {
        case Notes::None: break;
        case Notes::Throughout: note = pick(30) == 0; break;
        case Notes::Late: note = n >= count * 4 / 5 && pick(6) == 0; break;
        case Notes::AtTheEnd: note = n + notes_at_the_end >= count; break;
      }
      const std::string number = std::to_string(n);
      if (note) {
        log += R"({"context_kind":"k)" + number + R"(","body":"b")" + ts() + "}";
      } else {
        switch (pick(20)) {
          case 0: case 1: case 2: case 3: case 4: log += R"({"role":"input","text":"i)" + number + "\"" + ts() + "}"; break;
          case 5: case 6: case 7: case 8: log += R"({"role":"agent","text":"a)" + number + "\"" + ts() + "}"; break;
          case 9: log += R"({"role":"agent")" + ts() + "}"; break;
          case 10: log += pick(2) ? "  " : R"({"role":"tool"})"; break;
          case 11: log += "not json"; break;
          default: log += R"({"role":"tool","tool":{"name":"t)" + number + R"("})" + ts() + "}"; break;
        }
      }
      log += pick(5) ? "\n" : "\r\n";
    }
    const bool collapse = pick(2) == 0;
    const PlainLog plain(log);
    for (const std::uint64_t window : windows) {
      const ProjectionOptions options{window, 25, collapse};
      const auto expected = plain.project(options);
      StderrCapture report;
      const auto digest = project_log("cc", log, options);
      ASSERT_EQ(digest, expected) << "round " << round << ", " << stamp_names[round % 3] << ", "
                                  << note_names[round / 3 % 4] << ", window " << window
                                  << "\n got: " << debug_text(digest) << "\n want: " << debug_text(expected);
      ASSERT_EQ(report.text(), plain.report) << "round " << round;
    }
  }
}

// Seventy-one records, the second an agent's message stamped after all the others,
// then a note: by then the window has swept the log (at its 64th line), long after
// three inputs came after that message. The note orders the log by timestamp, which
// moves the message into the last turn; without the note it stays at the start, out
// of the window.
TEST(ProjectLog, AMessageStampedLateOutlivesTheSweepsForANoteAtTheEnd) {
  std::vector<std::string> records = {input_line("start", "01"), R"({"role":"agent","text":"stamped late","ts":"99"})"};
  for (int n = 10; n < 79; ++n) {
    const std::string ts = std::to_string(n);
    records.push_back(n % 2 == 0 ? input_line("i" + ts, ts) : R"({"role":"agent","text":"a)" + ts + R"(","ts":")" + ts + R"("})");
  }
  std::vector<std::string> with_note = records;
  with_note.push_back(R"({"context_kind":"note","body":"at the end","ts":"99"})");
  const struct {
    std::string log;
    std::string glance;
  } cases[] = {
      {lines(with_note), "\xc2\xbb i74\n  a75\n\xc2\xbb i76\n  a77\n\xc2\xbb i78\n  stamped late\n  + [note] at the end\n"},
      {lines(records), "\xc2\xbb i74\n  a75\n\xc2\xbb i76\n  a77\n\xc2\xbb i78\n"},
  };
  for (const auto& c : cases) {
    const ProjectionOptions options;
    const auto digest = project_log("cc", c.log, options);
    EXPECT_EQ(render_glance(digest), c.glance);
    EXPECT_EQ(digest, PlainLog(c.log).project(options));
    kiv::sys::TempDir dir = std::move(kiv::sys::TempDir::create().value());
    put(dir.path() / "digest.log", c.log);
    EXPECT_EQ(project_log_file("cc", dir.path(), options), digest);
  }
}

// A log of 8 MiB whose timestamps rise, with a note now and then. Only the last turns
// can be shown, and the log path keeps no more than about twice what it last kept
// plus 64 lines or 64 KiB; the fixed cost of a reading (the thread's block for
// digest.log, its tape for JSON) is paid by a first run. A second run then holds
// about 100 KiB more at its most, while one that swept only at the end would hold
// more than the log (its lines, then their records: about 12 MiB here). The bound, a
// tenth of the log, lies eight times above the one and fifteen times below the
// other. The counts are the allocator's, whatever the machine's speed.
TEST(ProjectLog, ALongLogInOrderIsHeldOnlyAsFarAsTheWindowReaches) {
  constexpr std::size_t kLogBytes = std::size_t{8} << 20;
  std::mt19937 random(11);
  const auto words = [&](std::size_t bytes) {
    static const std::string kWords[] = {"read ", "the ", "file ", "src/main.cpp ", "and ", "\xc3\xbc ", "write ", "a "};
    std::string out;
    while (out.size() < bytes) out += kWords[random() % std::size(kWords)];
    return out;
  };
  std::string log;
  log.reserve(kLogBytes + 1024);
  for (std::size_t n = 0; log.size() < kLogBytes; ++n) {
    const std::string ts = R"(,"ts":"2024-05-01T)" + stamp_of(n) + "\"}\n";
    if (n % 97 == 96) {
      log += R"({"context_kind":"note","body":")" + words(60) + "\"" + ts;
    } else if (n % 10 == 0) {
      log += R"({"role":"input","text":")" + words(40 + random() % 120) + "\"" + ts;
    } else if (n % 10 < 5) {
      log += R"({"role":"agent","text":")" + words(100 + random() % 400) + "\"" + ts;
    } else {
      log += R"({"role":"tool","tool":{"name":"Read","arg":")" + words(40 + random() % 300) + "\"}" + ts;
    }
  }
  kiv::sys::TempDir dir = std::move(kiv::sys::TempDir::create().value());
  put(dir.path() / "digest.log", log);
  const ProjectionOptions options;
  const auto first = project_log_file("cc", dir.path(), options);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->turns.size(), 3u);
  ASSERT_EQ(project_log("cc", log, options), *first);

  namespace allocations = daemon_test::allocations;
  const auto rise_of = [&](const auto& run) {
    allocations::reset_peak();
    const std::size_t before = allocations::live_bytes();
    run();
    return allocations::peak_bytes() - before;
  };
  const std::size_t from_file = rise_of([&] { EXPECT_EQ(project_log_file("cc", dir.path(), options), *first); });
  const std::size_t in_memory = rise_of([&] { EXPECT_EQ(project_log("cc", log, options), *first); });
  EXPECT_LT(from_file, log.size() / 10) << "of a log of " << log.size() << " bytes";
  EXPECT_LT(in_memory, log.size() / 10) << "of a log of " << log.size() << " bytes";
}

// ----- the merge by timestamp -------------------------------------------------------

TranscriptItem rec(const std::string& text, std::optional<std::string> ts = std::nullopt) {
  kiv::term::DigestRecord record;
  record.role = kiv::term::DigestRole::Agent;
  record.text = text;
  record.ts = std::move(ts);
  return TranscriptItem::Record{std::move(record)};
}
TranscriptItem ctx(const std::string& kind, std::optional<std::string> ts = std::nullopt) {
  return TranscriptItem::ContextLine{kiv::term::ContextRecord{kind, "", std::move(ts)}};
}
TranscriptItem bnd(const std::string& kind, std::optional<std::string> ts = std::nullopt) {
  return TranscriptItem::SessionBoundary{kind, std::move(ts)};
}

TEST(MergeContexts, OrdersByTimestampOnlyWhenThereAreContexts) {
  const struct {
    std::vector<TranscriptItem> records, contexts;
    Labels expected;
  } cases[] = {
      // Without contexts nothing moves, decreasing timestamps included.
      {{rec("a", "3"), rec("b", "2"), rec("c", "1")}, {}, {"r:a@3", "r:b@2", "r:c@1"}},
      {{rec("a", "3"), rec("b", "2"), rec("c", "1")}, {ctx("k", "2")}, {"r:c@1", "r:b@2", "c:k=@2", "r:a@3"}},
      // An untimestamped record keeps the key of the one before it; records come first at equal keys.
      {{rec("a", "b"), rec("n")}, {ctx("k", "b")}, {"r:a@b", "r:n", "c:k=@b"}},
      // An untimestamped context sorts after untimestamped leading records, before every timestamp.
      {{rec("n"), rec("a", "a")}, {ctx("k")}, {"r:n", "c:k=", "r:a@a"}},
      // Boundaries carry their timestamp as records do.
      {{rec("a", "1"), bnd("clear", "3"), rec("n")}, {ctx("k", "2"), ctx("l", "4")},
       {"r:a@1", "c:k=@2", "b:clear@3", "r:n", "c:l=@4"}},
      // Keys compare bytes: upper case before lower case, multi-byte characters last.
      {{rec("e", "\xc3\xa9"), rec("z", "z"), rec("Z", "Z")}, {ctx("k", "a")},
       {"r:Z@Z", "c:k=@a", "r:z@z", "r:e@\xc3\xa9"}},
      // Contexts keep their own order at equal keys.
      {{rec("a", "1")}, {ctx("x", "1"), ctx("y", "1"), ctx("w", "0")}, {"c:w=@0", "r:a@1", "c:x=@1", "c:y=@1"}},
      {{}, {ctx("x", "2"), ctx("y", "1")}, {"c:y=@1", "c:x=@2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(merge_contexts(c.records, c.contexts)), c.expected);
}

// The merge is the stable sort of all items by key, records before contexts at equal
// keys, whatever the sizes and orders of the two sides.
TEST(MergeContexts, IsTheStableSortByKey) {
  std::mt19937 random(7);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int round = 0; round < 500; ++round) {
    const std::size_t spread = 1 + pick(40);  // few distinct keys make many equal ones
    const auto key = [&]() -> std::optional<std::string> {
      if (pick(6) == 0) return std::nullopt;
      return std::to_string(100 + pick(spread));
    };
    const bool records_in_order = pick(2) == 0;
    std::vector<TranscriptItem> records;
    std::vector<TranscriptItem> contexts;
    std::vector<std::pair<std::string, std::string>> expected;  // (key, label) in input order
    std::string last;
    for (std::size_t n = pick(60); n > 0; --n) {
      auto ts = key();
      if (records_in_order && ts) ts = std::to_string(std::max(std::stoi(*ts), last.empty() ? 0 : std::stoi(last)));
      records.push_back(rec("r" + std::to_string(records.size()), ts));
      if (ts) last = *ts;
      expected.emplace_back(last, labels({records.back()})[0]);
    }
    for (std::size_t n = pick(pick(2) ? 60 : 4); n > 0; --n) {
      contexts.push_back(ctx("c" + std::to_string(contexts.size()), key()));
      expected.emplace_back(contexts.back().ts().value_or(""), labels({contexts.back()})[0]);
    }
    Labels sorted;
    if (contexts.empty()) {
      for (const auto& item : expected) sorted.push_back(item.second);
    } else {
      std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& item : expected) sorted.push_back(item.second);
    }
    EXPECT_EQ(labels(merge_contexts(records, contexts)), sorted) << round;
  }
}

// ----- whole sessions ---------------------------------------------------------------

TEST(ProjectSession, AHintSessionRunsTheExtractorOnceAsABootLink) {
  Home home;
  home.register_adapter("mock-live", home.script_digest_section());
  home.session_with_info("cc", "cc-session", "mock-live");
  put(home.transcript("cc-session"),
      lines({input_line("add a file"), R"({"role":"agent","text":"on it"})",
             R"({"role":"tool","tool":{"name":"Write","arg":"src/a.rs"}})"}));

  const auto digest = project("cc");
  EXPECT_EQ(render_glance(digest), "\xc2\xbb add a file\n  on it\n  used: Write(src/a.rs)\n");
  EXPECT_EQ(home.runs(), Labels{"cc cc-session"});
}

TEST(ProjectSession, AnEmptySessionIdRunsNothingAndShowsOnlyTheLogsContexts) {
  Home home;
  home.register_adapter("mock-live", home.script_digest_section());
  const fs::path folder = home.session_with_info("cc", "", "mock-live");
  put(home.transcript(""), lines({input_line("never read")}));

  EXPECT_EQ(project("cc"), kiv::term::Digest{});
  put(folder / "digest.log", lines({input_line("log record"), context_line("note", "from the log")}));
  EXPECT_EQ(render_glance(project("cc")), "  + [note] from the log\n");
  EXPECT_EQ(home.runs(), Labels{});
}

TEST(ProjectSession, TheLiveSourceNeedsAnAdapterWithADigestSection) {
  Home home;
  home.register_adapter("mock-live", home.script_digest_section());
  home.register_adapter("mock-plain", "");
  put(home.transcript("s1"), lines({input_line("from the extractor")}));
  const std::string from_log = "\xc2\xbb from the log\n  + [note] n\n";
  const struct {
    std::string id;
    bool info;
    std::optional<std::string> adapter;
    std::string glance;
  } cases[] = {
      {"no-info", false, std::nullopt, from_log},
      {"no-adapter", true, std::nullopt, from_log},
      {"unregistered", true, "mock-missing", from_log},
      {"unknown-profile", true, "mock-live:nope", from_log},
      {"no-digest-section", true, "mock-plain", from_log},
      // The log's record lines are not used; its contexts are.
      {"live", true, "mock-live", "\xc2\xbb from the extractor\n  + [note] n\n"},
  };
  StderrCapture stderr_capture;
  for (const auto& c : cases) {
    const fs::path folder = c.info ? home.session_with_info(c.id, "s1", c.adapter) : home.session(c.id);
    put(folder / "digest.log", lines({input_line("from the log"), context_line("note", "n")}));
    EXPECT_EQ(render_glance(project(c.id)), c.glance) << c.id;
  }
  EXPECT_EQ(home.runs(), Labels{"live s1"});
  EXPECT_EQ(stderr_capture.text(), "");
}

TEST(ProjectSession, WindowFromTheRequestThenTheManifestThenTheDefault) {
  Home home;
  home.register_adapter("mock-live", home.script_digest_section());
  home.register_adapter("mock-window", home.script_digest_section("window_turns = 5\n"));
  std::vector<std::string> transcript;
  for (int n = 1; n <= 6; ++n) transcript.push_back(input_line("t" + std::to_string(n)));
  put(home.transcript("six"), lines(transcript));
  home.session_with_info("plain", "six", "mock-live");
  home.session_with_info("window", "six", "mock-window");

  const struct {
    std::string id;
    std::optional<std::uint64_t> over;
    std::size_t turns;
  } cases[] = {{"plain", std::nullopt, 3}, {"window", std::nullopt, 5}, {"window", 2, 2}, {"plain", 4, 4}};
  for (const auto& c : cases) {
    const auto digest = project(c.id, DigestOverride{c.over, std::nullopt, std::nullopt});
    ASSERT_EQ(digest.turns.size(), c.turns) << c.id << " " << debug_text(c.over);
    EXPECT_EQ(digest.turns.back().input, "t6");
  }
}

TEST(ProjectSession, ARefusedIdFailsBeforeAnythingRuns) {
  Home home;
  home.register_adapter("mock-live", home.script_digest_section());
  home.session_with_info("cc", "cc-session", "mock-live");
  put(home.transcript("cc-session"), lines({input_line("x")}));

  // "cc\0x" would name the folder of "cc" if it reached a system call.
  for (const std::string id : {"", ".", "..", "a/b", "a\\b", "a:b", "../cc"}) {
    const auto digest = project_session(id, {});
    ASSERT_FALSE(digest) << debug_text(id);
    EXPECT_EQ(digest.error().kind, kiv::sys::IoErrorKind::InvalidInput);
  }
  const auto with_nul = project_session(std::string("cc\0x", 4), {});
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().kind, kiv::sys::IoErrorKind::InvalidInput);
  EXPECT_EQ(home.runs(), Labels{});
}

TEST(ProjectSession, AnUnresolvableHomeFailsTheRequest) {
  const EnvGuard home("KIV_HOME"), local("LOCALAPPDATA"), profile("USERPROFILE");
  for (const char* name : {"KIV_HOME", "LOCALAPPDATA", "USERPROFILE"}) kiv::sys::remove_env_var(name);
  EXPECT_FALSE(project_session("cc", {}));
}

TEST(ProjectSession, ADigestLogThatIsNotUtf8GivesNothingAndSaysNothing) {
  Home home;
  home.register_adapter("mock-live", home.script_digest_section());
  put(home.transcript("s1"), lines({input_line("from the extractor")}));
  const std::string contexts_and_records = lines({input_line("a"), context_line("note", "n")});
  // A broken byte on a line of its own, and one inside a string of a record.
  for (const std::string& broken : {std::string("\xff"), input_line("b\xff")}) {
    for (const bool live : {false, true}) {
      const fs::path folder = live ? home.session_with_info("live", "s1", "mock-live") : home.session("log");
      put(folder / "digest.log", contexts_and_records + broken + "\n");
      StderrCapture stderr_capture;
      const auto digest = project(live ? "live" : "log");
      EXPECT_EQ(render_glance(digest), live ? "\xc2\xbb from the extractor\n" : "") << debug_text(broken);
      EXPECT_EQ(stderr_capture.text(), "");
    }
  }
}

// A FIFO that nobody writes, a link to an endless device, a socket or a link to an
// endless kernel file, in place of one of the session's files, is a file that cannot
// be read: the build ends at once (it would
// otherwise hold the session's line in the hub for good) and serves the session as
// without that file. Without info.json the session has no adapter and takes the log
// path; without sessions.log's entries the chain is the hint's.
TEST(ProjectSession, WhatIsNoRegularFileIsUnreadableAndHoldsNoBuild) {
  Home home;
  home.register_adapter("mock-live", home.script_digest_section());
  put(home.transcript("s1"), lines({input_line("from the hint")}));
  put(home.transcript("s2"), lines({input_line("from the log's session")}));
  const std::string from_log = "\xc2\xbb from the log\n  + [note] n\n";
  const struct {
    bool live;
    const char* file;
    std::string before, after;
  } cases[] = {
      {false, "digest.log", from_log, ""},
      {true, "digest.log", "\xc2\xbb from the log's session\n  + [note] n\n", "\xc2\xbb from the log's session\n"},
      {true, "sessions.log", "\xc2\xbb from the log's session\n  + [note] n\n", "\xc2\xbb from the hint\n  + [note] n\n"},
      {true, "info.json", "\xc2\xbb from the log's session\n  + [note] n\n", from_log},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const kiv::sys::StandIn stand_in : kiv::sys::kStandIns) {
      const std::string id = "cc" + std::to_string(n++);
      SCOPED_TRACE(std::string(c.live ? "live: " : "log: ") + c.file + " is " + std::string(describe(stand_in)));
      const fs::path folder = c.live ? home.session_with_info(id, "s1", "mock-live") : home.session(id);
      put(folder / "digest.log", lines({input_line("from the log"), context_line("note", "n")}));
      put(folder / "sessions.log", lines({session_line("t1", "s2", "clear")}));
      ASSERT_EQ(render_glance(project(id)), c.before);
      ASSERT_TRUE(put_stand_in(folder / c.file, stand_in));
      StderrCapture stderr_capture;
      const auto digest = kiv::sys::returns_within([id] { return project_session(id, {}); });
      ASSERT_TRUE(digest) << "the build never ended";
      ASSERT_TRUE(*digest) << digest->error().to_string();
      EXPECT_EQ(render_glance(**digest), c.after);
      EXPECT_EQ(stderr_capture.text(), "");
    }
  }
}

// ----- the system running short ----------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerNeedsDescriptors = true;
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif

TEST(SessionFiles, RunningOutOfDescriptorsIsNoAbsentFile) {
  if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizers' own memory checks need free descriptors";
  kiv::sys::TempDir dir = std::move(kiv::sys::TempDir::create().value());
  put(dir.path() / "digest.log", lines({input_line("a")}));
  put(dir.path() / "sessions.log", lines({session_line("t1", "s1", "boot")}));
  kiv::sys::DescriptorStarvation starvation;
  ASSERT_TRUE(starvation.starving());
  const auto log = project_log_file("cc", dir.path(), {});
  const auto contexts = read_log_contexts(dir.path());
  const auto chain = session_chain(dir.path(), "hint");
  starvation.end();
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().os_code, EMFILE);
  ASSERT_FALSE(contexts);
  EXPECT_EQ(contexts.error().os_code, EMFILE);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().os_code, EMFILE);
  EXPECT_EQ(project_log_file("cc", dir.path(), {}), project_log("cc", lines({input_line("a")}), {}));
  EXPECT_EQ(session_chain(dir.path(), "hint"), (std::vector<ChainLink>{{"s1", "t1", "boot"}}));
}

// The registry's files cannot be read without a descriptor: that fails the session's
// adapter instead of serving the session without one. An adapter that is not there
// needs no descriptor to tell, and stays none.
TEST(SessionAdapter, RunningOutOfDescriptorsIsNoMissingAdapter) {
  if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizers' own memory checks need free descriptors";
  Home home;
  home.register_adapter("mock-live", home.script_digest_section());
  const fs::path root = kiv::store::adapters_dir().value();
  kiv::sys::DescriptorStarvation starvation;
  ASSERT_TRUE(starvation.starving());
  const auto starved = load_session_adapter(root, "mock-live");
  const auto unknown = load_session_adapter(root, "not-registered");
  starvation.end();
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().os_code, EMFILE);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, std::nullopt);
  const auto loaded = load_session_adapter(root, "mock-live");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->manifest.digest);
  const auto bad_profile = load_session_adapter(root, "mock-live:no-such-profile");
  ASSERT_TRUE(bad_profile);
  EXPECT_EQ(*bad_profile, std::nullopt);
}

// A session of three turns, built while the process has no descriptor (or just one,
// enough for files but not for the extractor's pipes): the build fails instead of
// giving a digest without turns, and once descriptors are back it has all three.
TEST(ProjectSession, RunningOutOfDescriptorsFailsTheBuildInsteadOfEmptyingIt) {
  if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizers' own memory checks need free descriptors";
  Home home;
  home.register_adapter("mock-live", home.script_digest_section());
  const std::vector<std::string> three = {input_line("one"), input_line("two"), input_line("three")};
  put(home.session("log") / "digest.log", lines(three));
  home.session_with_info("live", "s1", "mock-live");
  put(home.transcript("s1"), lines(three));
  const struct {
    const char* id;
    std::size_t free_descriptors;
    bool fails;
  } cases[] = {{"log", 0, true}, {"live", 0, true}, {"live", 1, true}, {"log", 1, false}};
  for (const auto& c : cases) {
    StderrCapture stderr_capture;
    kiv::sys::DescriptorStarvation starvation;
    ASSERT_TRUE(starvation.starving());
    starvation.give_back(c.free_descriptors);
    const auto starved = project_session(c.id, {});
    starvation.end();
    EXPECT_EQ(!starved, c.fails) << c.id << " with " << c.free_descriptors << " free";
    if (starved) {
      EXPECT_EQ(starved->turns.size(), 3u) << c.id;
    } else {
      EXPECT_EQ(starved.error().os_code, EMFILE) << c.id;
    }
    EXPECT_EQ(project(c.id).turns.size(), 3u) << c.id;
    EXPECT_EQ(stderr_capture.text(), "") << c.id;
  }
}

// ----- a hub serving real sessions --------------------------------------------------

TEST(SessionHub, ServesARegisteredAdaptersSessionAndPushesTheGrownTranscript) {
  Home home;
  const fs::path transcript = home.path() / "cc2-session.jsonl";
  put(transcript, lines({input_line("first")}));
  home.register_adapter("mock-cc-cc2", "[digest]\nextractor = 'grep -a \".\"'\nsource = '" + transcript.string() + "'\n");
  home.session_with_info("cc2", "cc-session", "mock-cc-cc2");

  daemon_test::RunningHub running{daemon_test::unique_endpoint("sessions"), std::make_shared<DigestHub>()};
  ASSERT_FALSE(kiv::sys::spawn_detached(
      [endpoint = running.endpoint, hub = running.hub] { (void)serve(endpoint, hub); }));
  ASSERT_TRUE(daemon_test::wait_until_listening(running.endpoint));

  auto snapshot = snapshot_digest(running.endpoint, "cc2");
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  ASSERT_TRUE(*snapshot);
  const auto& [digest, base] = **snapshot;
  EXPECT_EQ(render_glance(digest), "\xc2\xbb first\n");
  EXPECT_EQ(base, 1u);

  auto [updates_in, updates] = kiv::sys::channel<DigestUpdate>();
  ASSERT_FALSE(kiv::sys::spawn_detached([endpoint = running.endpoint, updates_in, base] {
    (void)subscribe_digest(endpoint, "cc2", base, [&](const DigestUpdate& update) {
      updates_in.send(update);
      return update.version <= base;
    });
  }));
  const auto base_delta = updates.recv_timeout(std::chrono::seconds(30));
  ASSERT_TRUE(base_delta);
  EXPECT_EQ(*base_delta, (DigestUpdate{base, 0, digest.turns}));

  put(transcript, lines({input_line("first"), input_line("second")}));
  ASSERT_TRUE(reproject_digest(running.endpoint, "cc2"));
  const auto pushed = updates.recv_timeout(std::chrono::seconds(30));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->version, base + 1);
  EXPECT_EQ(pushed->from, 1u);
  EXPECT_EQ(render_turns(pushed->turns), "\xc2\xbb second\n");

  // A refused id ends its connection without a reply.
  const auto refused = snapshot_digest(running.endpoint, "a/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, kiv::sys::IoErrorKind::UnexpectedEof);
}

// A subscriber of a session of three turns, while a re-projection runs with no
// descriptor free: that build fails and ends its connection unanswered, and nothing
// is published, so the next change the subscriber sees is the real one.
TEST(SessionHub, RunningOutOfDescriptorsPublishesNoEmptyDigest) {
  if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizers' own memory checks need free descriptors";
  Home home;
  const fs::path log = home.session("cc") / "digest.log";
  const std::vector<std::string> three = {input_line("one"), input_line("two"), input_line("three")};
  put(log, lines(three));
  daemon_test::RunningHub running{daemon_test::unique_endpoint("starved"), std::make_shared<DigestHub>()};
  ASSERT_FALSE(kiv::sys::spawn_detached(
      [endpoint = running.endpoint, hub = running.hub] { (void)serve(endpoint, hub); }));
  ASSERT_TRUE(daemon_test::wait_until_listening(running.endpoint));

  auto [updates_in, updates] = kiv::sys::channel<DigestUpdate>();
  ASSERT_FALSE(kiv::sys::spawn_detached([endpoint = running.endpoint, updates_in] {
    (void)subscribe_digest(endpoint, "cc", 0, [&](const DigestUpdate& update) {
      updates_in.send(update);
      return update.version < 2;
    });
  }));
  const auto base = updates.recv_timeout(std::chrono::seconds(30));
  ASSERT_TRUE(base);
  EXPECT_EQ(base->version, 1u);
  EXPECT_EQ(base->turns.size(), 3u);

  // A connection the hub already serves: the re-projection needs no new descriptor
  // to reach it. Its snapshot shows that its thread runs.
  auto client = daemon_test::connect_when_listening(running.endpoint);
  ASSERT_TRUE(client);
  timeval limit{20, 0};
  ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_TRUE(daemon_test::write_raw(*client, daemon_test::frame_bytes(daemon_test::hello_body()) +
                                                  daemon_test::frame_bytes(daemon_test::request_body(
                                                      "digest_snapshot", R"({"id":"cc"})"))));
  auto snapshot = read_frame(*client);
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  {
    kiv::sys::DescriptorStarvation starvation;
    ASSERT_TRUE(starvation.starving());
    ASSERT_TRUE(daemon_test::write_raw(
        *client, daemon_test::frame_bytes(daemon_test::request_body("digest_reproject", R"({"id":"cc"})"))));
    // The failed build ends the connection; a hub that published would keep it open.
    char byte;
    const auto ended = client->read_some(&byte, 1);
    starvation.end();
    ASSERT_TRUE(ended) << ended.error().to_string();
    EXPECT_EQ(*ended, 0u);
  }

  std::vector<std::string> grown = three;
  grown.push_back(R"({"role":"agent","text":"done"})");
  put(log, lines(grown));
  ASSERT_TRUE(reproject_digest(running.endpoint, "cc"));
  const auto next = updates.recv_timeout(std::chrono::seconds(30));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->version, 2u);
  EXPECT_EQ(next->from, 2u);
  EXPECT_EQ(render_turns(next->turns), "\xc2\xbb three\n  done\n");
}

}  // namespace
