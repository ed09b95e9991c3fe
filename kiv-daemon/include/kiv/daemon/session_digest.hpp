// The digest of one agent session, built on demand from the home store: records
// from the adapter's extractor or from digest.log, context notes from digest.log,
// projection options resolved per request.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/daemon/digest.hpp"
#include "kiv/runtime/manifest_sections.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/sys/io_error.hpp"
#include "kiv/term/digest.hpp"
#include "kiv/term/projection.hpp"

namespace kiv::daemon {

// One agent session of a session chain.
struct ChainLink {
  std::string session_id;
  std::optional<std::string> ts;  // the ts of its sessions.log entry
  std::string kind;               // "boot", "clear" or "compact"
  bool operator==(const ChainLink&) const = default;
};

// The most recent sessions.log entries that make up the chain.
inline constexpr std::size_t CHAIN_SESSIONS = 5;
// The time limit of each extractor run.
inline constexpr runtime::Duration EXTRACTOR_TIMEOUT{30, 0};

// The digest of the session named `id`. Whatever cannot be read, loaded or run
// contributes nothing, and lines that do not parse are reported once on standard
// error ("DIGEST_SKIP:..."). Fails when the id is no plain session name or the home
// folder cannot be resolved (nothing has been run or read then), and when the system
// ran short (out of descriptors, memory or processes) while reading or running what
// the session needs: a digest built without those parts would tell its readers that
// they are gone.
sys::IoResult<term::Digest> project_session(const std::string& id, const DigestOverride& over);

// The registered adapter of a session's reference; none when it cannot be loaded
// (not registered, inactive, a bad record, manifest or profile), an error only when
// the system ran short reading its files.
sys::IoResult<std::optional<runtime::InstalledAdapter>> load_session_adapter(const std::filesystem::path& root,
                                                                            std::string_view reference);

// The defaults, then the manifest's present `[digest]` values, then the request's.
term::ProjectionOptions projection_options(const std::optional<runtime::manifest::Digest>& digest,
                                           const DigestOverride& over);

// The context lines of a UTF-8 log text, in order.
std::vector<term::TranscriptItem> load_log_contexts(std::string_view log_text);

// The record lines of a UTF-8 log text, in order. Blank and context lines are passed
// over; the lines that do not parse are counted and reported once, with the id.
std::vector<term::TranscriptItem> load_log_records(std::string_view id, std::string_view log_text);

// The digest of the log path: the projection of merge_contexts(load_log_records,
// load_log_contexts) of the log's bytes (nothing when they are not UTF-8): every line
// is read once for its kind and timestamp, only the lines the window can still show
// are kept, and whole records and notes are read only where the window shows them.
term::Digest project_log(std::string_view id, std::string_view log_bytes, const term::ProjectionOptions& options);

// The same of folder/digest.log, read once per request, from start to end, in
// blocks: the digest of the bytes read, so of one state of the log. A missing log,
// or one that cannot be read to its end, is an empty one; an error only when the
// system ran short.
sys::IoResult<term::Digest> project_log_file(std::string_view id, const std::filesystem::path& folder,
                                             const term::ProjectionOptions& options);

// The context lines of folder/digest.log, read once in blocks, in order; none when it
// is missing, cannot be read to its end or is not UTF-8, an error only when the
// system ran short.
sys::IoResult<std::vector<term::TranscriptItem>> read_log_contexts(const std::filesystem::path& folder);

// The last CHAIN_SESSIONS entries of folder/sessions.log, oldest first; without
// any, a single "boot" link of the hint, or no link without a hint. An error only
// when the system ran short reading the file.
sys::IoResult<std::vector<ChainLink>> session_chain(const std::filesystem::path& folder,
                                                    const std::optional<std::string>& hint);

// The extractor's records of every link of the session chain, a boundary before
// each link after the first. A link whose transcript cannot be fetched adds no
// records; every line printed counts, blank ones too, and the lines that do not
// parse are counted over the whole chain and reported once. The system running
// short while fetching a transcript fails the whole, with nothing reported.
sys::IoResult<std::vector<term::TranscriptItem>> load_live_records(
    std::string_view id, const std::filesystem::path& folder, const runtime::manifest::Digest& digest,
    const std::optional<runtime::manifest::History>& history, const std::optional<std::string>& hint,
    const std::optional<std::filesystem::path>& source_folder);

// Records as given when there are no contexts; otherwise records and contexts
// ordered by timestamp text (an item without one takes that of the last record or
// boundary before it, a context without one the empty text), records first at equal
// keys, each side keeping its own order.
std::vector<term::TranscriptItem> merge_contexts(std::vector<term::TranscriptItem> records,
                                                 std::vector<term::TranscriptItem> contexts);

// The timestamp of a record, a context note or a boundary.
const std::optional<std::string>& item_ts(const term::TranscriptItem& item);

}  // namespace kiv::daemon
