// The session status file `info.json`: its record, written compact and atomically,
// read back with retries.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "kiv/records/instantiate.hpp"
#include "kiv/records/json.hpp"
#include "kiv/records/schema.hpp"
#include "kiv/sys/io_error.hpp"

namespace kiv::store {

struct MireloHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;
  bool operator==(const MireloHostError&) const = default;
};

// A process id as a bare JSON number (Number) or a bare string (Text).
struct PidValue : std::variant<std::uint32_t, std::string> {
  using Base = std::variant<std::uint32_t, std::string>;
  using Base::Base;
  PidValue(Base base) : Base(std::move(base)) {}

  static PidValue number(std::uint32_t pid) { return Base(std::in_place_index<0>, pid); }
  static PidValue text(std::string pid) { return Base(std::in_place_index<1>, std::move(pid)); }

  const std::uint32_t* as_number() const { return std::get_if<0>(this); }
  const std::string* as_text() const { return std::get_if<1>(this); }

  bool operator==(const PidValue& other) const {
    return static_cast<const Base&>(*this) == static_cast<const Base&>(other);
  }
};

struct InfoJson {
  std::string id;  // the session name
  std::string started;
  PidValue pid = PidValue::number(0);
  std::string session_id;  // the agent's own session id
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;  // "name" or "name:profile"
  std::optional<MireloHostError> mirelo_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  // The five required values, the pid as a Number, every optional field absent.
  static InfoJson make_new(std::string id, std::string started, std::uint32_t pid, std::string session_id,
                           std::string state);

  bool operator==(const InfoJson&) const = default;
};

// Replaces folder/info.json with the record's compact JSON; the folder must exist.
sys::IoResult<void> write_info(const std::filesystem::path& folder, const InfoJson& info);

// folder/info.json, tried five times back to back; none when every attempt fails.
std::optional<InfoJson> read_info(const std::filesystem::path& folder);

// The same, except when an attempt failed because the system ran short (out of
// descriptors or memory) and none succeeded: then the file may well be there, and
// that failure is the result instead of "none".
sys::IoResult<std::optional<InfoJson>> read_info_checked(const std::filesystem::path& folder);

}  // namespace kiv::store

namespace kiv::records {

template <>
struct RecordSchema<store::MireloHostError> {
  static constexpr std::string_view name = "MireloHostError";
  static constexpr auto fields = std::make_tuple(required("reason", &store::MireloHostError::reason),
                                                 required("ts", &store::MireloHostError::ts),
                                                 required("attempts", &store::MireloHostError::attempts));
};

template <>
struct VariantSchema<store::PidValue> {
  using variant_type = store::PidValue::Base;
  static constexpr std::string_view name = "PidValue";
  static constexpr std::array<std::string_view, 2> tags{"Number", "Text"};
  static constexpr bool untagged = true;
};

template <>
struct RecordSchema<store::InfoJson> {
  using I = store::InfoJson;
  static constexpr std::string_view name = "InfoJson";
  // The positional form must hold the first nine values; the rest may be left off.
  static constexpr auto fields = std::make_tuple(
      required("id", &I::id),
      required("started", &I::started),
      required("pid", &I::pid),
      required("session_id", &I::session_id),
      required("state", &I::state),
      nullable("parent_pid", &I::parent_pid, omit_when_none<std::optional<std::uint32_t>>()),
      nullable("cwd", &I::cwd, omit_when_none<std::optional<std::string>>()),
      nullable("status", &I::status, omit_when_none<std::optional<std::string>>()),
      nullable("last_active_ms", &I::last_active_ms, omit_when_none<std::optional<std::uint64_t>>()),
      optional("driven_by", &I::driven_by),
      optional("viewer_count", &I::viewer_count),
      optional("rest_state", &I::rest_state),
      optional("dormant_since_ms", &I::dormant_since_ms),
      optional("auto_suspend_after_ms", &I::auto_suspend_after_ms),
      optional("resources", &I::resources),
      optional("home_subnet", &I::home_subnet),
      optional("adapter", &I::adapter),
      optional("mirelo_host_error", &I::mirelo_host_error),
      optional("controllable", &I::controllable),
      optional("input_backpressure", &I::input_backpressure));
};

// Compiled once, in this component's records_instances.cpp.
KIV_EXTERN_JSON_RECORD(store::MireloHostError);
KIV_EXTERN_JSON_RECORD(store::PidValue);
KIV_EXTERN_JSON_RECORD(store::InfoJson);

}  // namespace kiv::records
