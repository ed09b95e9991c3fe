// Profiles laid over a manifest's own TOML form, under tighten-only consent floors,
// and the test that tells a string pointer from free data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "kiv/records/error.hpp"
#include "kiv/records/toml.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/manifest_sections.hpp"

namespace kiv::runtime {

// Applies the manifest's shipped profile of that name (matched byte for byte);
// UnknownProfile when there is none.
std::expected<Manifest, ManifestError> apply_shipped_profile(const Manifest& manifest, std::string_view name);

// The parent written as a TOML value, the overlay merged into it and the result
// read back, with no shipped profiles, validated and held to the parent's floors.
std::expected<Manifest, ManifestError> apply_profile(const Manifest& parent, const toml::node& overlay);

// Tables merge key by key to any depth, the overlay winning; any other pairing
// takes a copy of the overlay (arrays are replaced whole). Values nesting deeper
// than records::kMaxTomlDepth levels are refused.
records::ReadResult<records::TomlValue> merge_toml(const toml::node& base, const toml::node& overlay);

// A Validation error when the merged [shell] is laxer than the parent's in
// `require_approval` or, failing that, in `over_cap`; nothing is compared unless
// both have a [shell] section.
std::expected<void, ManifestError> check_consent_floors(const Manifest& parent, const Manifest& merged);

// Strictness of a consent setting: a higher number is stricter.
std::uint8_t approval_rank(manifest::ShellApproval approval);
std::uint8_t over_cap_strictness(manifest::OverCap over_cap);

// The pointer text when the value is a string pointer: a table holding exactly
// one entry, "file", whose value is a string.
std::optional<std::string> string_pointer_target(const toml::node& value);

}  // namespace kiv::runtime
