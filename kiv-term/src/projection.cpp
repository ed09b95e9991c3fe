#include "kiv/term/projection.hpp"

#include <algorithm>
#include <cstddef>

#include "kiv/records/json.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::term {

std::string RecordError::to_string() const {
  switch (kind) {
    case Kind::Invalid: return "not a valid contract record: " + reader_message;
    case Kind::ToolWithoutObject: return "role \"tool\" without a `tool` object";
  }
  return {};
}

std::string RecordError::debug() const {
  if (kind == Kind::ToolWithoutObject) return "ToolWithoutObject";
  return "Invalid(" + sys::debug_quote(reader_message) + ")";
}

namespace {

// The error text goes into a one-line report, which must show nothing of the line.
constexpr records::FoundStrings kRecordFoundStrings = records::FoundStrings::Withheld;

// Why parse_record refuses a reading of the line as a DigestRecord, if it does.
std::optional<RecordError> refusal(const records::ReadResult<DigestRecord>& record) {
  if (!record) return RecordError::invalid(record.error().to_string());
  if (record->role == DigestRole::Tool && !record->tool) return RecordError::tool_without_object();
  return std::nullopt;
}

// The key alone marks a note, whatever its value; the typed read then decides.
bool names_context_kind(const records::JsonTapeView& value) { return value.has_key("context_kind"); }

// Sets `ts` to the text of the field "ts" of R in a value that reads as R, keeping
// the string's storage.
template <class R>
void copy_ts(const records::JsonTapeView& value, std::optional<std::string>& ts) {
  const auto found = records::field_view<R>(value, "ts");
  if (!found || found->kind() != records::ValueKind::String) {
    ts.reset();
  } else if (ts) {
    ts->assign(found->string());
  } else {
    ts.emplace(found->string());
  }
}

}  // namespace

std::expected<DigestRecord, RecordError> parse_record(std::string_view line) {
  auto record = records::read_json_text<DigestRecord>(line, kRecordFoundStrings);
  if (auto why = refusal(record)) return std::unexpected(std::move(*why));
  return std::move(*record);
}

std::optional<ContextRecord> parse_context(std::string_view line) {
  return records::read_json_text_if<ContextRecord>(line, names_context_kind);
}

void outline_log_line(std::string_view line, LogLineOutline& outline, bool padded, bool with_reason) {
  constexpr auto kSkipped = records::StringCopies::Skipped;
  records::ParsedJsonText parsed(line, padded);
  const records::JsonTapeView root = parsed.root(kRecordFoundStrings, kSkipped);
  outline.error.reset();
  if (parsed.read_if<ContextRecord>(names_context_kind, kSkipped)) {
    outline.kind = LogLineOutline::Kind::Context;
    copy_ts<ContextRecord>(root, outline.ts);
    return;
  }
  // A reason takes a second parse, for the position of the error.
  const auto record = with_reason ? parsed.read<DigestRecord>(kRecordFoundStrings, kSkipped)
                      : parsed.is_valid() ? records::read_value<DigestRecord>(root)
                                          : records::ReadResult<DigestRecord>(std::unexpect);
  if (auto why = refusal(record)) {
    outline.kind = LogLineOutline::Kind::Dropped;
    outline.ts.reset();
    if (with_reason) outline.error = std::move(*why);
    return;
  }
  outline.kind = LogLineOutline::Kind::Record;
  outline.role = record->role;
  copy_ts<DigestRecord>(root, outline.ts);
}

LogLineOutline outline_log_line(std::string_view line, bool padded) {
  LogLineOutline outline;
  outline_log_line(line, outline, padded, true);
  return outline;
}

const std::optional<std::string>& TranscriptItem::ts() const {
  struct {
    const std::optional<std::string>& operator()(const Record& r) const { return r.record.ts; }
    const std::optional<std::string>& operator()(const ContextLine& c) const { return c.context.ts; }
    const std::optional<std::string>& operator()(const SessionBoundary& b) const { return b.ts; }
  } visitor;
  return std::visit(visitor, value);
}

namespace {

// The grouping rules, in one place for both passes of `project`. The sink hears of
// each turn as it opens and of each entry as it is appended; a turn is open once it
// is not empty (it has an input or an entry).
template <class Sink>
void group_turns(std::span<const TranscriptItem> items, bool sprint_collapse, Sink& sink) {
  bool open = false;
  bool last_is_sprint = false;
  const auto close = [&] {
    if (open) sink.close_turn();
    open = false;
    last_is_sprint = false;
  };
  const auto ensure_open = [&](std::size_t index) {
    if (!open) sink.open_turn(index, nullptr);
    open = true;
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& value = items[i].value;
    if (const auto* item = std::get_if<TranscriptItem::Record>(&value)) {
      const DigestRecord& r = item->record;
      switch (r.role) {
        case DigestRole::Input:
          close();
          sink.open_turn(i, &r.text);
          open = true;
          break;
        case DigestRole::Agent:
          if (r.text.empty()) break;  // leaves no trace, and ends no sprint
          ensure_open(i);
          sink.agent(r.text);
          last_is_sprint = false;
          break;
        case DigestRole::Tool:
          if (!r.tool) break;
          ensure_open(i);
          sink.tool(*r.tool, sprint_collapse && last_is_sprint);
          last_is_sprint = true;
          break;
      }
    } else if (const auto* line = std::get_if<TranscriptItem::ContextLine>(&value)) {
      ensure_open(i);
      sink.context(line->context);
      last_is_sprint = false;
    } else {
      // A boundary never shares a turn with anything.
      close();
      sink.boundary_turn(i, std::get<TranscriptItem::SessionBoundary>(value));
    }
  }
  close();
}

// Where each turn starts, and what the window asks of it.
struct TurnShape {
  std::size_t first_item = 0;
  bool has_input = false;
  bool boundary_only = false;
};

struct ShapeSink {
  std::vector<TurnShape> shapes;
  void open_turn(std::size_t index, const std::string* input) { shapes.push_back({index, input != nullptr, false}); }
  void close_turn() {}
  void boundary_turn(std::size_t index, const TranscriptItem::SessionBoundary&) { shapes.push_back({index, false, true}); }
  void agent(const std::string&) {}
  void tool(const ToolRef&, bool) {}
  void context(const ContextRecord&) {}
};

class DigestSink {
 public:
  explicit DigestSink(std::uint64_t arg_truncation) : arg_truncation_(arg_truncation) {}

  void open_turn(std::size_t, const std::string* input) {
    current_ = Turn{};
    if (input != nullptr) current_.input = *input;
  }
  void close_turn() { turns_.push_back(std::move(current_)); }
  void boundary_turn(std::size_t, const TranscriptItem::SessionBoundary& b) {
    Turn turn;
    turn.entries.push_back(DigestEntry::boundary(b.kind, b.ts));
    turns_.push_back(std::move(turn));
  }
  void agent(const std::string& text) { current_.entries.push_back(DigestEntry::agent(text)); }
  void tool(const ToolRef& ref, bool join_sprint) {
    ToolUse use{ref.name, truncate_arg(ref.arg, arg_truncation_)};
    if (join_sprint) {
      current_.entries.back().sprint()->push_back(std::move(use));
    } else {
      current_.entries.push_back(DigestEntry::tool_sprint({std::move(use)}));
    }
  }
  void context(const ContextRecord& c) { current_.entries.push_back(DigestEntry::context(c.context_kind, c.body, c.ts)); }

  std::vector<Turn> take() { return std::move(turns_); }

 private:
  std::uint64_t arg_truncation_;
  std::vector<Turn> turns_;
  Turn current_;
};

// Index of the first turn the window keeps: the turns from there on are kept.
template <class HasInput, class LeadingBoundary>
std::size_t window_start(std::size_t count, std::uint64_t window, HasInput has_input, LeadingBoundary leading_boundary) {
  std::size_t keep_from = 0;
  if (window != ProjectionOptions::kNoWindowLimit) {
    // Counted from the end, the (window + 1)-th turn with an input goes, and every turn before it.
    std::uint64_t inputs = 0;
    for (std::size_t i = count; i > 0; --i) {
      if (has_input(i - 1) && ++inputs > window) {
        keep_from = i;
        break;
      }
    }
  }
  while (keep_from < count && leading_boundary(keep_from)) ++keep_from;
  return keep_from;
}

}  // namespace

Digest project(std::span<const TranscriptItem> items, const ProjectionOptions& options) {
  // The window keeps a run of trailing turns, so only those are built: a long
  // transcript is not copied whole to keep its last few turns.
  ShapeSink shape;
  group_turns(items, options.sprint_collapse, shape);
  const auto& shapes = shape.shapes;
  const std::size_t keep_from = window_start(
      shapes.size(), options.window_turns, [&](std::size_t i) { return shapes[i].has_input; },
      [&](std::size_t i) { return !shapes[i].has_input && shapes[i].boundary_only; });
  if (keep_from == shapes.size()) return Digest{};
  // A kept turn starts with an empty current turn, so grouping from its first item
  // gives the same turns as grouping from the start.
  DigestSink digest(options.arg_truncation);
  group_turns(items.subspan(shapes[keep_from].first_item), options.sprint_collapse, digest);
  return Digest{digest.take()};
}

std::vector<Turn> apply_window(std::vector<Turn> turns, std::uint64_t window) {
  const std::size_t keep_from = window_start(
      turns.size(), window, [&](std::size_t i) { return turns[i].input.has_value(); },
      [&](std::size_t i) { return leading_boundary_turn(turns[i]); });
  turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(keep_from));
  return turns;
}

std::string truncate_arg(std::string_view arg, std::uint64_t limit) {
  // The cut falls before the (limit + 1)-th code point; counting lead bytes never splits one.
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if ((static_cast<unsigned char>(arg[i]) & 0xC0) == 0x80) continue;
    if (seen == limit) return std::string(arg.substr(0, i)) + "\u2026";
    ++seen;
  }
  return std::string(arg);
}

bool is_boundary_only(const Turn& turn) {
  return !turn.entries.empty() &&
         std::all_of(turn.entries.begin(), turn.entries.end(), [](const DigestEntry& e) { return e.boundary() != nullptr; });
}

bool leading_boundary_turn(const Turn& turn) { return !turn.input && is_boundary_only(turn); }

}  // namespace kiv::term
