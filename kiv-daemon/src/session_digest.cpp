#include "kiv/daemon/session_digest.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kiv/live/digest.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/sessions.hpp"
#include "kiv/sys/fd.hpp"
#include "kiv/sys/file.hpp"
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

// parse_context without the JSON reading for lines that cannot hold the key: outside
// \u escapes, "context_kind" can only be spelled as it is.
std::optional<term::ContextRecord> context_of(std::string_view line) {
  if (line.find("context_kind") == std::string_view::npos && line.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  return term::parse_context(line);
}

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

std::string read_digest_log(const std::filesystem::path& folder) {
  auto text = sys::read_file_utf8(folder / "digest.log");
  return text ? std::move(*text) : std::string();
}

std::vector<TranscriptItem> load_log_contexts(std::string_view log_text) {
  std::vector<TranscriptItem> contexts;
  for (std::string_view line : sys::split_lines(log_text)) {
    if (auto context = context_of(line)) contexts.emplace_back(TranscriptItem::ContextLine{std::move(*context)});
  }
  return contexts;
}

std::vector<TranscriptItem> load_log_records(std::string_view id, std::string_view log_text) {
  const std::vector<std::string_view> lines = sys::split_lines(log_text);
  std::vector<TranscriptItem> records;
  records.reserve(lines.size());
  std::size_t dropped = 0;
  std::optional<FirstDrop> first;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    if (sys::is_blank(line) || context_of(line)) continue;
    auto record = term::parse_record(line);
    if (record) {
      records.emplace_back(TranscriptItem::Record{std::move(*record)});
      continue;
    }
    ++dropped;
    if (!first) first = FirstDrop{n + 1, std::move(record.error())};
  }
  if (first) {
    write_diagnostic(fmt::format("DIGEST_SKIP:{} dropped={} first_line={} reason={}\n", id, dropped, first->line,
                                 first->error.to_string()));
  }
  return records;
}

std::vector<ChainLink> session_chain(const std::filesystem::path& folder, const std::optional<std::string>& hint) {
  std::vector<ChainLink> chain;
  for (store::SessionEntry& entry : store::recent_sessions(folder, CHAIN_SESSIONS)) {
    chain.push_back(ChainLink{std::move(entry.session_id), std::move(entry.ts), std::string(store::as_str(entry.trigger))});
  }
  if (chain.empty() && hint) chain.push_back(ChainLink{*hint, std::nullopt, "boot"});
  return chain;
}

std::vector<TranscriptItem> load_live_records(std::string_view id, const std::filesystem::path& folder,
                                              const runtime::manifest::Digest& digest,
                                              const std::optional<runtime::manifest::History>& history,
                                              const std::optional<std::string>& hint,
                                              const std::optional<std::filesystem::path>& source_folder) {
  const std::vector<ChainLink> chain = session_chain(folder, hint);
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
    if (!lines) continue;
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
    write_diagnostic(fmt::format("DIGEST_SKIP:{} dropped={} first_session={} first_line={} reason={}\n", id, dropped,
                                 first_session, first->line, first->error.to_string()));
  }
  return items;
}

const std::optional<std::string>& item_ts(const TranscriptItem& item) { return item.ts(); }

std::vector<TranscriptItem> merge_contexts(std::vector<TranscriptItem> records, std::vector<TranscriptItem> contexts) {
  if (contexts.empty()) return records;

  struct Keyed {
    std::string_view key;  // points into the items, which stay put until the end
    std::size_t position;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(records.size() + contexts.size());
  std::string_view last;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (const auto& ts = item_ts(records[i])) last = *ts;
    keyed.push_back(Keyed{last, i});
  }
  for (std::size_t j = 0; j < contexts.size(); ++j) {
    const auto& ts = item_ts(contexts[j]);
    keyed.push_back(Keyed{ts ? std::string_view(*ts) : std::string_view(), records.size() + j});
  }
  // Positions are unique, so ordering by (key, position) is the stable sort by key;
  // string_view compares bytes as unsigned, which is code point order for UTF-8.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (const int order = a.key.compare(b.key); order != 0) return order < 0;
    return a.position < b.position;
  });

  std::vector<TranscriptItem> merged;
  merged.reserve(keyed.size());
  for (const Keyed& k : keyed) {
    merged.push_back(k.position < records.size() ? std::move(records[k.position])
                                                  : std::move(contexts[k.position - records.size()]));
  }
  return merged;
}

sys::IoResult<term::Digest> project_session(const std::string& id, const DigestOverride& over) {
  // A refused name or an unknown home ends here, before the id reaches any path or command.
  auto folder = store::session_dir(id);
  if (!folder) return sys::io_fail(std::move(folder.error()));

  const std::optional<store::InfoJson> info = store::read_info(*folder);
  std::optional<std::string> hint;
  if (info && !info->session_id.empty()) hint = info->session_id;

  std::optional<runtime::manifest::Digest> digest_section;
  std::optional<runtime::manifest::History> history_section;
  std::optional<std::filesystem::path> source_folder;
  if (info && info->adapter) {
    auto root = store::adapters_dir();
    if (!root) return sys::io_fail(std::move(root.error()));
    // A session whose adapter cannot be loaded is served without one.
    if (auto adapter = runtime::load_adapter(*root, *info->adapter)) {
      source_folder = std::filesystem::path(adapter->record.source_dir);
      digest_section = std::move(adapter->manifest.digest);
      history_section = std::move(adapter->manifest.history);
    }
  }

  const term::ProjectionOptions options = projection_options(digest_section, over);
  const std::string log_text = read_digest_log(*folder);
  std::vector<TranscriptItem> contexts = load_log_contexts(log_text);
  std::vector<TranscriptItem> records =
      digest_section ? load_live_records(id, *folder, *digest_section, history_section, hint, source_folder)
                     : load_log_records(id, log_text);
  const std::vector<TranscriptItem> items = merge_contexts(std::move(records), std::move(contexts));
  return term::project(items, options);
}

}  // namespace kiv::daemon
