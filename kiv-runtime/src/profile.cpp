/*
 * Lays a profile over a manifest through TOML. The parent is written as a table, the overlay is
 * merged into it by merge_toml, and the result is read back and checked again. The merged manifest
 * loses any shipped profiles, must pass validate_manifest, and then check_consent_floors compares
 * its [shell] consent settings with the parent's. It refuses any setting that ranks lower, using
 * approval_rank and over_cap_strictness to turn the enums into comparable numbers.
 * string_pointer_target recognises the single-key {file = "..."} table that marks a string
 * pointer.
 */
#include "kiv/runtime/profile.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "kiv/records/codec.hpp"

namespace kiv::runtime {
namespace {

using manifest::OverCap;
using manifest::ShellApproval;

// Both inputs are within the nesting limit, which bounds this recursion.
std::unique_ptr<toml::node> merge_nodes(const toml::node& base, const toml::node& overlay) {
  const toml::table* base_table = base.as_table();
  const toml::table* overlay_table = overlay.as_table();
  // Any pairing other than table-on-table copies the overlay whole. An overlay scalar replaces a
  // base table, and an overlay table replaces a base scalar.
  if (base_table == nullptr || overlay_table == nullptr) return records::copy_node(overlay);
  // Both tables are sorted by key, and so is the result: one walk over the two, each
  // key appended at the end, is linear in their sizes. Each value is copied once:
  // from the overlay where it names the key, else from the base.
  auto merged = std::make_unique<toml::table>();
  const auto append = [&merged](const toml::key& key, std::unique_ptr<toml::node> node) {
    // Keys arrive in ascending order, so hinting at the end keeps each insert cheap.
    merged->emplace_hint<toml::impl::node_ptr>(merged->cend(), key, std::move(node));
  };
  auto from_base = base_table->begin();
  auto from_overlay = overlay_table->begin();
  // For example, base {a=1, c={x=1}} with overlay {b=2, c={y=2}} gives a from base, b from
  // overlay, and c merged to {x=1, y=2}.
  while (from_base != base_table->end() || from_overlay != overlay_table->end()) {
    if (from_overlay == overlay_table->end() ||
        (from_base != base_table->end() && from_base->first < from_overlay->first)) {
      append(from_base->first, records::copy_node(from_base->second));
      ++from_base;
    } else if (from_base == base_table->end() || from_overlay->first < from_base->first) {
      append(from_overlay->first, records::copy_node(from_overlay->second));
      ++from_overlay;
    } else {
      append(from_overlay->first, merge_nodes(from_base->second, from_overlay->second));
      ++from_base;
      ++from_overlay;
    }
  }
  return merged;
}

std::unexpected<ManifestError> floor_loosened(std::string_view key, std::string_view merged, std::string_view parent) {
  return std::unexpected(ManifestError::validation(fmt::format(
      "profile loosens a consent floor: {} {} is laxer than parent {} (tighten-only)", key, merged, parent)));
}

}  // namespace

std::uint8_t approval_rank(ShellApproval approval) {
  switch (approval) {
    case ShellApproval::None: return 0;
    case ShellApproval::Remembered: return 1;
    case ShellApproval::Always: return 2;
  }
  // Reached only by a value outside the declared enumerators, which then ranks as None.
  return 0;
}

// Only Reject counts as strict; every other value ranks 0.
std::uint8_t over_cap_strictness(OverCap over_cap) { return over_cap == OverCap::Reject ? 1 : 0; }

records::ReadResult<records::TomlValue> merge_toml(const toml::node& base, const toml::node& overlay) {
  // Depth is checked before merging, so merge_nodes never recurses past the limit.
  if (records::nesting_exceeds(base, records::kMaxTomlDepth) ||
      records::nesting_exceeds(overlay, records::kMaxTomlDepth)) {
    return std::unexpected(records::too_deep_error());
  }
  return records::TomlValue(merge_nodes(base, overlay));
}

std::expected<void, ManifestError> check_consent_floors(const Manifest& parent, const Manifest& merged) {
  if (!parent.shell || !merged.shell) return {};
  const manifest::Shell& before = *parent.shell;
  const manifest::Shell& after = *merged.shell;
  // Approval is tested first, so when both settings are loosened only require_approval is
  // reported. For example, parent Remembered (1) against merged None (0) is refused.
  if (approval_rank(after.require_approval) < approval_rank(before.require_approval)) {
    return floor_loosened("require_approval", records::debug_name(after.require_approval),
                          records::debug_name(before.require_approval));
  }
  if (over_cap_strictness(after.over_cap) < over_cap_strictness(before.over_cap)) {
    return floor_loosened("over_cap", records::debug_name(after.over_cap), records::debug_name(before.over_cap));
  }
  return {};
}

std::expected<Manifest, ManifestError> apply_profile(const Manifest& parent, const toml::node& overlay) {
  auto base = records::to_toml_table(parent);
  // A parent that cannot be written as TOML is reported as a Validation error, not a Parse error.
  if (!base) {
    return std::unexpected(
        ManifestError::validation(fmt::format("profile base serialize failed: {}", base.error().message)));
  }
  auto merged = merge_toml(*base, overlay);
  if (!merged) return std::unexpected(ManifestError::parse(std::move(merged.error())));
  auto result = records::read_toml_value<Manifest>(merged->node());
  if (!result) return std::unexpected(ManifestError::parse(std::move(result.error())));
  // Shipped profiles are dropped even when the overlay itself adds some, before validation runs.
  result->profiles.clear();
  if (auto valid = validate_manifest(*result); !valid) return std::unexpected(std::move(valid.error()));
  if (auto floors = check_consent_floors(parent, *result); !floors) return std::unexpected(std::move(floors.error()));
  return std::move(*result);
}

std::expected<Manifest, ManifestError> apply_shipped_profile(const Manifest& manifest, std::string_view name) {
  // The lookup is by exact key; a name that differs only in case finds nothing.
  const auto found = manifest.profiles.find(std::string(name));
  if (found == manifest.profiles.end()) return std::unexpected(ManifestError::unknown_profile(std::string(name)));
  return apply_profile(manifest, found->second.node());
}

std::optional<std::string> string_pointer_target(const toml::node& value) {
  const toml::table* table = value.as_table();
  // A table with any second key, such as {file = "a", x = 1}, is ordinary data.
  if (table == nullptr || table->size() != 1) return std::nullopt;
  const toml::node* file = table->get("file");
  // A "file" entry that is not a string makes the table ordinary data too.
  if (file == nullptr || !file->is_string()) return std::nullopt;
  return file->as_string()->get();
}

}  // namespace kiv::runtime
