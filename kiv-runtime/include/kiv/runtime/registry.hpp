// The adapter registry: installing and loading adapters, their record.toml, string pointers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "kiv/records/instantiate.hpp"
#include "kiv/records/schema.hpp"
#include "kiv/records/toml.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/manifest_sections.hpp"
#include "kiv/sys/io_error.hpp"

namespace kiv::runtime {

// Copy: the registry keeps its own manifest.toml (and strings folder); pointer: it
// keeps only the record and reads the manifest from the source folder.
enum class RecordMode : std::uint8_t { Copy, Pointer };

// The content of record.toml. Read with every key required; written by write_record.
struct AdapterRecord {
  std::string name{};  // the manifest's [adapter] name as written; the adapter's folder name
  manifest::AdapterKind kind = manifest::AdapterKind::Harness;
  RecordMode mode = RecordMode::Copy;
  std::string source_dir{};  // the folder that held the registered manifest
  std::uint64_t registered_at_ms = 0;  // the caller's clock, stored unchanged
  bool active = true;  // false only when edited from outside; loading then refuses the adapter
  bool operator==(const AdapterRecord&) const = default;
};

// A pointer-mode adapter whose manifest is missing from its source folder.
struct DeferredManifest {
  std::string adapter;  // the record's name
  std::string dir;      // the record's source_dir
  bool operator==(const DeferredManifest&) const = default;
};

// The error of every registry operation. Its debug text (records::debug_text) reads
// e.g. NotRegistered("x"), Manifest(Validation("...")) or
// DeferredManifest { adapter: "x", dir: "/src" }.
struct RegistryError : std::variant<sys::IoError, ManifestError, std::string, std::string, std::string, std::string,
                                    std::string, std::string, std::string, DeferredManifest> {
  using Base = std::variant<sys::IoError, ManifestError, std::string, std::string, std::string, std::string,
                            std::string, std::string, std::string, DeferredManifest>;
  enum class Kind : std::uint8_t {
    Io,
    Manifest,
    NotRegistered,
    BadRecord,
    InvalidProfileName,     // never produced here
    ProfileShadowsShipped,  // never produced here
    ProfileNotFound,
    ShippedProfileImmutable,  // never produced here
    BadStringPointer,
    DeferredManifest,
  };

  static RegistryError io(sys::IoError error) { return {Base(std::in_place_index<0>, std::move(error))}; }
  static RegistryError manifest(ManifestError error) { return {Base(std::in_place_index<1>, std::move(error))}; }
  static RegistryError not_registered(std::string name) { return {Base(std::in_place_index<2>, std::move(name))}; }
  static RegistryError bad_record(std::string text) { return {Base(std::in_place_index<3>, std::move(text))}; }
  static RegistryError profile_not_found(std::string name) { return {Base(std::in_place_index<6>, std::move(name))}; }
  static RegistryError bad_string_pointer(std::string message) {
    return {Base(std::in_place_index<8>, std::move(message))};
  }
  static RegistryError deferred_manifest(std::string adapter, std::string dir) {
    return {Base(std::in_place_index<9>, DeferredManifest{std::move(adapter), std::move(dir)})};
  }

  Kind kind() const { return static_cast<Kind>(index()); }
  const sys::IoError* io_error() const { return std::get_if<0>(this); }
  const ManifestError* manifest_error() const { return std::get_if<1>(this); }
  const DeferredManifest* deferred() const { return std::get_if<9>(this); }
  // The payload of the variants that carry a text.
  const std::string* text() const;

  bool operator==(const RegistryError& other) const {
    return static_cast<const Base&>(*this) == static_cast<const Base&>(other);
  }
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

// A registered adapter: its record and its manifest.
struct InstalledAdapter {
  AdapterRecord record;
  Manifest manifest;
  bool operator==(const InstalledAdapter&) const = default;
};

// An adapter reference split at its first ':'.
struct AdapterSpec {
  std::string name;
  std::optional<std::string> profile;  // everything after the first ':', possibly empty
  bool operator==(const AdapterSpec&) const = default;
};

// ----- record.toml -----------------------------------------------------------------

// root/name/record.toml; checks nothing.
std::filesystem::path record_path(const std::filesystem::path& root, std::string_view name);

// NotRegistered when nothing is at the record's path, Io when it cannot be read as
// UTF-8 text, BadRecord (the requested name) when the text is not a record.
RegistryResult<AdapterRecord> read_record(const std::filesystem::path& root, std::string_view name);

// The six lines of record.toml, keys in declaration order; a registered_at_ms above
// the largest TOML integer has no text and fails with the writer's message.
records::WriteResult<std::string> record_text(const AdapterRecord& record);

// Replaces the record's file whole; BadRecord "name: message" when the record has
// no text, Io when it cannot be written. The adapter's folder must exist.
RegistryResult<void> write_record(const std::filesystem::path& root, const AdapterRecord& record);

// ----- the registry ----------------------------------------------------------------

// Not empty, neither "." nor "..", and free of '/', '\\', ':' and NUL (a NUL would
// cut the name short in a system call).
bool is_usable_name(std::string_view name);

// Installs, or installs again, the manifest in `source` (a folder holding
// manifest.toml, or the manifest file). The manifest returned has no profile applied.
// An adapter name unusable as a folder name fails as Io of kind InvalidInput.
RegistryResult<InstalledAdapter> register_adapter(const std::filesystem::path& root, const std::filesystem::path& source,
                                                  std::uint64_t registered_at_ms);

// The adapter of a reference name[:profile], its manifest with the profile applied.
RegistryResult<InstalledAdapter> load_adapter(const std::filesystem::path& root, std::string_view reference);

AdapterSpec split_adapter_spec(std::string_view reference);

// path/manifest.toml when the path is a folder (links followed), else the path.
std::filesystem::path source_manifest_path(const std::filesystem::path& path);

// root/name in copy mode, the record's source_dir in pointer mode.
std::filesystem::path content_dir(const std::filesystem::path& root, const AdapterRecord& record);
std::filesystem::path strings_dir(const std::filesystem::path& root, const AdapterRecord& record);
std::filesystem::path copied_manifest_path(const std::filesystem::path& root, std::string_view name);
std::filesystem::path profiles_dir(const std::filesystem::path& root, std::string_view name);
std::filesystem::path user_profile_path(const std::filesystem::path& root, std::string_view name,
                                        std::string_view profile);

// Copies the tree: folders (by their own type, links not followed) recursively, every
// other entry by its content (links followed, sys::copy_regular_file), replacing files
// of the same name; an entry that is no regular file fails the copy, without waiting.
// The first failure ends the copy; what was copied stays. A source or destination
// path holding a NUL is refused as InvalidInput before anything is made.
sys::IoResult<void> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// The manifest of a registered adapter: the registry's copy, or in pointer mode the
// one in the source folder (DeferredManifest while it is missing there).
RegistryResult<Manifest> load_manifest(const std::filesystem::path& root, const AdapterRecord& record);

// The manifest with the profile applied: a shipped profile first, else the user
// profile file of the adapter.
RegistryResult<Manifest> resolve_profile(const Manifest& manifest, const std::filesystem::path& root,
                                         std::string_view name, const std::optional<std::string>& profile);

// The top-level table of root/name/profiles/<profile>.toml.
RegistryResult<records::TomlValue> read_user_profile(const std::filesystem::path& root, std::string_view name,
                                                     std::string_view profile);

// ----- string pointers -------------------------------------------------------------

// One component of a path text read by the Windows path grammar, on every platform:
// a prefix (drive letter with colon, \\server\share, \\?\..., \\.\...), the root (a
// leading separator), ".", "..", or an ordinary name.
enum class PathComponentKind : std::uint8_t { Prefix, Root, Current, Parent, Normal };

struct PathComponent {
  PathComponentKind kind;
  std::string_view text;
  bool operator==(const PathComponent&) const = default;
};

// The components of the text; both slash and backslash separate them.
std::vector<PathComponent> path_components(std::string_view text);

// True for a prefix, the root and "..": components that lead out of a folder.
bool is_escaping_component(const PathComponent& component);

// The strings folder joined with the pointer text as written, or the message why the
// pointer is no plain relative path.
std::expected<std::filesystem::path, std::string> resolve_string_pointer(const std::filesystem::path& strings_folder,
                                                                          std::string_view pointer);

// A slot that keeps the message of the first pointer that fails.
using PointerFailure = std::optional<std::string>;

// Fills an empty slot when the pointer breaks the path rule or names nothing.
void check_string_pointer(PointerFailure& failure, const std::filesystem::path& strings_folder,
                          std::string_view pointer);

// Checks every pointer of the table in key order, depth first; arrays are not
// entered. Tables nesting deeper than records::kMaxTomlDepth fill the slot.
void walk_string_pointers(const toml::table& table, PointerFailure& failure,
                          const std::filesystem::path& strings_folder);

// BadStringPointer with the message of the first failing pointer.
RegistryResult<void> validate_string_pointers(const toml::table& table, const std::filesystem::path& strings_folder);

}  // namespace kiv::runtime

namespace kiv::records {

template <>
struct EnumSchema<runtime::RecordMode> {
  static constexpr std::array<std::string_view, 2> spellings{"copy", "pointer"};
  static constexpr std::array<std::string_view, 2> debug_names{"Copy", "Pointer"};
  static constexpr std::string_view expecting = "enum RecordMode";
};

template <>
struct RecordSchema<runtime::AdapterRecord> {
  using R = runtime::AdapterRecord;
  static constexpr std::string_view name = "AdapterRecord";
  static constexpr auto fields = std::make_tuple(required("name", &R::name),
                                                 required("kind", &R::kind),
                                                 required("mode", &R::mode),
                                                 required("source_dir", &R::source_dir),
                                                 required("registered_at_ms", &R::registered_at_ms),
                                                 required("active", &R::active));
  static constexpr bool positional = false;
};

template <>
struct RecordSchema<runtime::DeferredManifest> {
  static constexpr std::string_view name = "DeferredManifest";
  static constexpr auto fields = std::make_tuple(required("adapter", &runtime::DeferredManifest::adapter),
                                                 required("dir", &runtime::DeferredManifest::dir));
};

template <>
struct VariantSchema<runtime::RegistryError> {
  using variant_type = runtime::RegistryError::Base;
  static constexpr std::string_view name = "RegistryError";
  static constexpr std::array<std::string_view, 10> tags{"Io",
                                                         "Manifest",
                                                         "NotRegistered",
                                                         "BadRecord",
                                                         "InvalidProfileName",
                                                         "ProfileShadowsShipped",
                                                         "ProfileNotFound",
                                                         "ShippedProfileImmutable",
                                                         "BadStringPointer",
                                                         "DeferredManifest"};
};

// Compiled once, in this component's records_instances.cpp.
KIV_EXTERN_TOML_RECORD(runtime::AdapterRecord);
KIV_EXTERN_DEBUG_TEXT(runtime::DeferredManifest);
KIV_EXTERN_DEBUG_TEXT(runtime::RegistryError);

}  // namespace kiv::records
