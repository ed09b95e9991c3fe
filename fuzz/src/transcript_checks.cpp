// Transcript lines, the daemon's log path and the glance of a decoded digest.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kiv/daemon/digesthub.hpp"
#include "kiv/daemon/session_digest.hpp"
#include "kiv/fuzz/harness.hpp"
#include "kiv/fuzz/targets.hpp"
#include "kiv/records/json.hpp"
#include "kiv/sys/text.hpp"
#include "kiv/term/projection.hpp"

namespace kiv::fuzz {
namespace {

// The id is both passed to the log path and embedded in the report head that check_report expects.
constexpr std::string_view kDigestId = "fuzz";

// The option sets the log path is run with: the defaults, no window at all, and the
// smallest window and truncation.
const std::vector<term::ProjectionOptions>& log_options() {
  // Built once, on first use. Each element is window_turns, arg_truncation, sprint_collapse: the
  // defaults, no window limit with truncation 4 and no collapse, and a window and truncation of 0
  // with collapse on.
  static const std::vector<term::ProjectionOptions> options{
      term::ProjectionOptions{},
      term::ProjectionOptions{term::ProjectionOptions::kNoWindowLimit, 4, false},
      term::ProjectionOptions{0, 0, true},
  };
  return options;
}

// What the log-path report must say, worked out line by line from its definition:
// blank lines and context lines pass, every other line that is no record is dropped.
struct ExpectedReport {
  // dropped counts the lines that are dropped, and first_line is the one-based number of the first
  // of them, left at 0 when nothing is dropped.
  std::size_t dropped = 0;
  std::size_t first_line = 0;
};

// For the lines "", "x", "y", when neither "x" nor "y" reads as a context or a record, the result
// is dropped 2 and first_line 2, since the blank first line passes.
ExpectedReport expected_report(std::string_view log) {
  ExpectedReport report;
  const std::vector<std::string_view> lines = sys::split_lines(log);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    // A line passes when it reads as a context note or as a record. Whatever the log path does
    // with it afterwards does not count as dropping here.
    if (sys::is_blank(lines[n]) || term::parse_context(lines[n]) || term::parse_record(lines[n])) continue;
    // The post-increment means first_line is set only for the first dropped line.
    if (report.dropped++ == 0) report.first_line = n + 1;
  }
  return report;
}

void check_report(Findings& findings, std::string_view said, const ExpectedReport& expected, std::string_view what) {
  // With no line dropped, any captured output at all breaks the check.
  if (expected.dropped == 0) {
    findings.expect(said.empty(), fmt::format("{}: nothing is reported when no line was dropped", what));
    return;
  }
  // Dropped count and first line are compared as text inside this exact prefix, and the reason
  // after it is free.
  const std::string head =
      fmt::format("DIGEST_SKIP:{} dropped={} first_line={} reason=", kDigestId, expected.dropped, expected.first_line);
  if (!said.starts_with(head)) {
    findings.broke(fmt::format("{}: the report starts {}, not {}", what, sys::debug_quote(said.substr(0, 120)),
                               sys::debug_quote(head)));
    return;
  }
  // The report must end in a line feed and hold no other one.
  findings.expect(said.ends_with('\n') && said.find('\n') == said.size() - 1,
                  fmt::format("{}: the report is exactly one line: {}", what, sys::debug_quote(said.substr(0, 300))));
  // The reason is what lies between the head and the final line feed.
  check_message(findings, said.substr(head.size(), said.size() - head.size() - 1), fmt::format("{} reason", what));
}

std::size_t turns_with_input(const term::Digest& digest) {
  return static_cast<std::size_t>(std::count_if(digest.turns.begin(), digest.turns.end(),
                                                [](const term::Turn& turn) { return turn.input.has_value(); }));
}

// Walks by code point, with next_code_point advancing pos, and copies the raw bytes of every code
// point that is not white space, so multi-byte characters stay intact.
std::string without_white_space(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!sys::is_white_space(sys::next_code_point(text, pos))) out.append(text.substr(start, pos - start));
  }
  return out;
}

// No white space but single spaces between pieces, none at either end.
bool single_spaced(std::string_view text) {
  // Empty text counts as single spaced.
  if (text.empty()) return true;
  // Leading, trailing and doubled ASCII spaces are ruled out by plain byte searches before
  // decoding.
  if (text.front() == ' ' || text.back() == ' ' || text.find("  ") != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = sys::next_code_point(text, pos);
    // Any other white space, such as a tab or a line feed, fails.
    if (cp != U' ' && sys::is_white_space(cp)) return false;
  }
  return true;
}

// normalize_whitespace keeps every other character in order, single spaced.
void check_normalized(Findings& findings, std::string_view text) {
  // The two expectations together mean only white space may change, and then only into single
  // spaces.
  const std::string normal = daemon::normalize_whitespace(text);
  findings.expect(single_spaced(normal), fmt::format("normalize_whitespace of {} gives {}, not single spaced",
                                                     sys::debug_quote(text), sys::debug_quote(normal)));
  findings.expect(without_white_space(text) == without_white_space(normal),
                  fmt::format("normalize_whitespace of {} keeps every other character", sys::debug_quote(text)));
}

std::size_t line_feeds(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The glance's lines: one per input, agent text with content, sprint, boundary and
// context, plus the line feeds that names, arguments and kinds carry unchanged.
std::size_t expected_line_feeds(const term::Digest& digest) {
  std::size_t feeds = 0;
  for (const term::Turn& turn : digest.turns) {
    if (turn.input) ++feeds;
    for (const term::DigestEntry& entry : turn.entries) {
      if (const std::string* text = entry.agent_text()) {
        // Agent text that is only white space normalizes to nothing and gives no line.
        if (!daemon::normalize_whitespace(*text).empty()) ++feeds;
      } else if (const auto* sprint = entry.sprint()) {
        ++feeds;
        // A sprint takes one line, and line feeds inside tool names or arguments are counted
        // because the glance keeps them unchanged.
        for (const term::ToolUse& use : *sprint) feeds += line_feeds(use.name) + line_feeds(use.arg);
      } else if (const term::BoundaryEntry* boundary = entry.boundary()) {
        feeds += 1 + line_feeds(boundary->kind);
      } else if (const term::ContextEntry* context = entry.context()) {
        feeds += 1 + line_feeds(context->kind);
      }
    }
  }
  return feeds;
}

}  // namespace

// A line is tried both as a record and as a context note, and the two readings are checked
// independently of each other.
Findings check_transcript_line(std::string_view input) {
  Findings findings;
  auto record = term::parse_record(input);
  if (record) {
    check_accepted_json(findings, input, "parse_record");
    // A record with the tool role must carry its tool object.
    findings.expect(record->role != term::DigestRole::Tool || record->tool.has_value(),
                    "a tool record read has its tool object");
    auto text = records::write_json_text(*record);
    // If writing fails, back holds an error and the equality expectation fails with it.
    auto back = text ? term::parse_record(*text) : std::unexpected(term::RecordError::invalid("unwritable"));
    findings.expect(back.has_value() && *back == *record, "a record written as JSON reads back equal");
  } else {
    // For a refused line, both the parser's message and the generic typed reader's error are
    // checked.
    check_message(findings, record.error().to_string(), "parse_record");
    if (auto read = records::read_json_text<term::DigestRecord>(input); !read) {
      check_read_error(findings, input, read.error(), "DigestRecord reader");
    }
  }
  // A line that also reads as a context note must survive its own round trip through JSON.
  if (auto context = term::parse_context(input)) {
    check_accepted_json(findings, input, "parse_context");
    auto text = records::write_json_text(*context);
    auto back = text ? term::parse_context(*text) : std::nullopt;
    findings.expect(back.has_value() && *back == *context, "a context note written as JSON reads back equal");
  }
  return findings;
}

Findings check_digest_log(std::string_view input) {
  Findings findings;
  // For input that is not UTF-8, no reference items are built and the expected report is empty.
  // project_log must then give an empty digest and report nothing.
  const bool utf8 = sys::is_valid_utf8(input);
  // The definition the log path's one walk must match: records and contexts read
  // on their own, merged, projected.
  std::vector<term::TranscriptItem> items;
  std::string plain_said;
  if (utf8) {
    // Each capture is finished inside its own scope, so standard error is restored before the next
    // capture starts.
    StderrCapture capture;
    items = daemon::merge_contexts(daemon::load_log_records(kDigestId, input), daemon::load_log_contexts(input));
    plain_said = capture.finish();
  }
  // The expected report does not depend on the options, so the same one is checked after each
  // projection.
  const ExpectedReport expected = utf8 ? expected_report(input) : ExpectedReport{};
  check_report(findings, plain_said, expected, "load_log_records");

  for (const term::ProjectionOptions& options : log_options()) {
    // A fresh capture for every option set means each run's report is checked alone.
    StderrCapture capture;
    const term::Digest digest = daemon::project_log(kDigestId, input, options);
    const std::string said = capture.finish();
    const std::string what = fmt::format("project_log with window {} truncation {} collapse {}", options.window_turns,
                                         options.arg_truncation, options.sprint_collapse);
    // The reference projects the separately merged items, and the one-walk log path must give the
    // same digest.
    const term::Digest plain = utf8 ? term::project(items, options) : term::Digest{};
    findings.expect(digest == plain, what + ": equals the projection of the merged records and contexts");
    // Only turns that have an input are counted against the window.
    findings.expect(turns_with_input(digest) <= options.window_turns, what + ": keeps no more inputs than the window");
    check_report(findings, said, expected, what);
  }
  return findings;
}

Findings check_glance(std::string_view input) {
  Findings findings;
  // Input the digest reader refuses is only checked for its error. The glance checks need a
  // readable digest.
  auto digest = records::read_json_text<term::Digest>(input);
  if (!digest) {
    check_read_error(findings, input, digest.error(), "Digest reader");
    return findings;
  }
  check_accepted_json(findings, input, "Digest reader");
  auto text = records::write_json_text(*digest);
  // A failed write gives a default ReadError, so the equality expectation fails.
  auto back = text ? records::read_json_text<term::Digest>(*text) : std::unexpected(records::ReadError{});
  findings.expect(back.has_value() && *back == *digest, "a digest written as JSON reads back equal");

  const std::string glance = daemon::render_glance(*digest);
  findings.expect(sys::is_valid_utf8(glance), "the glance is UTF-8");
  // An empty glance is allowed. Otherwise it must end in a line feed.
  findings.expect(glance.empty() || glance.ends_with('\n'), "the glance is made of whole lines");
  findings.expect(line_feeds(glance) == expected_line_feeds(*digest), "the glance has one line per shown item");
  std::string by_turn;
  // Each turn is rendered through a one-element span, and the concatenation must equal the glance
  // of the whole digest, so render_glance keeps no state between turns.
  for (const term::Turn& turn : digest->turns) by_turn += daemon::render_turns(std::span(&turn, 1));
  findings.expect(glance == by_turn, "the glance is the glances of its turns one after the other");
  // Normalization is checked on every input, agent text and context body, since those are the
  // texts the glance normalizes.
  for (const term::Turn& turn : digest->turns) {
    if (turn.input) check_normalized(findings, *turn.input);
    for (const term::DigestEntry& entry : turn.entries) {
      if (const std::string* agent = entry.agent_text()) check_normalized(findings, *agent);
      if (const term::ContextEntry* context = entry.context()) check_normalized(findings, context->body);
    }
  }
  return findings;
}

}  // namespace kiv::fuzz
