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

std::expected<DigestRecord, RecordError> parse_record(std::string_view line) {
  auto record = records::read_json_text<DigestRecord>(line);
  if (!record) return std::unexpected(RecordError::invalid(record.error().to_string()));
  if (record->role == DigestRole::Tool && !record->tool) return std::unexpected(RecordError::tool_without_object());
  return std::move(*record);
}

std::optional<ContextRecord> parse_context(std::string_view line) {
  // The key alone marks a note, whatever its value; the typed read then decides.
  const auto value = records::read_json_text<records::Json>(line);
  if (!value || !value->is_object() || !value->contains("context_kind")) return std::nullopt;
  auto context = records::read_json_text<ContextRecord>(line);
  if (!context) return std::nullopt;
  return std::move(*context);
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

bool is_empty_turn(const Turn& turn) { return !turn.input && turn.entries.empty(); }

// Collects finished turns and the turn being filled.
class TurnBuilder {
 public:
  explicit TurnBuilder(const ProjectionOptions& options) : options_(options) {}

  void boundary(const TranscriptItem::SessionBoundary& b) {
    finish_current();
    // A boundary never shares a turn with anything.
    Turn turn;
    turn.entries.push_back(DigestEntry::boundary(b.kind, b.ts));
    finished_.push_back(std::move(turn));
  }

  void context(const ContextRecord& c) {
    current_.entries.push_back(DigestEntry::context(c.context_kind, c.body, c.ts));
  }

  void record(const DigestRecord& r) {
    switch (r.role) {
      case DigestRole::Input:
        finish_current();
        current_.input = r.text;
        break;
      case DigestRole::Agent:
        if (!r.text.empty()) current_.entries.push_back(DigestEntry::agent(r.text));
        break;
      case DigestRole::Tool: {
        if (!r.tool) break;
        ToolUse use{r.tool->name, truncate_arg(r.tool->arg, options_.arg_truncation)};
        std::vector<ToolUse>* sprint = current_.entries.empty() ? nullptr : current_.entries.back().sprint();
        if (options_.sprint_collapse && sprint != nullptr) {
          sprint->push_back(std::move(use));
        } else {
          current_.entries.push_back(DigestEntry::tool_sprint({std::move(use)}));
        }
        break;
      }
    }
  }

  std::vector<Turn> take() {
    finish_current();
    return std::move(finished_);
  }

 private:
  void finish_current() {
    if (is_empty_turn(current_)) return;
    finished_.push_back(std::move(current_));
    current_ = Turn{};
  }

  const ProjectionOptions& options_;
  std::vector<Turn> finished_;
  Turn current_;
};

}  // namespace

Digest project(std::span<const TranscriptItem> items, const ProjectionOptions& options) {
  TurnBuilder builder(options);
  for (const TranscriptItem& item : items) {
    if (const auto* record = std::get_if<TranscriptItem::Record>(&item.value)) {
      builder.record(record->record);
    } else if (const auto* context = std::get_if<TranscriptItem::ContextLine>(&item.value)) {
      builder.context(context->context);
    } else {
      builder.boundary(std::get<TranscriptItem::SessionBoundary>(item.value));
    }
  }
  return Digest{apply_window(builder.take(), options.window_turns)};
}

std::vector<Turn> apply_window(std::vector<Turn> turns, std::uint64_t window) {
  std::size_t keep_from = 0;
  if (window != ProjectionOptions::kNoWindowLimit) {
    // Counted from the end, the (window + 1)-th turn with an input goes, and every turn before it.
    std::uint64_t inputs = 0;
    for (std::size_t i = turns.size(); i > 0; --i) {
      if (turns[i - 1].input && ++inputs > window) {
        keep_from = i;
        break;
      }
    }
  }
  while (keep_from < turns.size() && leading_boundary_turn(turns[keep_from])) ++keep_from;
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
