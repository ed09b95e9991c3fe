// Per-request projection overrides, the pushed change of a digest, and the one
// builder of "digest_delta" envelopes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kiv/daemon/frame.hpp"
#include "kiv/records/instantiate.hpp"
#include "kiv/records/json.hpp"
#include "kiv/term/digest.hpp"

namespace kiv::daemon {

// Projection options that replace those of the same name when present.
struct DigestOverride {
  std::optional<std::uint64_t> window_turns;
  std::optional<std::uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;
  bool operator==(const DigestOverride&) const = default;
};

// The digest at `version` is the receiver's first `from` turns followed by `turns`.
struct DigestUpdate {
  std::uint64_t version = 0;
  std::uint64_t from = 0;
  std::vector<term::Turn> turns;
  bool operator==(const DigestUpdate&) const = default;
};

Envelope delta_envelope(const DigestUpdate& update);

}  // namespace kiv::daemon

namespace kiv::records {

template <>
struct RecordSchema<daemon::DigestOverride> {
  static constexpr std::string_view name = "DigestOverride";
  static constexpr auto fields = std::make_tuple(optional("window_turns", &daemon::DigestOverride::window_turns),
                                                 optional("arg_truncation", &daemon::DigestOverride::arg_truncation),
                                                 optional("sprint_collapse", &daemon::DigestOverride::sprint_collapse));
};

template <>
struct RecordSchema<daemon::DigestUpdate> {
  static constexpr std::string_view name = "DigestUpdate";
  static constexpr auto fields = std::make_tuple(required("version", &daemon::DigestUpdate::version),
                                                 required("from", &daemon::DigestUpdate::from),
                                                 required("turns", &daemon::DigestUpdate::turns));
};

// Compiled once, in this component's records_instances.cpp.
KIV_EXTERN_JSON_RECORD(daemon::DigestOverride);
KIV_EXTERN_JSON_RECORD(daemon::DigestUpdate);

}  // namespace kiv::records
