// The section records of an adapter's manifest.toml and their enumerations, each
// declared once for the generic TOML readers and writers of kiv-records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kiv/records/instantiate.hpp"
#include "kiv/records/schema.hpp"
#include "kiv/records/toml.hpp"

namespace kiv::runtime::manifest {

// Every member carries an initialiser, so that a record built with designated
// initialisers leaves the others at their defaults without a warning.

// ----- enumerations (the underlying value is the index of the spelling) -----

enum class AdapterKind : std::uint8_t { Harness, Shell };
// Spelled post_spawn and uuid_inject; as with every enum here, reordering enumerators changes
// which spelling each reads and writes, since the value indexes the spellings array.
enum class SessionIdSource : std::uint8_t { PostSpawn, UuidInject };
// Native is 2, so it reads and writes as spellings[2], "native".
enum class HistoryStrategy : std::uint8_t { Fetcher, LocateNormalize, Native };
// Used only as list items of Inject::activity and Inject::idle.
enum class InjectMethod : std::uint8_t { Pty, Hook, Relay, Http };
enum class EnvDirection : std::uint8_t { Inject, Read };
enum class UpdateAvenue : std::uint8_t { Delegated, FilePull, GhRelease };
// Has no default function; Shell holds it as an optional, so it may simply be absent.
enum class Broadcast : std::uint8_t { Subnet, SameNode, None };
// Shares the Http and Relay names with InjectMethod, but as a separate enum class its values never
// convert into InjectMethod ones.
enum class CommandReceipt : std::uint8_t { Http, Stdin, Relay };
// Serves both Shell and ShellCapability; None is 0, the value default_require_approval returns.
enum class ShellApproval : std::uint8_t { None, Remembered, Always };
// Reject is 0, the value default_over_cap returns and Shell's initialiser holds.
enum class OverCap : std::uint8_t { Reject, Approve };

// Default function of Adapter's defaulted kind field; it returns the same Harness as the member
// initialiser, so a manifest without kind and a value-initialised Adapter agree on it.
inline AdapterKind default_adapter_kind() { return AdapterKind::Harness; }
// Given to both require_approval fields, in Shell and ShellCapability, each paired with
// omit_when_default; it returns None like both member initialisers.
inline ShellApproval default_require_approval() { return ShellApproval::None; }
// Paired with omit_when_default<OverCap> on Shell::over_cap; Reject matches that member's
// initialiser.
inline OverCap default_over_cap() { return OverCap::Reject; }

// ----- [adapter] and identity -----

struct Adapter {
  // Required in the schema below, like version and min_kiv_core_version; a manifest lacking any of
  // the three fails to read.
  std::string name{};
  AdapterKind kind = AdapterKind::Harness;
  std::string version{};
  std::string min_kiv_core_version{};
  // Listed, like host_binaries, so the key may be left out of [adapter], as the bench manifests
  // leave it.
  std::vector<std::string> hostable_types{};
  std::optional<std::string> shortcut_basename{};
  std::vector<std::string> host_binaries{};
  bool operator==(const Adapter&) const = default;
};

struct Identity {
  // Required by the schema, so the PostSpawn initialiser only matters for records built in code.
  SessionIdSource session_id_source = SessionIdSource::PostSpawn;
  std::optional<std::string> parent_ancestor_name{};
  bool operator==(const Identity&) const = default;
};

// ----- [digest] and [history] -----

// The counts have the width of the projection options they override.
struct Digest {
  // The one required key of Digest; the four others are optional.
  std::string extractor{};
  std::optional<std::string> source{};
  // Optional, so an absent count, which overrides nothing, differs from an explicit 0.
  std::optional<std::uint64_t> window_turns{};
  std::optional<std::uint64_t> arg_truncation{};
  // optional<bool> keeps three states, absent, true and false, so an explicit false can override
  // the option too.
  std::optional<bool> sprint_collapse{};
  bool operator==(const Digest&) const = default;
};

struct History {
  // Required in the schema; the Fetcher initialiser covers only records built in code.
  HistoryStrategy strategy = HistoryStrategy::Fetcher;
  // fetcher, locate_template and normalize_command are all optional whatever the strategy; this
  // record does not tie any of them to one.
  std::optional<std::string> fetcher{};
  std::optional<std::string> locate_template{};
  std::optional<std::string> normalize_command{};
  bool operator==(const History&) const = default;
};

// ----- inject and [message-idle-translation-binary] -----

struct Inject {
  // Both lists keep the order of their TOML arrays, spelled from the InjectMethod set, such as
  // ["pty", "hook"].
  std::vector<InjectMethod> activity{};
  std::vector<InjectMethod> idle{};
  bool operator==(const Inject&) const = default;
};

struct IdleTranslationBinary {
  // The sole field, and required, so a [message-idle-translation-binary] table without path fails
  // to read.
  std::string path{};
  bool operator==(const IdleTranslationBinary&) const = default;
};

// ----- [session] -----

struct SessionRole {
  // The only required key of a role; a role table present without command fails to read.
  std::string command{};
  std::optional<std::string> cwd{};
  std::optional<std::string> recursion_guard_env{};
  bool detach = false;
  std::vector<std::string> env_remove{};
  std::vector<std::string> keys{};
  bool operator==(const SessionRole&) const = default;
};

// Always held by a manifest; a value-initialised Session is the default of a missing table.
struct Session {
  // Both dirs and all seven roles are optional, each role read as its own sub-table under
  // [session].
  std::optional<std::string> commune_dir{};
  std::optional<std::string> signoff_dir{};
  std::optional<SessionRole> self{};
  std::optional<SessionRole> resume{};
  std::optional<SessionRole> mirelo_init{};
  std::optional<SessionRole> mirelo_resume{};
  std::optional<SessionRole> echo_commune{};
  std::optional<SessionRole> signoff{};
  std::optional<SessionRole> notif{};

  // True when all nine fields are absent; the manifest then leaves the table out.
  bool is_empty() const {
    // A field added to Session must join this chain too, or a Session holding only that field
    // would count as empty and be left out.
    return !commune_dir && !signoff_dir && !self && !resume && !mirelo_init && !mirelo_resume && !echo_commune &&
           !signoff && !notif;
  }
  bool operator==(const Session&) const = default;
};

// ----- [env.NAME] -----

struct EnvVar {
  // Required; value and channel are optional.
  EnvDirection direction = EnvDirection::Inject;
  std::optional<std::string> value{};
  std::optional<std::string> channel{};
  bool operator==(const EnvVar&) const = default;
};

// ----- [update] -----

struct Update {
  // Required; the Delegated initialiser matters only for records built in code.
  UpdateAvenue avenue = UpdateAvenue::Delegated;
  std::optional<std::string> command{};
  std::optional<std::string> repo{};
  std::optional<std::string> path_regex{};
  std::optional<std::string> asset{};
  std::optional<std::string> signing_key{};
  // self_verifies and version_check are defaulted and start false.
  bool self_verifies = false;
  bool version_check = false;
  std::optional<std::string> uninstall{};
  bool operator==(const Update&) const = default;
};

// ----- [[hints]] and [hooks.NAME] -----

struct Hint {
  // Listed, so a hint may have no keywords; text is its only required key.
  std::vector<std::string> keywords{};
  std::string text{};
  bool regex = false;
  bool operator==(const Hint&) const = default;
};

// The hook's name is its key in the manifest's `hooks` table, not a field.
struct Hook {
  // Required; reads is listed and can_inject defaulted, so a hook table needs only fires.
  std::string fires{};
  std::vector<std::string> reads{};
  bool can_inject = false;
  bool operator==(const Hook&) const = default;
};

// ----- [shell] and its sub-tables -----

struct Sensory {
  std::vector<std::string> types{};
  // Given to omit_when for Shell's sensory field, so an empty list keeps the sub-table out, as
  // Session::is_empty does for [session].
  bool is_empty() const { return types.empty(); }
  bool operator==(const Sensory&) const = default;
};

// The same shape as Sensory, but a type of its own with its own name in messages.
struct Drive {
  std::vector<std::string> types{};
  bool is_empty() const { return types.empty(); }
  bool operator==(const Drive&) const = default;
};

struct Tunnel {
  bool enable = false;
  std::optional<std::string> protocol{};
  // True only when enable is false and protocol absent; a disabled tunnel that names a protocol is
  // not default and is still written.
  bool is_default() const { return !enable && !protocol; }
  bool operator==(const Tunnel&) const = default;
};

struct ShellCapability {
  // Each capability is keyed by its name in Shell::capabilities, as hooks are in the manifest.
  std::vector<std::string> args{};
  ShellApproval require_approval = ShellApproval::None;
  std::optional<std::string> class_key{};
  bool operator==(const ShellCapability&) const = default;
};

struct Shell {
  // The only required key of [shell]; every other field is optional, defaulted or listed.
  std::string spawn{};
  bool ephemeral = false;
  // An absent broadcast differs from Broadcast::None, which is written "none".
  std::optional<Broadcast> broadcast{};
  std::optional<CommandReceipt> command_receipt{};
  std::optional<std::string> pre_close{};
  std::optional<std::uint64_t> close_timeout_ms{};
  bool persistent = false;
  std::optional<std::string> wake_command{};
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<std::uint32_t> max_instances_per_owner{};
  OverCap over_cap = OverCap::Reject;
  std::map<std::string, ShellCapability> capabilities{};  // ascending byte order of the names
  // Sensory, Drive and Tunnel are always held, never optional; the schema leaves each out of the
  // written table when its is_empty or is_default holds.
  Sensory sensory{};
  Drive drive{};
  Tunnel tunnel{};
  bool operator==(const Shell&) const = default;
};

}  // namespace kiv::runtime::manifest

namespace kiv::records {

// ----- enumeration declarations -----

template <>
struct EnumSchema<runtime::manifest::AdapterKind> {
  // Indexed by the enumerator's value: Harness is 0, so it reads and writes "harness" and shows as
  // "Harness"; both arrays must grow together when an enumerator is added.
  static constexpr std::array<std::string_view, 2> spellings{"harness", "shell"};
  static constexpr std::array<std::string_view, 2> debug_names{"Harness", "Shell"};
  // The wording a message gives for the expected type when a value matches no spelling.
  static constexpr std::string_view expecting = "enum AdapterKind";
};

template <>
struct EnumSchema<runtime::manifest::SessionIdSource> {
  // Lower snake case spellings against CamelCase debug names, the pattern every enum here follows
  // except Broadcast's "same-node".
  static constexpr std::array<std::string_view, 2> spellings{"post_spawn", "uuid_inject"};
  static constexpr std::array<std::string_view, 2> debug_names{"PostSpawn", "UuidInject"};
  static constexpr std::string_view expecting = "enum SessionIdSource";
};

template <>
struct EnumSchema<runtime::manifest::HistoryStrategy> {
  static constexpr std::array<std::string_view, 3> spellings{"fetcher", "locate_normalize", "native"};
  static constexpr std::array<std::string_view, 3> debug_names{"Fetcher", "LocateNormalize", "Native"};
  static constexpr std::string_view expecting = "enum HistoryStrategy";
};

// InjectMethod, Broadcast and CommandReceipt have no name of their own in messages.
template <>
struct EnumSchema<runtime::manifest::InjectMethod> {
  static constexpr std::array<std::string_view, 4> spellings{"pty", "hook", "relay", "http"};
  static constexpr std::array<std::string_view, 4> debug_names{"Pty", "Hook", "Relay", "Http"};
  static constexpr std::string_view expecting = "a string";
};

template <>
struct EnumSchema<runtime::manifest::EnvDirection> {
  static constexpr std::array<std::string_view, 2> spellings{"inject", "read"};
  static constexpr std::array<std::string_view, 2> debug_names{"Inject", "Read"};
  static constexpr std::string_view expecting = "enum EnvDirection";
};

template <>
struct EnumSchema<runtime::manifest::UpdateAvenue> {
  static constexpr std::array<std::string_view, 3> spellings{"delegated", "file_pull", "gh_release"};
  static constexpr std::array<std::string_view, 3> debug_names{"Delegated", "FilePull", "GhRelease"};
  static constexpr std::string_view expecting = "enum UpdateAvenue";
};

template <>
struct EnumSchema<runtime::manifest::Broadcast> {
  // "same-node" keeps its hyphen, so a manifest must use exactly that spelling.
  static constexpr std::array<std::string_view, 3> spellings{"subnet", "same-node", "none"};
  static constexpr std::array<std::string_view, 3> debug_names{"Subnet", "SameNode", "None"};
  static constexpr std::string_view expecting = "a string";
};

template <>
struct EnumSchema<runtime::manifest::CommandReceipt> {
  static constexpr std::array<std::string_view, 3> spellings{"http", "stdin", "relay"};
  static constexpr std::array<std::string_view, 3> debug_names{"Http", "Stdin", "Relay"};
  static constexpr std::string_view expecting = "a string";
};

template <>
struct EnumSchema<runtime::manifest::ShellApproval> {
  // "none" sits at index 0 to match ShellApproval::None, the default both require_approval fields
  // use.
  static constexpr std::array<std::string_view, 3> spellings{"none", "remembered", "always"};
  static constexpr std::array<std::string_view, 3> debug_names{"None", "Remembered", "Always"};
  static constexpr std::string_view expecting = "enum ShellApproval";
};

template <>
struct EnumSchema<runtime::manifest::OverCap> {
  static constexpr std::array<std::string_view, 2> spellings{"reject", "approve"};
  static constexpr std::array<std::string_view, 2> debug_names{"Reject", "Approve"};
  static constexpr std::string_view expecting = "enum OverCap";
};

// ----- record declarations -----

template <>
struct RecordSchema<runtime::manifest::Adapter> {
  using R = runtime::manifest::Adapter;
  // The record's own name, the one messages show for it.
  static constexpr std::string_view name = "Adapter";
  // Field keys are the TOML spellings, each tagged by how absence is handled: required, defaulted,
  // optional or listed.
  static constexpr auto fields = std::make_tuple(
      required("name", &R::name),
      defaulted("kind", &R::kind, &runtime::manifest::default_adapter_kind),
      required("version", &R::version),
      required("min_kiv_core_version", &R::min_kiv_core_version),
      listed("hostable_types", &R::hostable_types),
      optional("shortcut_basename", &R::shortcut_basename),
      listed("host_binaries", &R::host_binaries));
};

template <>
struct RecordSchema<runtime::manifest::Identity> {
  using R = runtime::manifest::Identity;
  static constexpr std::string_view name = "Identity";
  static constexpr auto fields = std::make_tuple(required("session_id_source", &R::session_id_source),
                                                 optional("parent_ancestor_name", &R::parent_ancestor_name));
};

template <>
struct RecordSchema<runtime::manifest::Digest> {
  using R = runtime::manifest::Digest;
  static constexpr std::string_view name = "Digest";
  static constexpr auto fields = std::make_tuple(
      required("extractor", &R::extractor),           optional("source", &R::source),
      optional("window_turns", &R::window_turns),     optional("arg_truncation", &R::arg_truncation),
      optional("sprint_collapse", &R::sprint_collapse));
};

template <>
struct RecordSchema<runtime::manifest::History> {
  using R = runtime::manifest::History;
  static constexpr std::string_view name = "History";
  static constexpr auto fields = std::make_tuple(
      required("strategy", &R::strategy), optional("fetcher", &R::fetcher),
      optional("locate_template", &R::locate_template), optional("normalize_command", &R::normalize_command));
};

template <>
struct RecordSchema<runtime::manifest::Inject> {
  using R = runtime::manifest::Inject;
  static constexpr std::string_view name = "Inject";
  // Both lists may be absent, so an inject table can be empty.
  static constexpr auto fields = std::make_tuple(listed("activity", &R::activity), listed("idle", &R::idle));
};

template <>
struct RecordSchema<runtime::manifest::IdleTranslationBinary> {
  using R = runtime::manifest::IdleTranslationBinary;
  static constexpr std::string_view name = "IdleTranslationBinary";
  static constexpr auto fields = std::make_tuple(required("path", &R::path));
};

template <>
struct RecordSchema<runtime::manifest::SessionRole> {
  using R = runtime::manifest::SessionRole;
  static constexpr std::string_view name = "SessionRole";
  static constexpr auto fields = std::make_tuple(
      required("command", &R::command),   optional("cwd", &R::cwd),
      optional("recursion_guard_env", &R::recursion_guard_env),
      defaulted("detach", &R::detach),    listed("env_remove", &R::env_remove),
      listed("keys", &R::keys));
};

template <>
struct RecordSchema<runtime::manifest::Session> {
  using R = runtime::manifest::Session;
  static constexpr std::string_view name = "Session";
  // Every field is optional, so any mix of roles reads, including none at all.
  static constexpr auto fields = std::make_tuple(
      optional("commune_dir", &R::commune_dir),     optional("signoff_dir", &R::signoff_dir),
      optional("self", &R::self),                   optional("resume", &R::resume),
      optional("mirelo_init", &R::mirelo_init),     optional("mirelo_resume", &R::mirelo_resume),
      optional("echo_commune", &R::echo_commune),   optional("signoff", &R::signoff),
      optional("notif", &R::notif));
};

template <>
struct RecordSchema<runtime::manifest::EnvVar> {
  using R = runtime::manifest::EnvVar;
  static constexpr std::string_view name = "EnvVar";
  // direction must be present: an [env.NAME] table without it fails to read, even when it has a
  // value.
  static constexpr auto fields = std::make_tuple(
      required("direction", &R::direction), optional("value", &R::value), optional("channel", &R::channel));
};

template <>
struct RecordSchema<runtime::manifest::Update> {
  using R = runtime::manifest::Update;
  static constexpr std::string_view name = "Update";
  // Only avenue is required, whichever avenue is named; command, repo, path_regex, asset,
  // signing_key and uninstall may each be absent.
  static constexpr auto fields = std::make_tuple(
      required("avenue", &R::avenue),           optional("command", &R::command),
      optional("repo", &R::repo),               optional("path_regex", &R::path_regex),
      optional("asset", &R::asset),             optional("signing_key", &R::signing_key),
      defaulted("self_verifies", &R::self_verifies), defaulted("version_check", &R::version_check),
      optional("uninstall", &R::uninstall));
};

template <>
struct RecordSchema<runtime::manifest::Hint> {
  using R = runtime::manifest::Hint;
  static constexpr std::string_view name = "Hint";
  // Each entry of the [[hints]] array of tables reads through this schema.
  static constexpr auto fields =
      std::make_tuple(listed("keywords", &R::keywords), required("text", &R::text), defaulted("regex", &R::regex));
};

template <>
struct RecordSchema<runtime::manifest::Hook> {
  using R = runtime::manifest::Hook;
  static constexpr std::string_view name = "Hook";
  static constexpr auto fields =
      std::make_tuple(required("fires", &R::fires), listed("reads", &R::reads),
                      defaulted("can_inject", &R::can_inject));
};

template <>
struct RecordSchema<runtime::manifest::Sensory> {
  using R = runtime::manifest::Sensory;
  static constexpr std::string_view name = "Sensory";
  static constexpr auto fields = std::make_tuple(listed("types", &R::types));
};

template <>
struct RecordSchema<runtime::manifest::Drive> {
  using R = runtime::manifest::Drive;
  static constexpr std::string_view name = "Drive";
  static constexpr auto fields = std::make_tuple(listed("types", &R::types));
};

template <>
struct RecordSchema<runtime::manifest::Tunnel> {
  using R = runtime::manifest::Tunnel;
  static constexpr std::string_view name = "Tunnel";
  // Neither key is required, so an empty tunnel sub-table reads as the default Tunnel.
  static constexpr auto fields = std::make_tuple(defaulted("enable", &R::enable), optional("protocol", &R::protocol));
};

template <>
struct RecordSchema<runtime::manifest::ShellCapability> {
  using R = runtime::manifest::ShellCapability;
  static constexpr std::string_view name = "ShellCapability";
  static constexpr auto fields = std::make_tuple(
      listed("args", &R::args),
      defaulted("require_approval", &R::require_approval, &runtime::manifest::default_require_approval,
                omit_when_default<runtime::manifest::ShellApproval>()),
      optional("class_key", &R::class_key));
};

template <>
struct RecordSchema<runtime::manifest::Shell> {
  using R = runtime::manifest::Shell;
  static constexpr std::string_view name = "Shell";
  // sensory, drive and tunnel pass nullptr as their default function, and each names the predicate
  // that keeps it out of the written table.
  static constexpr auto fields = std::make_tuple(
      required("spawn", &R::spawn),
      defaulted("ephemeral", &R::ephemeral),
      optional("broadcast", &R::broadcast),
      optional("command_receipt", &R::command_receipt),
      optional("pre_close", &R::pre_close),
      optional("close_timeout_ms", &R::close_timeout_ms),
      defaulted("persistent", &R::persistent),
      optional("wake_command", &R::wake_command),
      defaulted("can_shutdown", &R::can_shutdown),
      defaulted("require_approval", &R::require_approval, &runtime::manifest::default_require_approval,
                omit_when_default<runtime::manifest::ShellApproval>()),
      optional("max_instances_per_owner", &R::max_instances_per_owner),
      defaulted("over_cap", &R::over_cap, &runtime::manifest::default_over_cap,
                omit_when_default<runtime::manifest::OverCap>()),
      listed("capabilities", &R::capabilities),
      defaulted("sensory", &R::sensory, nullptr, omit_when<&runtime::manifest::Sensory::is_empty>()),
      defaulted("drive", &R::drive, nullptr, omit_when<&runtime::manifest::Drive::is_empty>()),
      defaulted("tunnel", &R::tunnel, nullptr, omit_when<&runtime::manifest::Tunnel::is_default>()));
};

// Compiled once, in this component's records_instances.cpp.
KIV_EXTERN_TOML_RECORD(runtime::manifest::Adapter);
// Each record type with a schema above has one line in this list; a new record needs a line here
// and its instance in records_instances.cpp.
KIV_EXTERN_TOML_RECORD(runtime::manifest::Identity);
KIV_EXTERN_TOML_RECORD(runtime::manifest::Digest);
KIV_EXTERN_TOML_RECORD(runtime::manifest::History);
KIV_EXTERN_TOML_RECORD(runtime::manifest::Inject);
KIV_EXTERN_TOML_RECORD(runtime::manifest::IdleTranslationBinary);
KIV_EXTERN_TOML_RECORD(runtime::manifest::SessionRole);
KIV_EXTERN_TOML_RECORD(runtime::manifest::Session);
KIV_EXTERN_TOML_RECORD(runtime::manifest::EnvVar);
KIV_EXTERN_TOML_RECORD(runtime::manifest::Update);
KIV_EXTERN_TOML_RECORD(runtime::manifest::Hint);
KIV_EXTERN_TOML_RECORD(runtime::manifest::Hook);
KIV_EXTERN_TOML_RECORD(runtime::manifest::Sensory);
KIV_EXTERN_TOML_RECORD(runtime::manifest::Drive);
KIV_EXTERN_TOML_RECORD(runtime::manifest::Tunnel);
KIV_EXTERN_TOML_RECORD(runtime::manifest::ShellCapability);
// Shell comes last; the enumerations have no such line here.
KIV_EXTERN_TOML_RECORD(runtime::manifest::Shell);

}  // namespace kiv::records
