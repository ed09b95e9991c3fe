// info.json and sessions.log.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "kiv/daemon/session_digest.hpp"
#include "kiv/fuzz/harness.hpp"
#include "kiv/fuzz/targets.hpp"
#include "kiv/records/json.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/sessions.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::fuzz {
namespace {

// Lines for which sys::is_blank holds are not counted. The count bounds how many session entries
// the text can yield.
std::size_t non_blank_lines(std::string_view text) {
  std::size_t count = 0;
  for (const std::string_view line : sys::split_lines(text)) count += sys::is_blank(line) ? 0 : 1;
  return count;
}

}  // namespace

// info.json is rewritten in the shared "info" folder for each input, so no earlier input affects
// the read.
Findings check_info_json(std::string_view input) {
  Findings findings;
  const std::filesystem::path& folder = scratch_folder("info");
  if (auto ok = sys::write_file(folder / "info.json", input); !ok) {
    findings.broke("cannot write info.json: " + ok.error().to_string());
    return findings;
  }
  const std::optional<store::InfoJson> info = store::read_info(folder);
  if (!info) {
    // When read_info refuses the file, the typed reader is run on the same text and its error is
    // checked. If that reader accepts the text, nothing more is checked.
    if (auto read = records::read_json_text<store::InfoJson>(input); !read) {
      check_read_error(findings, input, read.error(), "InfoJson reader");
    }
    return findings;
  }
  check_accepted_json(findings, input, "read_info");
  // The accepted record is written back over the input file, and the next steps inspect exactly
  // what write_info produced.
  if (auto ok = store::write_info(folder, *info); !ok) {
    findings.broke("a record read from info.json cannot be written: " + ok.error().to_string());
    return findings;
  }
  auto bytes = sys::read_file(folder / "info.json");
  if (bytes) {
    // Compact, and an absent optional value is left out, never written as null.
    const auto written = records::Json::parse(*bytes, nullptr, false);
    // A discarded value counts as holding null, so unreadable output fails the first expectation
    // below.
    bool holds_null = written.is_discarded();
    if (written.is_object()) {
      for (const auto& [key, value] : written.items()) holds_null = holds_null || value.is_null();
    }
    findings.expect(!holds_null, "write_info leaves absent values out: " + sys::debug_quote(*bytes));
    // dump() with no indent is the compact form, and equality requires the file to hold exactly
    // that text.
    findings.expect(written.is_discarded() || written.dump() == *bytes, "write_info writes compact JSON");
  }
  // Both sides are optionals, so a record that no longer reads back also fails this check.
  findings.expect(store::read_info(folder) == info, "a record written by write_info reads back equal");
  return findings;
}

Findings check_sessions_log(std::string_view input) {
  Findings findings;
  const std::filesystem::path& folder = scratch_folder("sessions");
  if (auto ok = sys::write_file(folder / "sessions.log", input); !ok) {
    findings.broke("cannot write sessions.log: " + ok.error().to_string());
    return findings;
  }
  const std::vector<store::SessionEntry> entries = store::read_sessions(folder);
  // Text that is not UTF-8 must give no entries at all, and no per-line checks follow for it.
  if (!sys::is_valid_utf8(input)) {
    findings.expect(entries.empty(), "a sessions.log that is not UTF-8 gives no entries");
    return findings;
  }
  // Blank lines and lines that fail to read give no entry, so the count can only be smaller than
  // the number of non-blank lines.
  findings.expect(entries.size() <= non_blank_lines(input), "every entry comes from a line of its own");
  // Each line is read on its own: accepted lines go through the accepted-JSON check and refused
  // non-blank lines through the error check.
  for (const std::string_view line : sys::split_lines(input)) {
    if (auto entry = records::read_json_text<store::SessionEntry>(line)) {
      check_accepted_json(findings, line, "SessionEntry reader");
    } else if (!sys::is_blank(line)) {
      check_read_error(findings, line, entry.error(), "SessionEntry reader");
    }
  }

  // The chain takes the last entries, oldest first.
  const auto chain = daemon::session_chain(folder, std::nullopt);
  // session_chain is given no limit argument here, and a readable log must never make it fail.
  if (!chain) {
    findings.broke("the session chain of a readable sessions.log fails: " + chain.error().to_string());
    return findings;
  }
  // The chain is expected to hold at most CHAIN_SESSIONS entries taken from the end: with that
  // many plus three entries, first is 3.
  const std::size_t first = entries.size() > daemon::CHAIN_SESSIONS ? entries.size() - daemon::CHAIN_SESSIONS : 0;
  // The sizes are compared first, so the loop below never indexes past the end of chain.
  bool chain_matches = chain->size() == entries.size() - first;
  for (std::size_t i = 0; chain_matches && i < chain->size(); ++i) {
    const store::SessionEntry& entry = entries[first + i];
    // Each link carries the entry's id, its timestamp and its trigger as text.
    chain_matches =
        (*chain)[i] == daemon::ChainLink{entry.session_id, entry.ts, std::string(store::as_str(entry.trigger))};
  }
  findings.expect(chain_matches, "the session chain is the last entries, oldest first");

  // The entries written one per line read back equal.
  std::string rewritten;
  // Stops at the first entry that cannot be written, before the file is replaced.
  for (const store::SessionEntry& entry : entries) {
    auto line = records::write_json_text(entry);
    if (!line) {
      findings.broke("an entry read from sessions.log cannot be written: " + line.error().message);
      return findings;
    }
    rewritten += *line + "\n";
  }
  if (auto ok = sys::write_file(folder / "sessions.log", rewritten); !ok) {
    findings.broke("cannot write sessions.log: " + ok.error().to_string());
    return findings;
  }
  // The rewrite has no blank or refused lines, so every entry that was read must come back in the
  // same order.
  findings.expect(store::read_sessions(folder) == entries, "entries written one per line read back equal");
  return findings;
}

}  // namespace kiv::fuzz
