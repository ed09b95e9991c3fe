/*
 * Reads the records kept one JSON object per line in a folder's sessions.log. The checked readers
 * report only a read failure that is resource exhaustion. Any other read failure yields an empty
 * list, just as an empty file does. The plain readers hide even that failure behind an empty list.
 * The recent readers keep only the last n entries of what read_sessions_checked returns.
 */
#include "kiv/store/sessions.hpp"

#include "kiv/records/codec.hpp"
#include "kiv/records/json.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::store {

std::string_view as_str(SessionTrigger trigger) { return records::spelling(trigger); }

std::vector<SessionEntry> read_sessions(const std::filesystem::path& folder) {
  auto entries = read_sessions_checked(folder);
  // Any failure becomes an empty vector, so a caller cannot tell running out of resources from
  // having no sessions.
  return entries ? std::move(*entries) : std::vector<SessionEntry>();
}

sys::IoResult<std::vector<SessionEntry>> read_sessions_checked(const std::filesystem::path& folder) {
  std::vector<SessionEntry> entries;
  const auto text = sys::read_file_utf8(folder / "sessions.log");
  if (!text) {
    if (sys::is_resource_exhaustion(text.error())) return sys::io_fail(text.error());
    // A missing file, or any other failed read, gives an empty list rather than an error.
    return entries;
  }
  for (const std::string_view line : sys::split_lines(*text)) {
    if (sys::is_blank(line)) continue;
    // The line is read untrimmed; one that does not read is dropped without a trace.
    if (auto entry = records::read_json_text<SessionEntry>(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<SessionEntry> recent_sessions(const std::filesystem::path& folder, std::size_t n) {
  auto entries = recent_sessions_checked(folder, n);
  return entries ? std::move(*entries) : std::vector<SessionEntry>();
}

sys::IoResult<std::vector<SessionEntry>> recent_sessions_checked(const std::filesystem::path& folder, std::size_t n) {
  // With n of zero the file is never read, so not even an exhaustion failure is reported.
  if (n == 0) return std::vector<SessionEntry>();
  auto entries = read_sessions_checked(folder);
  // This keeps the last n entries in file order: five entries with n of 2 erase the first three
  // and leave entries 4 and 5. An error passes through untouched.
  if (entries && entries->size() > n) entries->erase(entries->begin(), entries->end() - static_cast<std::ptrdiff_t>(n));
  return entries;
}

}  // namespace kiv::store
