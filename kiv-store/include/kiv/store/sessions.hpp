// The session history file `sessions.log`: one JSON line per agent session that ran
// in a session folder, read leniently (bad lines and unreadable files give fewer entries).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/records/instantiate.hpp"
#include "kiv/records/json.hpp"
#include "kiv/records/schema.hpp"
#include "kiv/sys/io_error.hpp"

namespace kiv::store {

enum class SessionTrigger : std::uint8_t { Boot, Clear, Compact };

// "boot", "clear" or "compact", as the file spells it.
std::string_view as_str(SessionTrigger trigger);

struct SessionEntry {
  std::string ts;
  std::string session_id;
  SessionTrigger trigger = SessionTrigger::Boot;
  std::optional<std::string> cwd;
  bool operator==(const SessionEntry&) const = default;
};

// Every entry of folder/sessions.log that reads, in file order; empty when the file
// is missing, unreadable or not UTF-8.
std::vector<SessionEntry> read_sessions(const std::filesystem::path& folder);

// The last n entries of read_sessions, oldest first; n = 0 reads nothing.
std::vector<SessionEntry> recent_sessions(const std::filesystem::path& folder, std::size_t n);

// The same, failing instead when the file could not be read because the system ran
// short (out of descriptors or memory): that says nothing about the entries.
sys::IoResult<std::vector<SessionEntry>> read_sessions_checked(const std::filesystem::path& folder);
sys::IoResult<std::vector<SessionEntry>> recent_sessions_checked(const std::filesystem::path& folder, std::size_t n);

}  // namespace kiv::store

namespace kiv::records {

template <>
struct EnumSchema<store::SessionTrigger> {
  static constexpr std::array<std::string_view, 3> spellings{"boot", "clear", "compact"};
  static constexpr std::array<std::string_view, 3> debug_names{"Boot", "Clear", "Compact"};
  static constexpr std::string_view expecting = "variant identifier";
};

template <>
struct RecordSchema<store::SessionEntry> {
  static constexpr std::string_view name = "SessionEntry";
  static constexpr auto fields =
      std::make_tuple(required("ts", &store::SessionEntry::ts),
                      required("session_id", &store::SessionEntry::session_id),
                      required("trigger", &store::SessionEntry::trigger), optional("cwd", &store::SessionEntry::cwd));
};

// Compiled once, in this component's records_instances.cpp.
KIV_EXTERN_JSON_RECORD(store::SessionEntry);

}  // namespace kiv::records
