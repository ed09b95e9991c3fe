/*
 * Tests the transcript side of the digest. parse_record and parse_context are run on single JSON
 * lines, and outline_log_line is checked against those two parsers over a fixed list and 3000
 * generated lines. project is tested for grouping, sprint collapsing, windowing and argument
 * truncation, and apply_window and the boundary-turn tests are run on built turns. Short builders
 * make transcript items on one side and expected entries and turns on the other, so each table row
 * reads as input, then result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/records/debug.hpp"
#include "kiv/records/json.hpp"
#include "kiv/sys/text.hpp"
#include "kiv/term/projection.hpp"

namespace {

using kiv::records::debug_text;
using namespace kiv::term;

// The window value that turns input counting off; window_start still drops leading boundary-only
// turns under it.
constexpr std::uint64_t kNoLimit = ProjectionOptions::kNoWindowLimit;

// ----- transcript items and expected turns, written short -------------------------

TranscriptItem input(std::string text) { return TranscriptItem::Record{{DigestRole::Input, std::move(text), {}, {}}}; }
// A record is built as {role, text, tool, ts}; each builder leaves empty the fields its role does
// not use.
TranscriptItem agent(std::string text) { return TranscriptItem::Record{{DigestRole::Agent, std::move(text), {}, {}}}; }
// The default arg "x" is the one that sprint() gives each use. At one code point it is never
// truncated, so expected sprints need only names.
TranscriptItem tool(std::string name, std::string arg = "x") {
  return TranscriptItem::Record{{DigestRole::Tool, {}, ToolRef{std::move(name), std::move(arg)}, {}}};
}
// Boundaries and notes carry no ts here; the timestamp test builds its items directly.
TranscriptItem boundary(std::string kind) { return TranscriptItem::SessionBoundary{std::move(kind), {}}; }
TranscriptItem note(std::string kind) { return TranscriptItem::ContextLine{{std::move(kind), "b", {}}}; }

DigestEntry said(std::string text) { return DigestEntry::agent(std::move(text)); }
DigestEntry sprint(std::vector<std::string> names) {
  std::vector<ToolUse> uses;
  for (auto& name : names) uses.push_back({std::move(name), "x"});
  return DigestEntry::tool_sprint(std::move(uses));
}
// Expected entries that match boundary() and note(): no ts, and a note body of "b".
DigestEntry marked(std::string kind) { return DigestEntry::boundary(std::move(kind), std::nullopt); }
DigestEntry noted(std::string kind) { return DigestEntry::context(std::move(kind), "b", std::nullopt); }

// opened is a turn begun by an input, which may be empty. unopened has no input and begins with
// whatever item opened it.
Turn opened(std::string text, std::vector<DigestEntry> entries = {}) { return Turn{std::move(text), std::move(entries)}; }
Turn unopened(std::vector<DigestEntry> entries) { return Turn{std::nullopt, std::move(entries)}; }

// ----- parse_record ------------------------------------------------------------------

TEST(ParseRecord, ReadsTranscriptLines) {
  struct Case {
    const char* line;
    DigestRecord record;
  };
  // Absent text and an absent tool arg read as empty strings, and a null ts or tool reads as
  // absent. A repeated unknown key is skipped, a role may be the map {"input":null}, and
  // surrounding white space, a trailing CR LF included, is allowed. The array form may stop before
  // its four fields, and a context_kind key is ignored.
  for (const Case& c : {
           Case{R"({"role":"tool","tool":{"name":"Write","arg":"src/a.rs"}})",
                {DigestRole::Tool, "", ToolRef{"Write", "src/a.rs"}, std::nullopt}},
           Case{R"({"role":"tool","tool":{"name":"W"}})", {DigestRole::Tool, "", ToolRef{"W", ""}, std::nullopt}},
           Case{R"({"role":"agent"})", {DigestRole::Agent, "", std::nullopt, std::nullopt}},
           Case{R"({"role":"input","text":"x","ts":null,"tool":null})", {DigestRole::Input, "x", std::nullopt, std::nullopt}},
           Case{R"({"role":"agent","text":"a","ts":"t1","x":1,"x":[2]})", {DigestRole::Agent, "a", std::nullopt, "t1"}},
           Case{R"({"role":{"input":null},"text":"x"})", {DigestRole::Input, "x", std::nullopt, std::nullopt}},
           // No check beyond the tool object: an input may carry a tool.
           Case{R"({"role":"input","tool":{"name":"n"}})", {DigestRole::Input, "", ToolRef{"n", ""}, std::nullopt}},
           Case{" {\"role\":\"agent\",\"text\":\"\xC3\xA9\"} \r\n", {DigestRole::Agent, "\xC3\xA9", std::nullopt, std::nullopt}},
           Case{R"(["agent","a"])", {DigestRole::Agent, "a", std::nullopt, std::nullopt}},
           Case{R"(["tool","",["n"],"t"])", {DigestRole::Tool, "", ToolRef{"n", ""}, "t"}},
           Case{R"({"role":"agent","context_kind":"n"})", {DigestRole::Agent, "", std::nullopt, std::nullopt}},
       }) {
    const auto record = parse_record(c.line);
    ASSERT_TRUE(record) << c.line << ": " << record.error().to_string();
    EXPECT_EQ(*record, c.record) << c.line;
  }
}

TEST(ParseRecord, RefusesBadLinesWithTheReaderText) {
  const std::string invalid = "not a valid contract record: ";
  const std::string no_tool = "role \"tool\" without a `tool` object";
  struct Case {
    std::string line;
    std::string display;  // the whole display text, or its start followed by "..."
  };
  // A tool role with no tool object, whether the object is missing, null or cut off in the array
  // form, gets its own message without the reader prefix. Every other refusal is the prefix plus
  // the reader's text and position. A display ending in "..." is matched as a prefix only.
  for (const Case& c : {
           Case{R"({"role":"tool"})", no_tool},
           Case{R"({"role":"tool","tool":null})", no_tool},
           Case{R"(["tool"])", no_tool},
           Case{R"({"role":"tool","tool":{"arg":"x"}})", invalid + "missing field `name` at line 1 column 33"},
           Case{R"({"text":"x"})", invalid + "missing field `role` at line 1 column 12"},
           Case{R"({"role":"Agent"})",
                invalid + "unknown variant, expected one of `input`, `agent`, `tool` at line 1 column 15"},
           Case{R"({"role":7})", invalid + "invalid type: integer `7`, expected variant identifier at line 1..."},
           Case{R"({"role":"agent","text":null})", invalid + "invalid type: null, expected a string at line 1 column 27"},
           Case{R"({"role":"agent","role":"input"})", invalid + "duplicate field `role` at line 1 column 22"},
           Case{R"({"role":"tool","tool":"Write"})", invalid + "invalid type: string, expected struct ToolRef at line 1 column 29"},
           Case{R"([])", invalid + "invalid length 0, expected struct DigestRecord with 4 elements..."},
           Case{R"(["agent","a",null,null,1])", invalid + "invalid length 5, expected fewer elements in array..."},
           Case{R"("agent")", invalid + "invalid type: string, expected struct DigestRecord at line 1 column 7"},
           Case{"", invalid + "..."},
           Case{"  ", invalid + "..."},
           Case{R"({"role":"agent"}{"role":"agent"})", invalid + "..."},
           Case{R"(x{"role":"agent"})", invalid + "..."},
           Case{R"({"role":"agent","text":"\ud800"})", invalid + "..."},
           Case{"\xEF\xBB\xBF{\"role\":\"agent\"}", invalid + "..."},
           Case{std::string(100000, '['), invalid + "..."},
       }) {
    const auto record = parse_record(c.line);
    ASSERT_FALSE(record) << c.line;
    const std::string display = record.error().to_string();
    if (c.display.ends_with("...")) {
      EXPECT_TRUE(display.starts_with(c.display.substr(0, c.display.size() - 3))) << c.line << ": " << display;
    } else {
      EXPECT_EQ(display, c.display) << c.line;
    }
  }
}

// A line that does not read is reported, but nothing of its own text is shown: the
// report must stay one line and keep the line's content to itself.
TEST(ParseRecord, TheReaderTextShowsNothingOfTheLine) {
  const std::string invalid = "not a valid contract record: ";
  struct Case {
    std::string line;
    std::string display;
  };
  // Only strings are withheld. An unknown role, or a string where a struct belongs, is reported by
  // kind and column, while the integer 7 is still quoted. The column marks the place instead: the
  // opening {"role":" is 9 characters and the 200 r's end at 209, so the closing quote is column
  // 210.
  for (const Case& c : {
           Case{R"({"role":"x\nDIGEST_SKIP:forged dropped=99 first_line=1 reason=forged"})",
                invalid + "unknown variant, expected one of `input`, `agent`, `tool` at line 1 column 69"},
           Case{"{\"role\":\"" + std::string(200, 'r') + "\"}",
                invalid + "unknown variant, expected one of `input`, `agent`, `tool` at line 1 column 210"},
           Case{R"({"role":{"SECRET":null}})", invalid + "unknown variant, expected one of `input`, `agent`, `tool` at line 1 column 17"},
           Case{R"("SECRET-TEXT-OF-THE-LINE")", invalid + "invalid type: string, expected struct DigestRecord at line 1 column 25"},
           Case{R"({"role":"agent","ts":["SECRET"]})", invalid + "invalid type: sequence, expected a string at line 1 column 22"},
           Case{R"({"role":"tool","tool":["SECRET",7]})", invalid + "invalid type: integer `7`, expected a string at line 1 column 34"},
       }) {
    const auto record = parse_record(c.line);
    ASSERT_FALSE(record) << c.line;
    EXPECT_EQ(record.error().to_string(), c.display) << c.line;
  }
}

// Only white space may follow the record; a NUL is an invalid byte like any other.
TEST(ParseRecord, ANulAfterTheRecordIsNoEndOfTheLine) {
  using namespace std::string_literals;
  // The s suffix keeps each NUL inside the std::string, so the parser sees it rather than the text
  // ending there. A NUL after the value, inside an object, inside a string or alone is a syntax
  // error.
  for (const std::string& line : {"{\"role\":\"agent\"}\0junk"s, "{\"role\":\"agent\"}\0"s, "{\"role\":\"agent\",\0\"x\":1}"s,
                                  "{\"role\":\"agent\",\"text\":\"a\0\"}"s, "\0"s}) {
    const auto record = parse_record(line);
    ASSERT_FALSE(record) << kiv::sys::debug_quote(line);
    EXPECT_TRUE(record.error().to_string().starts_with("not a valid contract record: syntax error"))
        << record.error().to_string();
  }
  // The record {"role":"agent"} is 16 characters, so the NUL is reported at column 17, with
  // nothing of the junk after it.
  const auto after = parse_record("{\"role\":\"agent\"}\0junk"s);
  EXPECT_EQ(after.error().to_string(),
            "not a valid contract record: syntax error while parsing value - invalid literal; expected end of input at line 1 column 17");
}

TEST(ParseRecord, AnUnknownKeyIsSkippedWhateverNumberItHolds) {
  // Values under unknown keys are skipped unconverted, so 1e400 and -1e999 pass. The same number
  // as text must be read, and it fails as out of range at column 28, where the number ends.
  const auto record = parse_record(R"({"role":"agent","x":1e400,"text":"t","y":[-1e999]})");
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(*record, (DigestRecord{DigestRole::Agent, "t", std::nullopt, std::nullopt}));
  const auto read = parse_record(R"({"role":"agent","text":1e400})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "not a valid contract record: number out of range at line 1 column 28");
}

TEST(ParseRecord, ASyntaxErrorNamesLineAndColumnButNeverQuotesTheLine) {
  // The unfinished literal tru makes a syntax error after a string holding "secret". The display
  // must give the position and show neither that string nor a last-read excerpt of the line.
  const auto record = parse_record(R"({"role":"agent","text":"secret","x":tru})");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind, RecordError::Kind::Invalid);
  const std::string display = record.error().to_string();
  EXPECT_TRUE(display.starts_with("not a valid contract record: ")) << display;
  EXPECT_NE(display.find(" at line 1 column "), std::string::npos) << display;
  EXPECT_EQ(display.find("secret"), std::string::npos) << display;
  EXPECT_EQ(display.find("last read"), std::string::npos) << display;
}

// ----- parse_context -----------------------------------------------------------------

TEST(ParseContext, AcceptsOnlyObjectsWithAReadableContextKind) {
  using namespace std::string_literals;
  struct Case {
    std::string line;
    std::optional<ContextRecord> context;
  };
  // Only an object with the top-level key context_kind is a note; an array, a bare string or the
  // key one level down is not. With the key present, the typed read decides. Role and unknown keys
  // are skipped, and body and ts may be missing. A null kind, a null body, a repeated key, an
  // out-of-range kind or body, a BOM or a NUL anywhere gives nullopt.
  for (const Case& c : {
           Case{R"({"context_kind":"note"})", ContextRecord{"note", "", std::nullopt}},
           Case{R"({"context_kind":"note","body":"b","ts":"t2","role":"bogus","x":[1]})", ContextRecord{"note", "b", "t2"}},
           Case{R"({"role":"input","text":"x","context_kind":"n"})", ContextRecord{"n", "", std::nullopt}},
           Case{R"( {"context_kind":"n","ts":null} )", ContextRecord{"n", "", std::nullopt}},
           Case{R"({"context_kind":null})", std::nullopt},
           Case{R"({"context_kind":"n","body":null})", std::nullopt},
           Case{R"({"context_kind":"a","context_kind":"b"})", std::nullopt},
           Case{R"({"role":"agent"})", std::nullopt},
           Case{R"(["note"])", std::nullopt},
           Case{R"("context_kind")", std::nullopt},
           Case{"not json", std::nullopt},
           Case{"", std::nullopt},
           Case{"\xEF\xBB\xBF{\"context_kind\":\"n\"}", std::nullopt},
           Case{std::string(100000, '{'), std::nullopt},
           Case{"{\"context_kind\":\"n\"}\0junk"s, std::nullopt},
           Case{"{\"context_kind\":\"n\"}\0"s, std::nullopt},
           Case{"{\"a\":\0,\"context_kind\":\"n\"}"s, std::nullopt},
           Case{R"({"a":{"context_kind":"n"}})", std::nullopt},
           Case{R"({"context_kind":"n","x":1e400,"y":[-1e999]})", ContextRecord{"n", "", std::nullopt}},
           Case{R"({"context_kind":"n","body":1e400})", std::nullopt},
           Case{R"({"context_kind":1e400})", std::nullopt},
       }) {
    // debug_quote keeps NULs and control bytes readable in the failure message.
    EXPECT_EQ(parse_context(c.line), c.context) << kiv::sys::debug_quote(c.line);
  }
  // A line that is both kinds is accepted by both readers.
  EXPECT_TRUE(parse_record(R"({"role":"input","text":"x","context_kind":"n"})"));
}

// ----- outline_log_line ----------------------------------------------------------------

// The outline of a line says what parse_context and parse_record make of it, the
// error text included, and carries the timestamp they read; a line read in the middle
// of a larger text (padded) reads the same.
void expect_outline_agrees(const std::string& line) {
  // A context reading wins, as in outline_log_line, so a line that reads as both kinds must
  // outline as Context.
  const std::optional<ContextRecord> context = parse_context(line);
  const auto record = parse_record(line);
  // The line is followed by a newline and kJsonPadding closing braces, and only the view of the
  // line itself is passed. A padded read therefore has bytes past the line, and they must not
  // change the outcome.
  const std::string log = line + "\n" + std::string(kiv::records::kJsonPadding, '}');
  for (const bool padded : {false, true}) {
    const LogLineOutline outline = outline_log_line(std::string_view(log).substr(0, line.size()), padded);
    const std::optional<std::string> ts = outline.ts ? std::optional<std::string>(*outline.ts) : std::nullopt;
    if (context) {
      EXPECT_EQ(outline.kind, LogLineOutline::Kind::Context) << kiv::sys::debug_quote(line);
      EXPECT_EQ(ts, context->ts) << kiv::sys::debug_quote(line);
    } else if (record) {
      EXPECT_EQ(outline.kind, LogLineOutline::Kind::Record) << kiv::sys::debug_quote(line);
      EXPECT_EQ(outline.role, record->role) << kiv::sys::debug_quote(line);
      EXPECT_EQ(ts, record->ts) << kiv::sys::debug_quote(line);
    } else {
      // This is an ASSERT because the next lines read the error. The one-argument overload asks
      // for a reason, so the error must equal parse_record's, message and column included.
      ASSERT_EQ(outline.kind, LogLineOutline::Kind::Dropped) << kiv::sys::debug_quote(line);
      ASSERT_TRUE(outline.error.has_value());
      EXPECT_EQ(*outline.error, record.error()) << kiv::sys::debug_quote(line);
    }
  }
}

TEST(OutlineLogLine, AgreesWithParseContextAndParseRecord) {
  using namespace std::string_literals;
  // Fixed lines for the edge cases: a duplicate ts, a raw newline inside a string, ts under a
  // nested key, role as a map, the array form too long and too short, a null context_kind on a
  // record line, out-of-range numbers, trailing junk, a BOM, a NUL and deep nesting.
  for (const std::string& line : {
           R"({"role":"input","text":"add a file","ts":"2024-05-01T10:00:00Z"})"s,
           R"({"role":"tool","tool":{"name":"Write","arg":"src/a.rs"},"ts":"t"})"s,
           R"({"role":"tool","text":"x"})"s, R"({"role":"tool","tool":null})"s, R"({"role":"agent","ts":null})"s,
           R"({"role":"agent","ts":"a","ts":"b"})"s, R"({"role":"agent","ts":"2
"})"s,
           R"({"ts":"1","role":{"input":null}})"s, R"(["input","text",null,"9"])"s, R"(["agent"])"s,
           R"(["tool","x",["Read"],"8"])"s, R"(["input","x",null,"9",1])"s, R"({"role":"Input"})"s,
           R"({"role":"input","text":null})"s, R"({"text":"no role"})"s, R"({"role":"agent","x":{"ts":"inner"}})"s,
           R"({"context_kind":"note","body":"b","ts":"t2"})"s, R"({"context_kind":"n","role":"input","ts":"5"})"s,
           R"({"context_kind":null,"role":"input","ts":"6"})"s, R"({"context_kind":null})"s,
           R"({"context_kind":"k","ts":"7"})"s, R"(["note","b","t"])"s, R"({"role":"agent","n":-0,"ts":"z"})"s,
           R"({"role":"agent","n":1e400,"ts":"big"})"s, R"({"role":"agent","n":1e400,"text":5})"s,
           R"({"role":"input","text":"SECRET" junk})"s, "not json"s, ""s, "\xEF\xBB\xBF{\"role\":\"input\"}"s,
           "{\"role\":\"input\"}\0junk"s, std::string(200, '[') + std::string(200, ']'),
       }) {
    expect_outline_agrees(line);
  }
  // Random lines: objects (or arrays) of the keys and values that matter to the two
  // readers, some of them broken.
  static const std::string kKeys[] = {"role", "text", "tool", "ts", "context_kind", "body", "x", "context\\u005fkind"};
  // Keys and values that decide between the two readers. They include a key and a value written
  // with a JSON escape, so the key test and the typed read must treat escaped text alike.
  static const std::string kValues[] = {"\"input\"", "\"agent\"", "\"tool\"", "\"Input\"", "\"t1\"",
                                        "\"\\u0032\"", "null", "1", "-0", "1e400", "{\"name\":\"N\"}",
                                        "{\"name\":\"N\",\"arg\":\"a\"}", "{}", "[]", "{\"input\":null}"};
  // A fixed seed and a 64-bit linear congruential step give the same 3000 lines on every run. The
  // high bits are returned, as the low bits of such a step repeat with short periods.
  std::uint64_t state = 99;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  int kinds[3] = {};
  for (int round = 0; round < 3000; ++round) {
    // About one line in eight is an array. Each line has zero to four members, so {} and [] come
    // up too.
    const bool array = next() % 8 == 0;
    std::string line = array ? "[" : "{";
    for (std::uint32_t n = next() % 5; n > 0; --n) {
      if (line.size() > 1) line += ',';
      if (!array) line += "\"" + kKeys[next() % std::size(kKeys)] + "\":";
      line += kValues[next() % std::size(kValues)];
    }
    line += array ? "]" : "}";
    // About one line in six gets a stray comma or quote at a random place, which usually breaks
    // it.
    if (next() % 6 == 0) line.insert(next() % (line.size() + 1), next() % 2 ? "," : "\"");
    expect_outline_agrees(line);
    // The one-argument form is run again to tally the kind, using the kind's value as the index.
    ++kinds[static_cast<int>(outline_log_line(line).kind)];
  }
  for (const int count : kinds) EXPECT_GT(count, 0);  // every kind was met
}

// ----- project -----------------------------------------------------------------------

TEST(Project, GroupsCollapsesAndWindows) {
  // The defaults, as the cases below use them: window 3, argument truncation 25 and sprint
  // collapsing on.
  const ProjectionOptions defaults;
  // The same window and truncation as the defaults, with sprint collapsing off.
  const ProjectionOptions separate{3, 25, false};
  // An empty agent text, or a tool record without a tool, leaves no trace and does not end a
  // sprint. A boundary never shares a turn, so a tool after one opens a turn with no input.
  struct Case {
    const char* what;
    std::vector<TranscriptItem> items;
    ProjectionOptions options;
    std::vector<Turn> turns;
  };
  // Window 3, traced: grouping gives turns opened by 1, 2, 3, the boundary, the agent text b and
  // 4. Counting inputs from the end, 4, 3 and 2 fit and 1 is the fourth, so the items are grouped
  // again from the one holding 2. With window 0, the last input, b, already exceeds the limit.
  // Only what follows b is kept, and the boundary turn then leading goes too.
  const Case cases[] = {
      {"scenario transcript",
       {input("add a file"), agent("on it"), tool("Write", "src/a.rs")},
       defaults,
       {opened("add a file", {said("on it"), DigestEntry::tool_sprint({{"Write", "src/a.rs"}})})}},
      {"two tools collapse", {input("i"), tool("a"), tool("b")}, defaults, {opened("i", {sprint({"a", "b"})})}},
      {"two tools without collapse", {input("i"), tool("a"), tool("b")}, separate, {opened("i", {sprint({"a"}), sprint({"b"})})}},
      {"an agent text ends a sprint",
       {input("i"), tool("a"), agent("x"), tool("b")},
       defaults,
       {opened("i", {sprint({"a"}), said("x"), sprint({"b"})})}},
      {"an ignored empty agent text does not",
       {input("i"), tool("a"), agent(""), tool("b")},
       defaults,
       {opened("i", {sprint({"a", "b"})})}},
      {"an ignored tool record without tool does not",
       {input("i"), tool("a"), TranscriptItem::Record{{DigestRole::Tool, "t", std::nullopt, std::nullopt}}, tool("b")},
       defaults,
       {opened("i", {sprint({"a", "b"})})}},
      {"a context note ends a sprint",
       {input("i"), tool("a"), note("k"), tool("b")},
       defaults,
       {opened("i", {sprint({"a"}), noted("k"), sprint({"b"})})}},
      {"a new input starts a new sprint",
       {input("1"), tool("a"), input("2"), tool("b")},
       defaults,
       {opened("1", {sprint({"a"})}), opened("2", {sprint({"b"})})}},
      {"a blank agent text is kept", {agent(" ")}, defaults, {unopened({said(" ")})}},
      {"an empty agent text opens no turn", {agent(""), input("i")}, defaults, {opened("i")}},
      {"an empty input still opens a turn", {input(""), input("x")}, defaults, {opened(""), opened("x")}},
      {"the tool of an input and the text of a tool are ignored",
       {TranscriptItem::Record{{DigestRole::Input, "i", ToolRef{"n", "a"}, "t"}},
        TranscriptItem::Record{{DigestRole::Tool, "ignored", ToolRef{"n", "x"}, std::nullopt}}},
       defaults,
       {opened("i", {sprint({"n"})})}},
      {"boundary between inputs, default window",
       {input("first"), boundary("clear"), input("second")},
       defaults,
       {opened("first"), unopened({marked("clear")}), opened("second")}},
      {"boundary between inputs, window 1",
       {input("first"), boundary("clear"), input("second")},
       {1, 25, true},
       {opened("second")}},
      {"a boundary shares no turn",
       {input("a"), tool("t"), boundary("clear"), tool("u")},
       defaults,
       {opened("a", {sprint({"t"})}), unopened({marked("clear")}), unopened({sprint({"u"})})}},
      {"a leading boundary goes even without limit", {boundary("clear"), input("x")}, {kNoLimit, 25, true}, {opened("x")}},
      {"two leading boundaries go", {boundary("clear"), boundary("compact"), input("x")}, {kNoLimit, 25, true}, {opened("x")}},
      {"only boundaries", {boundary("clear")}, defaults, {}},
      {"a context turn after a boundary leads and stays",
       {boundary("clear"), note("k"), input("x")},
       defaults,
       {unopened({noted("k")}), opened("x")}},
      {"window 0 drops up to the last input",
       {input("a"), input("b"), boundary("clear"), note("k")},
       {0, 25, true},
       {unopened({noted("k")})}},
      {"window 0 without input keeps all", {agent("x")}, {0, 25, true}, {unopened({said("x")})}},
      {"window 3 keeps three inputs and what follows the cut",
       {input("1"), agent("one"), input("2"), note("k"), input("3"), boundary("clear"), agent("b"), input("4")},
       defaults,
       {opened("2", {noted("k")}), opened("3"), unopened({marked("clear")}), unopened({said("b")}), opened("4")}},
      {"no items", {}, defaults, {}},
  };
  for (const Case& c : cases) {
    const Digest digest = project(c.items, c.options);
    EXPECT_EQ(digest.turns, c.turns) << c.what << "\n got: " << debug_text(digest);
  }
}

TEST(Project, TruncatesArgumentsButNotNames) {
  const std::string long_name(40, 'n');
  // With the default truncation of 25, the 40-character name is kept whole, and the 26-character
  // argument becomes 25 characters plus an ellipsis.
  const Digest digest = project(std::vector{input("i"), tool(long_name, std::string(26, 'a'))}, ProjectionOptions{});
  EXPECT_EQ(digest.turns, (std::vector{opened("i", {DigestEntry::tool_sprint({{long_name, std::string(25, 'a') + "\u2026"}})})}));
}

TEST(Project, KeepsTimestampsOfBoundariesAndNotes) {
  // The ts of a boundary and of a note go into their entries, and an empty ts is kept as it is.
  // The two notes share one unopened turn. A leading boundary is dropped even without a window
  // limit, while a boundary after an input is kept with its ts.
  const std::vector<TranscriptItem> items{TranscriptItem::SessionBoundary{"clear", "t1"}, TranscriptItem::ContextLine{{"k", "b", "t2"}},
                                          TranscriptItem::ContextLine{{"k", "", ""}}};
  EXPECT_EQ(items[1].ts(), "t2");
  const Digest digest = project(items, ProjectionOptions{});
  EXPECT_EQ(digest.turns,
            (std::vector{unopened({DigestEntry::context("k", "b", "t2"), DigestEntry::context("k", "", "")})}));
  const Digest with_boundary = project(std::vector{items[0], input("x")}, ProjectionOptions{kNoLimit, 25, true});
  EXPECT_EQ(with_boundary.turns, (std::vector{opened("x")}));
  const Digest kept = project(std::vector{input("a"), items[0]}, ProjectionOptions{});
  EXPECT_EQ(kept.turns[1], unopened({DigestEntry::boundary("clear", "t1")}));
}

TEST(ApplyWindow, CountsOnlyTurnsWithAnInput) {
  // By index, the turns are 0 pre, 1 a, 2 mid, 3 b, 4 c. Window 2 counts c and b, then a as the
  // third input, so keeping starts right after a, at mid. Window 0 exceeds the limit at c itself
  // and keeps nothing. With window 3 or more the count never exceeds the limit, since pre has no
  // input, so all turns stay.
  const std::vector<Turn> turns{unopened({said("pre")}), opened("a"), unopened({said("mid")}), opened("b"), opened("c")};
  struct Case {
    std::uint64_t window;
    std::size_t first_kept;
  };
  // kNoLimit - 1 is counted like any other window, and with only three inputs it keeps everything.
  for (const Case& c : {Case{0, 5}, Case{1, 4}, Case{2, 2}, Case{3, 0}, Case{4, 0}, Case{kNoLimit, 0}, Case{kNoLimit - 1, 0}}) {
    const std::vector<Turn> expected(turns.begin() + static_cast<std::ptrdiff_t>(c.first_kept), turns.end());
    EXPECT_EQ(apply_window(turns, c.window), expected) << c.window;
  }
}

TEST(BoundaryTurns, OnlyBoundaryEntriesAndNoInput) {
  // A turn with no entries is not boundary-only, even though none of its entries is anything else.
  EXPECT_FALSE(is_boundary_only(Turn{}));
  EXPECT_TRUE(is_boundary_only(unopened({marked("a"), marked("b")})));
  EXPECT_FALSE(is_boundary_only(unopened({marked("a"), noted("k")})));
  EXPECT_TRUE(leading_boundary_turn(unopened({marked("a")})));
  EXPECT_FALSE(leading_boundary_turn(opened("x", {marked("a")})));
  // An empty turn is no boundary turn, so the window leaves it.
  EXPECT_EQ(apply_window({Turn{}, opened("x")}, kNoLimit).size(), 2u);
}

TEST(TruncateArg, CutsAfterTheLimitInCodePoints) {
  struct Case {
    std::string arg;
    std::uint64_t limit;
    std::string result;
  };
  // Code points are counted by skipping continuation bytes, so the two-byte and four-byte
  // characters are never split. With limit 0, a non-empty arg becomes the ellipsis alone, while an
  // empty one stays empty because the loop never reaches the check. An ellipsis already in the arg
  // counts as one code point, so "a", ellipsis, "b" cut at 2 ends in two ellipses.
  for (const Case& c : {
           Case{std::string(25, 'a'), 25, std::string(25, 'a')},
           Case{std::string(26, 'a'), 25, std::string(25, 'a') + "\u2026"},
           Case{"", 0, ""},
           Case{"x", 0, "\u2026"},
           Case{"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
           Case{"\u00e9\u00e9", 2, "\u00e9\u00e9"},
           Case{"\U0001F600\U0001F600", 1, "\U0001F600\u2026"},
           Case{"a\u2026b", 2, "a\u2026\u2026"},
           Case{"abc", kNoLimit, "abc"},
       }) {
    EXPECT_EQ(truncate_arg(c.arg, c.limit), c.result) << c.arg << " / " << c.limit;
  }
}

}  // namespace
