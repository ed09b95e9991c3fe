#include "kiv/daemon/session_digest.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <deque>
#include <iterator>
#include <numeric>
#include <queue>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "kiv/live/digest.hpp"
#include "kiv/records/json.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/sessions.hpp"
#include "kiv/sys/fd.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/file_lines.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::daemon {
namespace {

using term::TranscriptItem;

// The first line of a projection that could not be used.
struct FirstDrop {
  std::size_t line = 0;  // 1-based
  term::RecordError error;
};

// One write, so that the lines of projections running at once never interleave.
void write_diagnostic(std::string_view line) { (void)sys::write_all(STDERR_FILENO, line); }

// Whether the line may hold the key "context_kind": spelled as it is, or with a \u
// escape, the only other way to write its letters. Two byte searches, so that record
// lines need no JSON reading of their own here.
bool may_name_context_kind(std::string_view line) {
  // Each backslash starts a two-character escape, or \uXXXX.
  for (std::size_t at = line.find('\\'); at != std::string_view::npos; at = line.find('\\', at + 2)) {
    if (at + 1 < line.size() && line[at + 1] == 'u') return true;
  }
  constexpr std::string_view kKey = "context_kind";
  constexpr std::size_t kBeforeUnderscore = 7;
  for (std::size_t at = line.find('_'); at != std::string_view::npos; at = line.find('_', at + 1)) {
    if (at >= kBeforeUnderscore && line.substr(at - kBeforeUnderscore, kKey.size()) == kKey) return true;
  }
  return false;
}

std::optional<term::ContextRecord> context_of(std::string_view line) {
  if (!may_name_context_kind(line)) return std::nullopt;
  return term::parse_context(line);
}

// The report of the lines of a digest.log text that did not parse, if any did not.
std::optional<std::string> log_report(std::string_view id, std::size_t dropped, const std::optional<FirstDrop>& first) {
  if (!first) return std::nullopt;
  return fmt::format("DIGEST_SKIP:{} dropped={} first_line={} reason={}\n", sys::escape_controls(id), dropped,
                     first->line, first->error.to_string());
}

// Walks the lines of a digest.log text: blank lines are passed over, context lines go
// to on_context(ContextRecord&&), every other line is parsed as a record for
// on_record(line index, DigestRecord&&). The lines that do not parse are counted; the
// result is the report of the first of them, for the caller to write.
template <class OnContext, class OnRecord>
std::optional<std::string> walk_log(std::string_view id, std::span<const std::string_view> lines,
                                    OnContext&& on_context, OnRecord&& on_record) {
  std::size_t dropped = 0;
  std::optional<FirstDrop> first;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    if (sys::is_blank(line)) continue;
    if (auto context = context_of(line)) {
      on_context(std::move(*context));
      continue;
    }
    auto record = term::parse_record(line);
    if (record) {
      on_record(n, std::move(*record));
      continue;
    }
    ++dropped;
    if (!first) first = FirstDrop{n + 1, std::move(record.error())};
  }
  return log_report(id, dropped, first);
}

// Sort keys for the merge: a record's own timestamp, else the last one of a record
// before it, else empty; a context's own timestamp, else empty. All records come
// first, then the contexts. Each key is compared with the one before it as it comes,
// while both are fresh in the cache, to know whether a side is in order already.
class MergeKeys {
 public:
  explicit MergeKeys(std::size_t size) { keys_.reserve(size); }
  void add_record(const std::optional<std::string_view>& ts) {
    if (ts) last_ = *ts;
    if (!keys_.empty() && last_ < keys_.back()) records_sorted_ = false;
    keys_.push_back(last_);
    ++records_;
  }
  void add_context(const std::optional<std::string_view>& ts) {
    const std::string_view key = ts.value_or(std::string_view());
    if (keys_.size() > records_ && key < keys_.back()) contexts_sorted_ = false;
    keys_.push_back(key);
  }

  // The order of merge_contexts: the stable sort of everything by key. Each side is
  // sorted on its own when it is out of order, then the two are merged, records first
  // at equal keys, so that a log already in order takes linear time.
  std::vector<std::size_t> order() const {
    std::vector<std::size_t> order(keys_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (records_ == keys_.size()) return order;
    // string_view compares bytes as unsigned, which is code point order for UTF-8.
    const auto by_key = [this](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; };
    const auto split = order.begin() + static_cast<std::ptrdiff_t>(records_);
    if (!records_sorted_) std::stable_sort(order.begin(), split, by_key);
    if (!contexts_sorted_) std::stable_sort(split, order.end(), by_key);
    // Each context goes after the records whose keys are not above its own, found by
    // galloping from where the one before it went: few contexts among many records
    // cost few comparisons, and many cost no more than a plain merge.
    std::vector<std::size_t> merged;
    merged.reserve(order.size());
    auto from = order.begin();
    for (auto context = split; context != order.end(); ++context) {
      auto low = from;
      auto high = from;
      for (std::ptrdiff_t step = 1; high != split && !by_key(*context, *high); step *= 2) {
        low = high + 1;
        high = split - high > step ? high + step : split;
      }
      const auto to = std::upper_bound(low, high, *context, by_key);
      merged.insert(merged.end(), from, to);
      merged.push_back(*context);
      from = to;
    }
    merged.insert(merged.end(), from, split);
    return merged;
  }

 private:
  std::vector<std::string_view> keys_;
  std::string_view last_;
  std::size_t records_ = 0;
  bool records_sorted_ = true;
  bool contexts_sorted_ = true;
};

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Calls f(line) for each line of folder/digest.log, read once, in blocks, after
// sized(bytes) with the size of the file when it has one; true when the log was
// read to its end, false when it is missing or could not be read (so that it counts
// as absent), an error only when the system ran short.
template <class Sized, class F>
sys::IoResult<bool> walk_log_file(const std::filesystem::path& folder, Sized&& sized, F&& f) {
  auto lines = sys::FileLines::open(folder / "digest.log");
  if (!lines) {
    if (sys::is_resource_exhaustion(lines.error())) return sys::io_fail(std::move(lines.error()));
    return false;
  }
  static_assert(sys::FileLines::kPadding >= records::kJsonPadding);
  if (lines->file_size()) sized(*lines->file_size());
  for (;;) {
    auto line = lines->next();
    if (!line) {
      if (sys::is_resource_exhaustion(line.error())) return sys::io_fail(std::move(line.error()));
      return false;
    }
    if (!*line) return true;
    f(**line);
  }
}

// The log path's digest, built as the lines of digest.log come, keeping of them only
// what the window can still show. The order of the merge (merge_contexts) and the
// window of the projection decide what the digest shows: the lines from the turn of
// the window's first input on. Every record and note has its place in the order of
// the merge: by key (the record's own timestamp, else the last one of a record before
// it; the note's own, else empty), records before notes at equal keys, then in order
// of arrival; but without any note, records stay in their order of arrival. A line
// can still be shown while fewer than `window` inputs come after it in that order, or
// while no more than `window` inputs were seen at all; once it cannot, it never can
// again. So each line is kept, its bytes copied with its key, only while it can; in
// a log whose timestamps rise, that is the last turns only.
class LogWindow {
 public:
  LogWindow(std::string_view id, const term::ProjectionOptions& options) : id_(id), options_(options) {}

  // The size of the whole log, when it is known: what is kept never needs more room.
  void expect_bytes(std::size_t bytes) { log_bytes_ = bytes; }

  void add(std::string_view line, bool padded) {
    ++line_number_;
    if (sys::is_blank(line)) return;
    term::outline_log_line(line, outline_, padded, !first_drop_);
    switch (outline_.kind) {
      case term::LogLineOutline::Kind::Context: {
        saw_context_ = true;
        const std::string_view key = outline_.ts ? std::string_view(*outline_.ts) : std::string_view();
        consider(line, key, contexts_++ | kContextSide, false);
        break;
      }
      case term::LogLineOutline::Kind::Record:
        if (outline_.ts) last_record_ts_.assign(*outline_.ts);
        consider(line, last_record_ts_, records_++, outline_.role == term::DigestRole::Input);
        break;
      case term::LogLineOutline::Kind::Dropped:
        ++dropped_;
        if (!first_drop_) first_drop_ = FirstDrop{line_number_, std::move(*outline_.error)};
        // Lines read as JSON hold UTF-8 only; the log is UTF-8 when the others are.
        if (utf8_ && !sys::is_valid_utf8(line)) utf8_ = false;
        break;
    }
  }

  term::Digest finish() {
    if (const auto report = log_report(id_, dropped_, first_drop_)) {
      // A log that is not UTF-8 as a whole counts as absent, and says nothing.
      if (!utf8_) return {};
      write_diagnostic(*report);
    }
    sweep(true);
    std::vector<std::size_t> starts(kept_.size());
    for (std::size_t k = 0, at = 0; k < kept_.size(); at += bytes_of(kept_[k]), ++k) starts[k] = at;
    std::vector<std::size_t> order(kept_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Kept lines came in order of arrival, which is the order without notes.
    if (saw_context_) {
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return place_of(kept_[a], starts[a]) < place_of(kept_[b], starts[b]);
      });
    }
    std::vector<TranscriptItem> items;
    items.reserve(order.size());
    for (const std::size_t k : order) {
      const std::string_view line(bytes_.data() + starts[k], kept_[k].line_bytes);
      if (kept_[k].arrival & kContextSide) {
        if (auto context = term::parse_context(line)) items.emplace_back(TranscriptItem::ContextLine{std::move(*context)});
      } else if (auto record = term::parse_record(line)) {
        items.emplace_back(TranscriptItem::Record{std::move(*record)});
      }
    }
    return term::project(items, options_);
  }

 private:
  // Arrival numbers count records and notes apart; a note's has this bit set, so
  // that at equal keys records come first.
  static constexpr std::uint64_t kContextSide = std::uint64_t{1} << 63;
  // A line's place in the order of the merge.
  struct Place {
    std::string_view key;
    std::uint64_t arrival;
    auto operator<=>(const Place&) const = default;
  };
  // A kept line: its bytes in bytes_, one after the other in the order of kept_, and
  // its key there too, in the line where it stands in it as it reads, else after it.
  struct Kept {
    std::uint32_t line_bytes;
    std::uint32_t key_at;  // from the line's first byte
    std::uint32_t key_bytes;
    std::uint64_t arrival;
  };
  // An input among the `window` latest in the order of the merge.
  struct Input {
    std::string key;
    std::uint64_t arrival;
    bool operator>(const Input& other) const { return std::tie(key, arrival) > std::tie(other.key, other.arrival); }
  };

  static std::size_t bytes_of(const Kept& line) { return std::max<std::size_t>(line.line_bytes, std::size_t{line.key_at} + line.key_bytes); }
  Place place_of(const Kept& line, std::size_t at) const {
    return Place{std::string_view(bytes_.data() + at + line.key_at, line.key_bytes), line.arrival};
  }

  // Whether the line at `place` can no longer be shown; at the end of the log
  // (`ended`), whether it is not shown.
  bool hidden(const Place& place, bool ended) const {
    const std::uint64_t window = options_.window_turns;
    if (inputs_ <= window) return false;
    if (window == 0) return true;
    // `window` inputs come after it in the order by key,
    const bool by_key = place < Place{latest_by_key_.top().key, latest_by_key_.top().arrival};
    if (saw_context_) return by_key;
    // or, when no note comes, in the order of arrival; until the end, in both.
    const bool by_arrival = place.arrival < latest_by_arrival_.front();
    return ended ? by_arrival : by_key && by_arrival;
  }

  void consider(std::string_view line, std::string_view key, std::uint64_t arrival, bool input) {
    if (input) {
      ++inputs_;
      // Of the inputs only the `window` latest ever matter; without a limit, none.
      if (options_.window_turns != term::ProjectionOptions::kNoWindowLimit && options_.window_turns > 0) {
        latest_by_key_.push(Input{std::string(key), arrival});
        if (latest_by_key_.size() > options_.window_turns) latest_by_key_.pop();
        latest_by_arrival_.push_back(arrival);
        if (latest_by_arrival_.size() > options_.window_turns) latest_by_arrival_.pop_front();
      }
    }
    if (hidden(Place{key, arrival}, false)) return;
    // The key mostly stands at the end of its own line, as the last value of the object.
    constexpr std::size_t kAfterLastValue = 2;  // "}
    std::size_t key_at = line.size();
    if (line.size() >= key.size() + kAfterLastValue) {
      const std::size_t tail = line.size() - key.size() - kAfterLastValue;
      if (line.substr(tail, key.size()) == key) key_at = tail;
    }
    const std::size_t adding = line.size() + (key_at == line.size() ? key.size() : 0);
    make_room(adding);
    bytes_.append(line);
    if (key_at == line.size()) bytes_.append(key);
    kept_.push_back(Kept{static_cast<std::uint32_t>(line.size()), static_cast<std::uint32_t>(key_at),
                         static_cast<std::uint32_t>(key.size()), arrival});
    // Lines the window has passed are dropped now and then, so that what is kept
    // stays within twice what can still be shown.
    if (kept_.size() >= 2 * kept_after_sweep_ + kSweepAtLeast || bytes_.size() >= 2 * bytes_after_sweep_ + kSweepBytes) sweep();
  }

  // Room grows by half, and never past the size of the whole log: even a log whose
  // every line is kept takes no more than itself.
  void make_room(std::size_t adding) {
    const std::size_t needed = bytes_.size() + adding;
    if (needed <= bytes_.capacity()) return;
    std::size_t room = std::max({needed, bytes_.capacity() + bytes_.capacity() / 2, kSweepBytes});
    if (log_bytes_ && *log_bytes_ >= needed) room = std::min(room, *log_bytes_);
    bytes_.reserve(room);
  }

  void sweep(bool ended = false) {
    std::size_t to = 0;
    std::size_t bytes_to = 0;
    for (std::size_t from = 0, at = 0; from < kept_.size(); ++from) {
      const Kept line = kept_[from];
      const std::size_t size = bytes_of(line);
      const std::size_t line_at = at;
      at += size;
      if (hidden(place_of(line, line_at), ended)) continue;
      if (line_at != bytes_to) std::memmove(bytes_.data() + bytes_to, bytes_.data() + line_at, size);
      bytes_to += size;
      kept_[to++] = line;
    }
    kept_.resize(to);
    bytes_.resize(bytes_to);
    kept_after_sweep_ = to;
    bytes_after_sweep_ = bytes_to;
  }

  static constexpr std::size_t kSweepAtLeast = 64;
  static constexpr std::size_t kSweepBytes = std::size_t{64} << 10;

  std::string_view id_;
  term::ProjectionOptions options_;
  std::optional<std::size_t> log_bytes_;
  term::LogLineOutline outline_;
  std::size_t line_number_ = 0;
  std::size_t dropped_ = 0;
  std::optional<FirstDrop> first_drop_;
  bool utf8_ = true;
  bool saw_context_ = false;
  std::string last_record_ts_;
  std::uint64_t records_ = 0;
  std::uint64_t contexts_ = 0;
  std::uint64_t inputs_ = 0;
  std::priority_queue<Input, std::vector<Input>, std::greater<Input>> latest_by_key_;
  std::deque<std::uint64_t> latest_by_arrival_;
  std::string bytes_;
  std::vector<Kept> kept_;
  std::size_t kept_after_sweep_ = 0;
  std::size_t bytes_after_sweep_ = 0;
};

}  // namespace

term::ProjectionOptions projection_options(const std::optional<runtime::manifest::Digest>& digest,
                                           const DigestOverride& over) {
  term::ProjectionOptions options;
  if (digest) {
    if (digest->window_turns) options.window_turns = *digest->window_turns;
    if (digest->arg_truncation) options.arg_truncation = *digest->arg_truncation;
    if (digest->sprint_collapse) options.sprint_collapse = *digest->sprint_collapse;
  }
  if (over.window_turns) options.window_turns = *over.window_turns;
  if (over.arg_truncation) options.arg_truncation = *over.arg_truncation;
  if (over.sprint_collapse) options.sprint_collapse = *over.sprint_collapse;
  return options;
}

std::vector<TranscriptItem> load_log_contexts(std::string_view log_text) {
  std::vector<TranscriptItem> contexts;
  for (std::string_view line : sys::split_lines(log_text)) {
    if (auto context = context_of(line)) contexts.emplace_back(TranscriptItem::ContextLine{std::move(*context)});
  }
  return contexts;
}

std::vector<TranscriptItem> load_log_records(std::string_view id, std::string_view log_text) {
  std::vector<TranscriptItem> records;
  const auto report = walk_log(
      id, sys::split_lines(log_text), [](term::ContextRecord&&) {},
      [&](std::size_t, term::DigestRecord&& record) { records.emplace_back(TranscriptItem::Record{std::move(record)}); });
  if (report) write_diagnostic(*report);
  return records;
}

term::Digest project_log(std::string_view id, std::string_view log_bytes, const term::ProjectionOptions& options) {
  LogWindow window(id, options);
  window.expect_bytes(log_bytes.size());
  // A line that ends this far before the end of the log is followed by enough of it
  // for the JSON reader's padding.
  const char* const padded_end = log_bytes.data() + log_bytes.size() - std::min(log_bytes.size(), records::kJsonPadding);
  sys::for_each_line(log_bytes, [&](std::string_view line) { window.add(line, line.data() + line.size() <= padded_end); });
  return window.finish();
}

sys::IoResult<term::Digest> project_log_file(std::string_view id, const std::filesystem::path& folder,
                                             const term::ProjectionOptions& options) {
  LogWindow window(id, options);
  auto walked = walk_log_file(
      folder, [&](std::size_t bytes) { window.expect_bytes(bytes); }, [&](std::string_view line) { window.add(line, true); });
  if (!walked) return sys::io_fail(std::move(walked.error()));
  // A log that cannot be read to its end counts as absent.
  if (!*walked) return term::project({}, options);
  return window.finish();
}

sys::IoResult<std::vector<TranscriptItem>> read_log_contexts(const std::filesystem::path& folder) {
  std::vector<TranscriptItem> contexts;
  bool utf8 = true;
  auto walked = walk_log_file(folder, [](std::size_t) {}, [&](std::string_view line) {
    if (auto context = context_of(line)) {
      contexts.emplace_back(TranscriptItem::ContextLine{std::move(*context)});
    } else if (utf8 && !sys::is_valid_utf8(line)) {
      utf8 = false;  // a line read as JSON is UTF-8; any other is looked at
    }
  });
  if (!walked) return sys::io_fail(std::move(walked.error()));
  if (!*walked || !utf8) contexts.clear();
  return contexts;
}

sys::IoResult<std::vector<ChainLink>> session_chain(const std::filesystem::path& folder,
                                                    const std::optional<std::string>& hint) {
  auto entries = store::recent_sessions_checked(folder, CHAIN_SESSIONS);
  if (!entries) return sys::io_fail(std::move(entries.error()));
  std::vector<ChainLink> chain;
  for (store::SessionEntry& entry : *entries) {
    chain.push_back(ChainLink{std::move(entry.session_id), std::move(entry.ts), std::string(store::as_str(entry.trigger))});
  }
  if (chain.empty() && hint) chain.push_back(ChainLink{*hint, std::nullopt, "boot"});
  return chain;
}

sys::IoResult<std::vector<TranscriptItem>> load_live_records(
    std::string_view id, const std::filesystem::path& folder, const runtime::manifest::Digest& digest,
    const std::optional<runtime::manifest::History>& history, const std::optional<std::string>& hint,
    const std::optional<std::filesystem::path>& source_folder) {
  auto links = session_chain(folder, hint);
  if (!links) return sys::io_fail(std::move(links.error()));
  const std::vector<ChainLink>& chain = *links;
  std::vector<TranscriptItem> items;
  std::size_t dropped = 0;
  std::optional<FirstDrop> first;
  std::string first_session;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const ChainLink& link = chain[i];
    // The boundary stays even when the link's transcript cannot be fetched.
    if (i > 0) items.emplace_back(TranscriptItem::SessionBoundary{link.kind, link.ts});
    const runtime::Vars vars{{"id", std::string(id)}, {"session_id", link.session_id}};
    auto lines = live::fetch_transcript(digest, history, vars, EXTRACTOR_TIMEOUT, source_folder);
    if (!lines) {
      const sys::IoError* io = live::system_error(lines.error());
      if (io && sys::is_resource_exhaustion(*io)) return sys::io_fail(*io);
      continue;
    }
    // Every printed line is meant as a record: a blank one is dropped, not skipped.
    for (std::size_t n = 0; n < lines->size(); ++n) {
      auto record = term::parse_record((*lines)[n]);
      if (record) {
        items.emplace_back(TranscriptItem::Record{std::move(*record)});
        continue;
      }
      ++dropped;
      if (!first) {
        first = FirstDrop{n + 1, std::move(record.error())};
        first_session = link.session_id;
      }
    }
  }
  if (first) {
    write_diagnostic(fmt::format("DIGEST_SKIP:{} dropped={} first_session={} first_line={} reason={}\n",
                                 sys::escape_controls(id), dropped, sys::escape_controls(first_session), first->line,
                                 first->error.to_string()));
  }
  return items;
}

const std::optional<std::string>& item_ts(const TranscriptItem& item) { return item.ts(); }

std::vector<TranscriptItem> merge_contexts(std::vector<TranscriptItem> records, std::vector<TranscriptItem> contexts) {
  if (contexts.empty()) return records;
  MergeKeys keys(records.size() + contexts.size());
  for (const TranscriptItem& record : records) keys.add_record(view_of(item_ts(record)));
  for (const TranscriptItem& context : contexts) keys.add_context(view_of(item_ts(context)));
  const std::vector<std::size_t> order = keys.order();
  std::vector<TranscriptItem> merged;
  merged.reserve(order.size());
  for (const std::size_t position : order) {
    merged.push_back(position < records.size() ? std::move(records[position])
                                               : std::move(contexts[position - records.size()]));
  }
  return merged;
}

sys::IoResult<std::optional<runtime::InstalledAdapter>> load_session_adapter(const std::filesystem::path& root,
                                                                            std::string_view reference) {
  auto adapter = runtime::load_adapter(root, reference);
  if (adapter) return std::move(*adapter);
  const sys::IoError* io = adapter.error().io_error();
  if (io && sys::is_resource_exhaustion(*io)) return sys::io_fail(*io);
  // A session whose adapter cannot be loaded is served without one.
  return std::nullopt;
}

sys::IoResult<term::Digest> project_session(const std::string& id, const DigestOverride& over) {
  // A refused name or an unknown home ends here, before the id reaches any path or command.
  auto folder = store::session_dir(id);
  if (!folder) return sys::io_fail(std::move(folder.error()));

  auto checked_info = store::read_info_checked(*folder);
  if (!checked_info) return sys::io_fail(std::move(checked_info.error()));
  const std::optional<store::InfoJson>& info = *checked_info;
  std::optional<std::string> hint;
  if (info && !info->session_id.empty()) hint = info->session_id;

  std::optional<runtime::manifest::Digest> digest_section;
  std::optional<runtime::manifest::History> history_section;
  std::optional<std::filesystem::path> source_folder;
  if (info && info->adapter) {
    auto root = store::adapters_dir();
    if (!root) return sys::io_fail(std::move(root.error()));
    auto adapter = load_session_adapter(*root, *info->adapter);
    if (!adapter) return sys::io_fail(std::move(adapter.error()));
    if (*adapter) {
      source_folder = std::filesystem::path((*adapter)->record.source_dir);
      digest_section = std::move((*adapter)->manifest.digest);
      history_section = std::move((*adapter)->manifest.history);
    }
  }

  const term::ProjectionOptions options = projection_options(digest_section, over);
  if (!digest_section) return project_log_file(id, *folder, options);
  auto contexts = read_log_contexts(*folder);
  if (!contexts) return sys::io_fail(std::move(contexts.error()));
  auto records = load_live_records(id, *folder, *digest_section, history_section, hint, source_folder);
  if (!records) return sys::io_fail(std::move(records.error()));
  const std::vector<TranscriptItem> items = merge_contexts(std::move(*records), std::move(*contexts));
  return term::project(items, options);
}

}  // namespace kiv::daemon
