// Transcript records read from JSON lines, and the projection that turns records,
// context notes and session boundaries into a digest of turns.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/records/json.hpp"
#include "kiv/records/schema.hpp"
#include "kiv/term/digest.hpp"

namespace kiv::term {

enum class DigestRole : std::uint8_t { Input, Agent, Tool };

// The tool object of a transcript record.
struct ToolRef {
  std::string name;
  std::string arg;  // full length; the projection shortens it
  bool operator==(const ToolRef&) const = default;
};

// One transcript line.
struct DigestRecord {
  DigestRole role = DigestRole::Input;
  std::string text;
  std::optional<ToolRef> tool;
  std::optional<std::string> ts;  // ordering is the caller's business; the projection never reads it
  bool operator==(const DigestRecord&) const = default;
};

// One context note of a session's digest log.
struct ContextRecord {
  std::string context_kind;
  std::string body;
  std::optional<std::string> ts;
  bool operator==(const ContextRecord&) const = default;
};

// Why a line is not a usable transcript record.
struct RecordError {
  enum class Kind : std::uint8_t { Invalid, ToolWithoutObject };
  Kind kind = Kind::Invalid;
  std::string reader_message;  // Invalid: the JSON reader's text, with its line and column

  static RecordError invalid(std::string reader_message) { return RecordError{Kind::Invalid, std::move(reader_message)}; }
  static RecordError tool_without_object() { return RecordError{Kind::ToolWithoutObject, {}}; }

  // "not a valid contract record: {}" / role "tool" without a `tool` object
  std::string to_string() const;
  std::string debug() const;
  bool operator==(const RecordError&) const = default;
};

// One transcript line as a record. The line is not trimmed: JSON whitespace may
// surround the object, nothing else. The error text names the fault and where it is,
// but holds nothing of the line's own text (a found string is named by its kind alone,
// an unknown variant without its spelling).
std::expected<DigestRecord, RecordError> parse_record(std::string_view line);

// One line as a context note: an object holding the key "context_kind" that reads
// as a ContextRecord; none otherwise.
std::optional<ContextRecord> parse_context(std::string_view line);

// What ordering the lines of a session's digest log needs of one of them, read with
// one parse that copies no strings but the timestamp: a context note (what
// parse_context takes), else a record (what parse_record reads) with its role, else
// the error parse_record gives; and the note's or the record's timestamp. `padded`:
// at least records::kJsonPadding bytes that may be read follow the line, so that it
// need not be copied.
struct LogLineOutline {
  enum class Kind : std::uint8_t { Context, Record, Dropped };
  Kind kind = Kind::Dropped;
  DigestRole role = DigestRole::Input;  // Record
  std::optional<std::string> ts;
  std::optional<RecordError> error;  // Dropped, when its reason was asked for
};
LogLineOutline outline_log_line(std::string_view line, bool padded = false);

// The same into `outline`, whose timestamp keeps its storage from line to line; the
// error of a dropped line is worked out only when `with_reason`.
void outline_log_line(std::string_view line, LogLineOutline& outline, bool padded, bool with_reason);

struct ProjectionOptions {
  static constexpr std::uint64_t kNoWindowLimit = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t window_turns = 3;     // turns with an input to keep; kNoWindowLimit keeps all
  std::uint64_t arg_truncation = 25;  // characters of a tool argument shown
  bool sprint_collapse = true;        // consecutive tool uses of a turn share one sprint
  bool operator==(const ProjectionOptions&) const = default;
};

// One element of the projection's input.
struct TranscriptItem {
  struct Record {
    DigestRecord record;
    bool operator==(const Record&) const = default;
  };
  struct ContextLine {
    ContextRecord context;
    bool operator==(const ContextLine&) const = default;
  };
  // The start of a further session of the same conversation; `kind` tells how it started.
  struct SessionBoundary {
    std::string kind;
    std::optional<std::string> ts;
    bool operator==(const SessionBoundary&) const = default;
  };

  std::variant<Record, ContextLine, SessionBoundary> value;

  TranscriptItem(Record record) : value(std::move(record)) {}
  TranscriptItem(ContextLine context) : value(std::move(context)) {}
  TranscriptItem(SessionBoundary boundary) : value(std::move(boundary)) {}

  // The record's, the note's or the boundary's own timestamp.
  const std::optional<std::string>& ts() const;
  bool operator==(const TranscriptItem&) const = default;
};

// Groups the items, in the order given, into turns and keeps the window of the last
// turns. Never fails: records it cannot use are ignored.
Digest project(std::span<const TranscriptItem> items, const ProjectionOptions& options);

// Keeps the last `window` turns with an input and the turns without input after the
// cut, then drops leading boundary-only turns (also when there is no limit).
std::vector<Turn> apply_window(std::vector<Turn> turns, std::uint64_t window);

// The argument cut to its first `limit` code points followed by U+2026 when it is
// longer; otherwise unchanged.
std::string truncate_arg(std::string_view arg, std::uint64_t limit);

// At least one entry, and every entry a Boundary.
bool is_boundary_only(const Turn& turn);

// A turn without input that is boundary-only: the window drops it at the front.
bool leading_boundary_turn(const Turn& turn);

}  // namespace kiv::term

namespace kiv::records {

template <>
struct EnumSchema<term::DigestRole> {
  static constexpr std::array<std::string_view, 3> spellings{"input", "agent", "tool"};
  static constexpr std::array<std::string_view, 3> debug_names{"Input", "Agent", "Tool"};
  static constexpr std::string_view expecting = "variant identifier";
};

template <>
struct RecordSchema<term::ToolRef> {
  static constexpr std::string_view name = "ToolRef";
  static constexpr auto fields =
      std::make_tuple(required("name", &term::ToolRef::name), defaulted("arg", &term::ToolRef::arg));
};

template <>
struct RecordSchema<term::DigestRecord> {
  static constexpr std::string_view name = "DigestRecord";
  static constexpr auto fields =
      std::make_tuple(required("role", &term::DigestRecord::role), defaulted("text", &term::DigestRecord::text),
                      optional("tool", &term::DigestRecord::tool), optional("ts", &term::DigestRecord::ts));
};

template <>
struct RecordSchema<term::ContextRecord> {
  static constexpr std::string_view name = "ContextRecord";
  static constexpr auto fields = std::make_tuple(required("context_kind", &term::ContextRecord::context_kind),
                                                 defaulted("body", &term::ContextRecord::body),
                                                 optional("ts", &term::ContextRecord::ts));
};

// Unlike the other records, these three are compiled wherever they are read: the log
// path and parse_record read them in their own loops and inline them there. One shared
// compiled copy made the log path a tenth slower.

}  // namespace kiv::records
