// The home folder, its fixed subfolders and the folder of every agent session,
// computed from the environment and the session name alone (nothing on disk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/sys/io_error.hpp"

namespace kiv::store {

// How a session name places its folder: plain names directly under `nestry`,
// "-mirelo" and "-w<digits>" sub-sessions under their parent's `nested` folder.
enum class SessionNameKind : std::uint8_t { Plain = 0, Mirelo = 1, Worker = 2 };

constexpr bool is_nested(SessionNameKind kind) { return kind != SessionNameKind::Plain; }

// `KIV_HOME` when it is set, valid Unicode and not empty, used as written; else the default.
sys::IoResult<std::filesystem::path> home_dir();

// `LOCALAPPDATA`/kiv-core, else `USERPROFILE`/AppData/Local/kiv-core; fails (kind
// Other) when neither can be used. Every call reads the environment afresh.
sys::IoResult<std::filesystem::path> default_home_dir();

sys::IoResult<std::filesystem::path> nestry_dir();
sys::IoResult<std::filesystem::path> adapters_dir();

// The session's folder under `nestry_dir`; see session_dir_under.
sys::IoResult<std::filesystem::path> session_dir(std::string_view name,
                                                 std::optional<std::string_view> parent_override = std::nullopt);

// base/name for a plain name; base/parent/nested/name for a sub-session, the parent
// being the override when given. A name or parent that is not a single plain
// folder name is refused with kind InvalidInput.
sys::IoResult<std::filesystem::path> session_dir_under(const std::filesystem::path& base, std::string_view name,
                                                       std::optional<std::string_view> parent_override = std::nullopt);

SessionNameKind session_name_kind(std::string_view name);

// One folder name that cannot climb, split or cut a path: not empty, neither "." nor
// "..", and free of slash, backslash, colon and NUL (the system would end a path at a
// NUL, so "cc\0x" would name the folder of "cc").
bool is_plain_folder_name(std::string_view name);

// The last "-w" of the name, not at its start, followed by one or more ASCII digits up to the end.
bool is_worker_name(std::string_view name);

// The parent of a Mirelo or Worker name; none for Plain.
std::optional<std::string> parent_session_name(std::string_view name, SessionNameKind kind);

}  // namespace kiv::store
