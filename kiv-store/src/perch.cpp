/*
 * Computes the home folder and the session folders from environment variables and session names.
 * home_dir prefers KIV_HOME and otherwise uses default_home_dir. nestry_dir and adapters_dir
 * append a fixed subfolder to it, and session_dir places a session under nestry through
 * session_dir_under. That function checks the name, classifies it with session_name_kind, and for
 * a nested kind derives the parent with parent_session_name and checks the parent too. Environment
 * failures pass through unchanged.
 */
#include "kiv/store/perch.hpp"

#include <fmt/format.h>

#include "kiv/sys/env.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::store {
namespace {

constexpr std::string_view kMireloSuffix = "-mirelo";

sys::IoError refused(std::string_view what, std::string_view name) {
  return sys::IoError::custom(sys::IoErrorKind::InvalidInput,
                              fmt::format("{} {} is not a single plain folder name", what, sys::debug_quote(name)));
}

// Where the parent part of a worker name ends, when the name is one.
std::optional<std::size_t> worker_parent_length(std::string_view name) {
  // rfind takes the last "-w", so "a-w1-w2" splits at the second one and its parent is "a-w1". at
  // == 0 is refused so that "-w3" never gets an empty parent.
  const std::size_t at = name.rfind("-w");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view digits = name.substr(at + 2);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    // Only ASCII digits count: "a-w1x" is not a worker name.
    if (c < '0' || c > '9') return std::nullopt;
  }
  return at;
}

}  // namespace

bool is_plain_folder_name(std::string_view name) {
  // The explicit length 4 keeps the NUL in the set. Built from the literal alone, the view would
  // end at the NUL and NUL would not be searched for.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

sys::IoResult<std::filesystem::path> default_home_dir() {
  // An empty LOCALAPPDATA counts as unset and falls through to USERPROFILE.
  if (auto local = sys::env_var("LOCALAPPDATA"); local && !local->empty()) {
    return std::filesystem::path(*local) / "kiv-core";
  }
  // An empty USERPROFILE is taken as it is, which gives a relative folder.
  auto profile = sys::env_var("USERPROFILE");
  if (!profile) {
    return sys::io_fail(sys::IoError::custom(
        sys::IoErrorKind::Other,
        fmt::format("LOCALAPPDATA or USERPROFILE must be set on Windows: {}", sys::describe(profile.error()))));
  }
  return std::filesystem::path(*profile) / "AppData" / "Local" / "kiv-core";
}

sys::IoResult<std::filesystem::path> home_dir() {
  // An empty KIV_HOME, or any failure reading it, falls back to the default.
  if (auto home = sys::env_var("KIV_HOME"); home && !home->empty()) return std::filesystem::path(*home);
  return default_home_dir();
}

sys::IoResult<std::filesystem::path> nestry_dir() {
  auto home = home_dir();
  if (!home) return home;
  return *home / "nestry";
}

sys::IoResult<std::filesystem::path> adapters_dir() {
  auto home = home_dir();
  if (!home) return home;
  return *home / "adapters";
}

sys::IoResult<std::filesystem::path> session_dir(std::string_view name, std::optional<std::string_view> parent_override) {
  auto nestry = nestry_dir();
  if (!nestry) return nestry;
  return session_dir_under(*nestry, name, parent_override);
}

sys::IoResult<std::filesystem::path> session_dir_under(const std::filesystem::path& base, std::string_view name,
                                                       std::optional<std::string_view> parent_override) {
  if (!is_plain_folder_name(name)) return sys::io_fail(refused("session name", name));
  const SessionNameKind kind = session_name_kind(name);
  if (!is_nested(kind)) return base / name;
  // The dereference relies on session_name_kind having chosen the kind with the same tests, so a
  // parent exists; "build-w12" gives "build". An override is used as given, with no check against
  // the name.
  const std::string parent = parent_override ? std::string(*parent_override) : *parent_session_name(name, kind);
  if (!is_plain_folder_name(parent)) return sys::io_fail(refused("parent session name", parent));
  // For example, "x-mirelo" gives base/x/nested/x-mirelo.
  return base / parent / "nested" / name;
}

bool is_worker_name(std::string_view name) { return worker_parent_length(name).has_value(); }

SessionNameKind session_name_kind(std::string_view name) {
  // Worker is tested first, so "a-mirelo-w2" is a worker of "a-mirelo".
  if (is_worker_name(name)) return SessionNameKind::Worker;
  // The size check keeps a bare "-mirelo" Plain, since its parent would be empty.
  if (name.size() > kMireloSuffix.size() && name.ends_with(kMireloSuffix)) return SessionNameKind::Mirelo;
  return SessionNameKind::Plain;
}

std::optional<std::string> parent_session_name(std::string_view name, SessionNameKind kind) {
  switch (kind) {
    case SessionNameKind::Plain: return std::nullopt;
    case SessionNameKind::Mirelo:
      // The kind comes from the caller, so the suffix is checked again; a name that does not match
      // its kind gives none.
      if (!name.ends_with(kMireloSuffix)) return std::nullopt;
      return std::string(name.substr(0, name.size() - kMireloSuffix.size()));
    case SessionNameKind::Worker: {
      const auto length = worker_parent_length(name);
      if (!length) return std::nullopt;
      return std::string(name.substr(0, *length));
    }
  }
  // Reached only for a value outside the three enumerators.
  return std::nullopt;
}

}  // namespace kiv::store
