// Manifests, profiles and record.toml.
#include <fmt/format.h>

#include <string>

#include "kiv/fuzz/harness.hpp"
#include "kiv/fuzz/targets.hpp"
#include "kiv/records/debug.hpp"
#include "kiv/records/toml.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/profile.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::fuzz {
namespace {

using runtime::Manifest;
using runtime::ManifestError;

// The parent of a profile given alone: a shell adapter with both consent floors
// above their laxest value and a capability to merge into.
constexpr std::string_view kParentManifest = R"([adapter]
name = "fuzz"
kind = "shell"
version = "1"
min_kiv_core_version = "0"

[shell]
spawn = "s"
require_approval = "remembered"
over_cap = "reject"

[shell.capabilities.read]
require_approval = "always"
)";

// The line that parts a manifest from its profile.
constexpr std::string_view kProfileSeparator = "\n%%\n";

constexpr std::string_view kRecordName = "fuzz";

// The nesting scan that keeps deep text from the parser counts as the parsed table
// does: at small limits too, which short inputs reach. Only text that parse_toml
// would hand to the parser is parsed here.
void check_nesting_scan(Findings& findings, std::string_view text) {
  if (records::text_nesting_exceeds(text, records::kMaxTomlDepth)) return;
  toml::table table;
  try {
    table = toml::parse(text, std::string_view{});
  } catch (const toml::parse_error&) {
    return;
  }
  for (const std::size_t limit : {1, 2, 3, 4, 6, 9}) {
    const bool scanned = records::text_nesting_exceeds(text, limit).has_value();
    const bool parsed = records::nesting_exceeds(table, limit);
    if (scanned != parsed) {
      findings.broke(fmt::format("the nesting scan says {} deeper than {} levels, the parsed table {}",
                                 scanned ? "it goes" : "it goes no", limit, parsed ? "goes deeper" : "does not"));
    }
  }
}

void check_manifest_error(Findings& findings, std::string_view text, const ManifestError& error,
                          std::string_view what) {
  if (const records::ReadError* read = error.read_error()) {
    check_read_error(findings, text, *read, what);
  }
}

// Written as its own TOML value and read back, a manifest is unchanged: profile
// application relies on it.
void check_manifest_round_trip(Findings& findings, const Manifest& manifest) {
  auto table = records::to_toml_table(manifest);
  if (!table) {
    findings.broke("a manifest read from TOML cannot be written: " + table.error().message);
    return;
  }
  auto back = records::read_toml_value<Manifest>(*table);
  if (!back) {
    findings.broke("a written manifest does not read back: " + back.error().to_string());
    return;
  }
  findings.expect(*back == manifest, "a manifest written as a TOML value reads back equal");
}

// What every profile application that succeeds gives: a valid manifest without
// shipped profiles, no laxer than its parent, that the same profile leaves as it is.
void check_applied(Findings& findings, const Manifest& parent, const toml::node& overlay, const Manifest& result,
                   std::string_view what) {
  findings.expect(runtime::validate_manifest(result).has_value(), fmt::format("{}: the result validates", what));
  findings.expect(result.profiles.empty(), fmt::format("{}: the result has no shipped profiles", what));
  if (parent.shell && result.shell) {
    findings.expect(runtime::approval_rank(result.shell->require_approval) >=
                            runtime::approval_rank(parent.shell->require_approval) &&
                        runtime::over_cap_strictness(result.shell->over_cap) >=
                            runtime::over_cap_strictness(parent.shell->over_cap),
                    fmt::format("{}: the result is no laxer than its parent", what));
  }
  auto again = runtime::apply_profile(result, overlay);
  findings.expect(again.has_value() && *again == result,
                  fmt::format("{}: the profile applied again changes nothing", what));
}

}  // namespace

Findings check_manifest(std::string_view input) {
  Findings findings;
  check_nesting_scan(findings, input);
  auto manifest = runtime::parse_manifest(input);
  if (!manifest) {
    check_manifest_error(findings, input, manifest.error(), "parse_manifest");
    return findings;
  }
  findings.expect(runtime::validate_manifest(*manifest).has_value(), "a parsed manifest validates");
  check_manifest_round_trip(findings, *manifest);

  Manifest without_profiles = *manifest;
  without_profiles.profiles.clear();
  auto same = runtime::apply_profile(*manifest, toml::table{});
  findings.expect(same.has_value() && *same == without_profiles,
                  "an empty profile gives the parent without its shipped profiles");
  for (const auto& [name, profile] : manifest->profiles) {
    auto applied = runtime::apply_shipped_profile(*manifest, name);
    if (!applied) continue;
    check_applied(findings, *manifest, profile.node(), *applied, "shipped profile " + sys::debug_quote(name));
  }
  return findings;
}

Findings check_profile(std::string_view input) {
  Findings findings;
  std::string_view manifest_text = kParentManifest;
  std::string_view profile_text = input;
  if (const std::size_t cut = input.find(kProfileSeparator); cut != std::string_view::npos) {
    manifest_text = input.substr(0, cut);
    profile_text = input.substr(cut + kProfileSeparator.size());
  }
  check_nesting_scan(findings, profile_text);
  auto parent = runtime::parse_manifest(manifest_text);
  if (!parent) return findings;  // the manifest target covers manifests that do not parse
  auto overlay = records::parse_toml(profile_text);
  if (!overlay) {
    check_read_error(findings, profile_text, overlay.error(), "profile reader");
    return findings;
  }
  auto result = runtime::apply_profile(*parent, *overlay);
  if (!result) {
    if (const records::ReadError* read = result.error().read_error()) {
      check_message(findings, read->message, "apply_profile");
    }
    return findings;
  }
  check_applied(findings, *parent, *overlay, *result, "apply_profile");
  return findings;
}

Findings check_record_toml(std::string_view input) {
  Findings findings;
  const std::filesystem::path& root = scratch_folder("adapters");
  const std::filesystem::path path = runtime::record_path(root, kRecordName);
  if (auto ok = sys::create_dir_all(path.parent_path()); !ok) {
    findings.broke("cannot create the record's folder: " + ok.error().to_string());
    return findings;
  }
  if (auto ok = sys::write_file(path, input); !ok) {
    findings.broke("cannot write record.toml: " + ok.error().to_string());
    return findings;
  }
  check_nesting_scan(findings, input);
  auto record = runtime::read_record(root, kRecordName);
  if (!record) {
    const bool expected_kind = sys::is_valid_utf8(input)
                                   ? record.error().kind() == runtime::RegistryError::Kind::BadRecord
                                   : record.error().kind() == runtime::RegistryError::Kind::Io;
    findings.expect(expected_kind, "a record.toml that does not read is BadRecord, or Io when it is not UTF-8: " +
                                       records::debug_text(record.error()));
    if (auto read = records::read_toml_text<runtime::AdapterRecord>(input); !read && sys::is_valid_utf8(input)) {
      check_read_error(findings, input, read.error(), "AdapterRecord reader");
    }
    return findings;
  }
  // The registry's own text of the record (write_record would put it under the
  // record's name, which may be any text), read once more.
  auto text = runtime::record_text(*record);
  if (!text) {
    findings.broke("a record read from record.toml has no text: " + text.error().message);
    return findings;
  }
  if (auto ok = sys::write_file(path, *text); !ok) {
    findings.broke("cannot write record.toml: " + ok.error().to_string());
    return findings;
  }
  auto back = runtime::read_record(root, kRecordName);
  findings.expect(back.has_value() && *back == *record, "a record written by write_record reads back equal");
  return findings;
}

}  // namespace kiv::fuzz
