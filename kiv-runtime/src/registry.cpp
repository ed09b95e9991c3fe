/*
 * Registers adapters under a registry root folder and loads them back. register_adapter reads and
 * parses the source manifest and checks its string pointers against the source's strings folder.
 * Only then does it create root/<name>, copy the manifest and strings when the mode is Copy, and
 * write the record last. load_adapter splits a "name:profile" reference and reads the record,
 * refusing inactive ones. It then loads the manifest from the copy or from the source, as the
 * record's mode says, and applies a shipped or user profile. The path helpers fix where each file
 * lives under root/<name>.
 */
#include "kiv/runtime/registry.hpp"
#include "kiv/store/perch.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kiv/runtime/profile.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::runtime {
namespace {

namespace fs = std::filesystem;

// Only the numeric value of the code is carried over, read as an errno; its category is not kept.
sys::IoError io_error_of(const std::error_code& ec) { return sys::IoError::from_errno(ec.value()); }

// With no update section, or a FilePull update, the registry keeps its own copy. Delegated and
// GhRelease updates keep a pointer to the source folder, which is read afresh on each load.
RecordMode mode_of(const Manifest& manifest) {
  if (!manifest.update) return RecordMode::Copy;
  switch (manifest.update->avenue) {
    case manifest::UpdateAvenue::FilePull: return RecordMode::Copy;
    case manifest::UpdateAvenue::Delegated:
    case manifest::UpdateAvenue::GhRelease: return RecordMode::Pointer;
  }
  // Reached only for a value outside the listed enumerators, which is treated as Pointer.
  return RecordMode::Pointer;
}

// The folder that holds the manifest, as text: "." when the path has no parent (a
// root or an empty path), the empty text for a bare file name.
std::string source_folder_text(const fs::path& manifest_path) {
  if (manifest_path.relative_path().empty()) return ".";
  return sys::to_utf8_lossy(manifest_path.parent_path().string());
}

// The top-level strings table is checked first, then each profile's own "strings" table, all
// against the same folder. The first failure is returned, so at most one problem is reported. A
// profile whose node is not a table, or has no strings table, is skipped.
RegistryResult<void> validate_all_string_pointers(const Manifest& manifest, const fs::path& strings_folder) {
  if (auto valid = validate_string_pointers(manifest.strings, strings_folder); !valid) return valid;
  for (const auto& [name, profile] : manifest.profiles) {
    const toml::table* table = profile.node().as_table();
    const toml::table* strings = table != nullptr ? table->get_as<toml::table>("strings") : nullptr;
    if (strings == nullptr) continue;
    if (auto valid = validate_string_pointers(*strings, strings_folder); !valid) return valid;
  }
  return {};
}

}  // namespace

// Each kind that carries a text maps to the index of its string alternative; other kinds give
// nullptr. The pointer borrows from this error and is valid only while the error lives.
const std::string* RegistryError::text() const {
  switch (kind()) {
    case Kind::NotRegistered: return std::get_if<2>(this);
    case Kind::BadRecord: return std::get_if<3>(this);
    case Kind::InvalidProfileName: return std::get_if<4>(this);
    case Kind::ProfileShadowsShipped: return std::get_if<5>(this);
    case Kind::ProfileNotFound: return std::get_if<6>(this);
    case Kind::ShippedProfileImmutable: return std::get_if<7>(this);
    case Kind::BadStringPointer: return std::get_if<8>(this);
    default: return nullptr;
  }
}

// Applied to adapter names and user profile names before either becomes part of a path under the
// root.
bool is_usable_name(std::string_view name) { return store::is_plain_folder_name(name); }

// Splits at the first colon. "foo:dev" gives name "foo" and profile "dev"; "foo" gives no profile;
// "foo:" gives an empty but present profile; "a:b:c" gives "a" and profile "b:c".
AdapterSpec split_adapter_spec(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos) return AdapterSpec{std::string(reference), std::nullopt};
  return AdapterSpec{std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// A folder means its manifest.toml; any other path is taken as the manifest file itself.
fs::path source_manifest_path(const fs::path& path) {
  return sys::is_folder(path) ? path / "manifest.toml" : path;
}

// Copy records keep their content under root/<name>. Pointer records use the source_dir saved at
// registration, so strings_dir then names the source's strings folder.
fs::path content_dir(const fs::path& root, const AdapterRecord& record) {
  return record.mode == RecordMode::Copy ? root / fs::path(record.name) : fs::path(record.source_dir);
}

fs::path strings_dir(const fs::path& root, const AdapterRecord& record) {
  return content_dir(root, record) / "strings";
}

// The layout is root/<name>/manifest.toml for a copied manifest and
// root/<name>/profiles/<profile>.toml for user profiles.
fs::path copied_manifest_path(const fs::path& root, std::string_view name) {
  return root / fs::path(name) / "manifest.toml";
}

fs::path profiles_dir(const fs::path& root, std::string_view name) { return root / fs::path(name) / "profiles"; }

fs::path user_profile_path(const fs::path& root, std::string_view name, std::string_view profile) {
  return profiles_dir(root, name) / fs::path(fmt::format("{}.toml", profile));
}

sys::IoResult<void> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  // Cut short at a NUL, the listing would copy another folder.
  if (sys::holds_nul(from.native())) return sys::io_fail(sys::nul_in_path_error());
  // The target is made first, so an empty source folder still yields an empty target folder.
  if (auto made = sys::create_dir_all(to); !made) return made;
  std::error_code ec;
  fs::directory_iterator entries(from, ec);
  // increment(ec) is used instead of ++, so that a listing error lands in ec and ends the loop
  // rather than throwing.
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::directory_entry& entry = *entries;
    const fs::path target = to / entry.path().filename();
    // The entry's own type: a link to a folder is copied as a file, by its content.
    const fs::file_status own = entry.symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(own)) {
      if (auto copied = copy_dir_recursive(entry.path(), target); !copied) return copied;
    } else {
      // Not std::filesystem::copy_file: it checks the type by name and then opens
      // the file plainly, so a FIFO put there in between would hold the
      // registration. This one refuses, once open, what is not a regular file, and
      // a file copied onto itself (a truncation would empty it).
      if (auto copied = sys::copy_regular_file(entry.path(), target); !copied) return copied;
    }
  }
  // A listing or status error is reported after the loop. What was already copied stays in place.
  if (ec) return sys::io_fail(io_error_of(ec));
  return {};
}

// The order is read, parse, choose the mode, validate pointers, check the name, and only then
// create files. A bad manifest or pointer therefore changes nothing under root. In Copy mode the
// manifest text is written verbatim, not re-serialized.
RegistryResult<InstalledAdapter> register_adapter(const fs::path& root, const fs::path& source,
                                                  std::uint64_t registered_at_ms) {
  const fs::path manifest_path = source_manifest_path(source);
  auto text = sys::read_file_utf8(manifest_path);
  if (!text) return std::unexpected(RegistryError::io(std::move(text.error())));
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(RegistryError::manifest(std::move(manifest.error())));

  const RecordMode mode = mode_of(*manifest);
  // For a Pointer record this text is where load_manifest later looks for the manifest.
  std::string source_dir = source_folder_text(manifest_path);
  // Pointers are checked against the source in both modes, never against a copy.
  const fs::path source_strings = fs::path(source_dir) / "strings";
  if (auto valid = validate_all_string_pointers(*manifest, source_strings); !valid) {
    return std::unexpected(std::move(valid.error()));
  }

  AdapterRecord record{manifest->adapter.name, manifest->adapter.kind, mode, std::move(source_dir), registered_at_ms,
                       true};
  // Refused before anything is created: such a name would leave the registry root
  // or, holding a NUL, be cut short by the system.
  if (!is_usable_name(record.name)) {
    return std::unexpected(RegistryError::io(sys::IoError::custom(
        sys::IoErrorKind::InvalidInput,
        fmt::format("adapter name {} is not usable as a folder name", sys::debug_quote(record.name)))));
  }
  // The folder is needed in both modes, since the record is written inside it.
  if (auto made = sys::create_dir_all(root / fs::path(record.name)); !made) {
    return std::unexpected(RegistryError::io(std::move(made.error())));
  }
  if (mode == RecordMode::Copy) {
    if (auto written = store::write_atomic(copied_manifest_path(root, record.name), *text); !written) {
      return std::unexpected(RegistryError::io(std::move(written.error())));
    }
    // A missing strings folder is not an error: any pointer was already found to name an existing
    // file in it, so without the folder there are no pointers to copy for.
    if (sys::is_folder(source_strings)) {
      if (auto copied = copy_dir_recursive(source_strings, strings_dir(root, record)); !copied) {
        return std::unexpected(RegistryError::io(std::move(copied.error())));
      }
    }
  }
  // The record comes last, so a registration that fails earlier leaves no new record.
  if (auto written = write_record(root, record); !written) return std::unexpected(std::move(written.error()));
  // The manifest is returned as parsed, with no profile applied.
  return InstalledAdapter{std::move(record), std::move(*manifest)};
}

// A Pointer record's manifest is read from the source on every load. A missing source file there
// becomes a deferred_manifest error naming the adapter and source folder; in Copy mode it is a
// plain I/O error.
RegistryResult<Manifest> load_manifest(const fs::path& root, const AdapterRecord& record) {
  const bool pointer = record.mode == RecordMode::Pointer;
  const fs::path path =
      pointer ? source_manifest_path(fs::path(record.source_dir)) : copied_manifest_path(root, record.name);
  auto text = sys::read_file_utf8(path);
  if (!text) {
    if (pointer && text.error().kind == sys::IoErrorKind::NotFound) {
      return std::unexpected(RegistryError::deferred_manifest(record.name, record.source_dir));
    }
    return std::unexpected(RegistryError::io(std::move(text.error())));
  }
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(RegistryError::manifest(std::move(manifest.error())));
  return std::move(*manifest);
}

RegistryResult<records::TomlValue> read_user_profile(const fs::path& root, std::string_view name,
                                                     std::string_view profile) {
  const fs::path path = user_profile_path(root, name, profile);
  // A missing file is reported as profile_not_found before any read is tried.
  if (!sys::has_metadata(path)) return std::unexpected(RegistryError::profile_not_found(std::string(profile)));
  auto text = sys::read_file_utf8(path);
  if (!text) return std::unexpected(RegistryError::io(std::move(text.error())));
  auto table = records::parse_toml(*text);
  // The parser's message is dropped; the error names the profile as "profiles/<profile>".
  if (!table) return std::unexpected(RegistryError::bad_record(fmt::format("profiles/{}", profile)));
  return records::TomlValue(std::make_unique<toml::table>(std::move(*table)));
}

RegistryResult<Manifest> resolve_profile(const Manifest& manifest, const fs::path& root, std::string_view name,
                                         const std::optional<std::string>& profile) {
  // With no profile requested, the manifest is returned as a copy, unchanged.
  if (!profile) return manifest;
  // A shipped profile hides a user profile file of the same name.
  if (manifest.profiles.contains(*profile)) {
    auto applied = apply_shipped_profile(manifest, *profile);
    if (!applied) return std::unexpected(RegistryError::manifest(std::move(applied.error())));
    return std::move(*applied);
  }
  // Shipped names are looked up before this check, so only user profile names must be usable
  // folder names. An unusable one is reported as not found, and no path is built from it.
  if (!is_usable_name(*profile)) return std::unexpected(RegistryError::profile_not_found(*profile));
  auto overlay = read_user_profile(root, name, *profile);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  auto applied = apply_profile(manifest, overlay->node());
  if (!applied) return std::unexpected(RegistryError::manifest(std::move(applied.error())));
  return std::move(*applied);
}

// For "foo:dev", the record of "foo" is read, its manifest loaded, and profile "dev" applied. An
// unusable name and an inactive record both report not_registered, the same error read_record
// gives for a missing record.
RegistryResult<InstalledAdapter> load_adapter(const fs::path& root, std::string_view reference) {
  AdapterSpec spec = split_adapter_spec(reference);
  if (!is_usable_name(spec.name)) return std::unexpected(RegistryError::not_registered(std::move(spec.name)));
  auto record = read_record(root, spec.name);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!record->active) return std::unexpected(RegistryError::not_registered(std::move(spec.name)));
  auto manifest = load_manifest(root, *record);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto resolved = resolve_profile(*manifest, root, spec.name, spec.profile);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return InstalledAdapter{std::move(*record), std::move(*resolved)};
}

}  // namespace kiv::runtime
