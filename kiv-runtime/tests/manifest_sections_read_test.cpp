// Reading the manifest sections: defaults, required keys, wrong kinds, spellings and
// the array form, one table of cases per record.
#include <gtest/gtest.h>

#include "kiv/runtime/manifest_sections.hpp"
#include "toml_cases.hpp"

namespace {

using namespace kiv::runtime::manifest;
using toml_cases::expect_reads;
using toml_cases::fails;
using toml_cases::ReadCase;

// Three keys are required, and kind, the lists and the other fields take defaults. Strings are
// kept exactly as written, blanks and duplicates included, and an empty list equals an absent one.
TEST(ReadSection, Adapter) {
  // The smallest accepted adapter, shared by the cases that add only skipped keys.
  const Adapter minimal{.name = "n", .version = "1", .min_kiv_core_version = "0"};
  // The array form takes values by position in field order: name, kind, version,
  // min_kiv_core_version, then three more. A short array fails with the position of the first
  // required field it lacks. [] names 0; ["n"] names 2, because kind at 1 has a default. ["n",
  // "1", "0", "0"] fails because its second slot is kind. When several keys are missing, the first
  // in field order is named.
  const ReadCase<Adapter> cases[] = {
      {R"(v = { name = "n", version = "1", min_kiv_core_version = "0" })", minimal},
      {R"([v]
name = "n"
kind = "shell"
version = "1"
min_kiv_core_version = "0"
hostable_types = ["t", "t"]
shortcut_basename = ""
host_binaries = ["b"])",
       Adapter{.name = "n", .kind = AdapterKind::Shell, .version = "1", .min_kiv_core_version = "0",
               .hostable_types = {"t", "t"}, .shortcut_basename = "", .host_binaries = {"b"}}},
      {R"(v = { name = "", version = "", min_kiv_core_version = "" })", Adapter{}},
      {R"(v = { name = " n ", version = "1", min_kiv_core_version = "0", hostable_types = [] })",
       Adapter{.name = " n ", .version = "1", .min_kiv_core_version = "0"}},
      // Keys the record does not name are skipped whatever they hold; case counts.
      {R"(v = { name = "n", version = "1", min_kiv_core_version = "0", Kind = 7, extra = { z = [1, "x"] } })", minimal},
      {R"(v = { version = "1", min_kiv_core_version = "0" })", fails("missing field `name`")},
      {R"(v = { min_kiv_core_version = "0" })", fails("missing field `name`")},
      {R"(v = { name = "n", min_kiv_core_version = "0" })", fails("missing field `version`")},
      {R"(v = { name = "n", version = "1" })", fails("missing field `min_kiv_core_version`")},
      // A bad value is met before the missing keys are settled.
      {R"(v = { name = "n", version = 1 })", fails("invalid type: integer `1`, expected a string")},
      {R"(v = { name = "n", kind = "Harness", version = "1", min_kiv_core_version = "0" })",
       fails("unknown variant `Harness`, expected `harness` or `shell`")},
      {R"(v = { name = "n", kind = 1, version = "1", min_kiv_core_version = "0" })",
       fails("invalid type: integer `1`, expected enum AdapterKind")},
      {R"(v = { name = "n", version = "1", min_kiv_core_version = "0", hostable_types = "x" })",
       fails("invalid type: string \"x\", expected a sequence")},
      {R"(v = { name = "n", version = "1", min_kiv_core_version = "0", host_binaries = ["a", 2] })",
       fails("invalid type: integer `2`, expected a string")},
      {R"(v = "x")", fails("invalid type: string \"x\", expected struct Adapter")},
      {R"(v = [])", fails("invalid length 0, expected struct Adapter with 7 elements")},
      {R"(v = ["n"])", fails("invalid length 2, expected struct Adapter with 7 elements")},
      {R"(v = ["n", "shell", "1"])", fails("invalid length 3, expected struct Adapter with 7 elements")},
      {R"(v = ["n", "shell", "1", "0"])",
       Adapter{.name = "n", .kind = AdapterKind::Shell, .version = "1", .min_kiv_core_version = "0"}},
      {R"(v = ["n", "1", "0", "0"])", fails("unknown variant `1`, expected `harness` or `shell`")},
  };
  // Reads each text's v as an Adapter and checks either the equal record or the failure's exact
  // message.
  expect_reads<Adapter>(cases);
}

// session_id_source is required and parent_ancestor_name is optional. An empty name is held as a
// present "", unlike an absent one. Spellings use underscores, so post-spawn is refused.
TEST(ReadSection, Identity) {
  // [] fails with length 0 because the first field is required. ["post_spawn"] leaves the name
  // absent.
  const ReadCase<Identity> cases[] = {
      {R"(v = { session_id_source = "uuid_inject", parent_ancestor_name = "" })",
       Identity{SessionIdSource::UuidInject, ""}},
      {R"(v = { session_id_source = "post_spawn" })", Identity{SessionIdSource::PostSpawn, std::nullopt}},
      {R"(v = { parent_ancestor_name = "p" })", fails("missing field `session_id_source`")},
      {R"(v = { session_id_source = "post-spawn" })",
       fails("unknown variant `post-spawn`, expected `post_spawn` or `uuid_inject`")},
      {R"(v = { session_id_source = true })", fails("invalid type: boolean `true`, expected enum SessionIdSource")},
      {R"(v = 7)", fails("invalid type: integer `7`, expected struct Identity")},
      {R"(v = [])", fails("invalid length 0, expected struct Identity with 2 elements")},
      {R"(v = ["post_spawn"])", Identity{SessionIdSource::PostSpawn, std::nullopt}},
  };
  expect_reads<Identity>(cases);
}

TEST(ReadSection, Digest) {
  // The second case sets all five fields, with arg_truncation at the int64 maximum.
  const ReadCase<Digest> cases[] = {
      {R"(v = { extractor = "e" })", Digest{.extractor = "e"}},
      {R"([v]
extractor = "  e "
source = ""
window_turns = 0
arg_truncation = 9223372036854775807
sprint_collapse = false)",
       Digest{"  e ", "", 0, 9223372036854775807u, false}},
      {R"(v = { source = "s", window_turns = 1, arg_truncation = 2, sprint_collapse = true })",
       fails("missing field `extractor`")},
      {R"(v = { EXTRACTOR = "e" })", fails("missing field `extractor`")},
      {R"(v = { extractor = "e", window_turns = -1 })", fails("invalid value: integer `-1`, expected u64")},
      {R"(v = { extractor = "e", arg_truncation = 1.5 })", fails("invalid type: floating point `1.5`, expected u64")},
      {R"(v = { extractor = "e", arg_truncation = "12" })", fails("invalid type: string \"12\", expected u64")},
      {R"(v = { extractor = "e", sprint_collapse = 1 })", fails("invalid type: integer `1`, expected a boolean")},
      {R"(v = { extractor = 5 })", fails("invalid type: integer `5`, expected a string")},
      {R"(v = 1)", fails("invalid type: integer `1`, expected struct Digest")},
      {R"(v = [])", fails("invalid length 0, expected struct Digest with 5 elements")},
      {R"(v = ["e"])", Digest{.extractor = "e"}},
  };
  expect_reads<Digest>(cases);
}

// strategy is required, and the other three strings are optional. Errors for an enum with three or
// more spellings list them after "one of", while two-spelling enums say "`a` or `b`".
TEST(ReadSection, History) {
  // In ["native", "f"] the second slot is fetcher.
  const ReadCase<History> cases[] = {
      {R"(v = { strategy = "native" })", History{.strategy = HistoryStrategy::Native}},
      {R"(v = { strategy = "fetcher" })", History{.strategy = HistoryStrategy::Fetcher}},
      {R"(v = { strategy = "locate_normalize", fetcher = "", locate_template = "l", normalize_command = " n" })",
       History{HistoryStrategy::LocateNormalize, "", "l", " n"}},
      {R"(v = { fetcher = "f", locate_template = "l", normalize_command = "n" })", fails("missing field `strategy`")},
      {R"(v = { strategy = "Native" })",
       fails("unknown variant `Native`, expected one of `fetcher`, `locate_normalize`, `native`")},
      {R"(v = { strategy = "locate-normalize" })",
       fails("unknown variant `locate-normalize`, expected one of `fetcher`, `locate_normalize`, `native`")},
      {R"(v = { strategy = "native", fetcher = 1 })", fails("invalid type: integer `1`, expected a string")},
      {R"(v = true)", fails("invalid type: boolean `true`, expected struct History")},
      {R"(v = [])", fails("invalid length 0, expected struct History with 4 elements")},
      {R"(v = ["native", "f"])", History{.strategy = HistoryStrategy::Native, .fetcher = "f"}},
  };
  expect_reads<History>(cases);
}

// No field is required, so an empty table and an empty array both give the defaults. Methods keep
// their order and their duplicates, and spellings are lower-case only.
TEST(ReadSection, Inject) {
  using enum InjectMethod;
  // In [["hook"]] the inner array is the first field, activity, and idle stays empty.
  const ReadCase<Inject> cases[] = {
      {R"(v = { activity = ["pty", "hook", "pty"] })", Inject{{Pty, Hook, Pty}, {}}},
      {R"(v = { activity = ["relay"], idle = ["http"] })", Inject{{Relay}, {Http}}},
      {R"(v = {})", Inject{}},
      {R"(v = { idle = [] })", Inject{}},
      {R"(v = { Activity = ["pty"] })", Inject{}},
      {R"(v = { idle = ["PTY"] })", fails("unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http`")},
      {R"(v = { activity = "pty" })", fails("invalid type: string \"pty\", expected a sequence")},
      {R"(v = { activity = ["pty", 1] })", fails("invalid type: integer `1`, expected a string")},
      {R"(v = "x")", fails("invalid type: string \"x\", expected struct Inject")},
      {R"(v = [])", Inject{}},
      {R"(v = [["hook"]])", Inject{{Hook}, {}}},
  };
  expect_reads<Inject>(cases);
}

// One required field. The array form must hold exactly one element; a second one fails as too
// long, and the message uses the singular.
TEST(ReadSection, IdleTranslationBinary) {
  const ReadCase<IdleTranslationBinary> cases[] = {
      {R"(v = { path = "" })", IdleTranslationBinary{""}},
      {R"(v = { path = "p", other = 1 })", IdleTranslationBinary{"p"}},
      {R"(v = { other = 1 })", fails("missing field `path`")},
      {R"(v = { path = 1 })", fails("invalid type: integer `1`, expected a string")},
      {R"(v = false)", fails("invalid type: boolean `false`, expected struct IdleTranslationBinary")},
      {R"(v = [])", fails("invalid length 0, expected struct IdleTranslationBinary with 1 element")},
      {R"(v = ["p"])", IdleTranslationBinary{"p"}},
      {R"(v = ["p", "q"])", fails("invalid length 2, expected fewer elements in array")},
  };
  expect_reads<IdleTranslationBinary>(cases);
}

// Only command is required. The other fields take defaults, such as detach false, and lists keep
// their duplicates.
TEST(ReadSection, SessionRole) {
  // ["cmd"] fills only the first field, command.
  const ReadCase<SessionRole> cases[] = {
      {R"(v = { command = "c" })", SessionRole{.command = "c"}},
      {R"(v = { command = "", cwd = "w", recursion_guard_env = "G", detach = true, env_remove = ["A", "A"], keys = ["k"] })",
       SessionRole{"", "w", "G", true, {"A", "A"}, {"k"}}},
      {R"(v = { cwd = "c", detach = true })", fails("missing field `command`")},
      {R"(v = { command = "c", detach = "yes" })", fails("invalid type: string \"yes\", expected a boolean")},
      {R"(v = { command = "c", env_remove = "A" })", fails("invalid type: string \"A\", expected a sequence")},
      {R"(v = { command = "c", keys = ["k", 2] })", fails("invalid type: integer `2`, expected a string")},
      {R"(v = { command = "c", cwd = 3 })", fails("invalid type: integer `3`, expected a string")},
      {R"(v = "x")", fails("invalid type: string \"x\", expected struct SessionRole")},
      {R"(v = [])", fails("invalid length 0, expected struct SessionRole with 6 elements")},
      {R"(v = ["cmd"])", SessionRole{.command = "cmd"}},
  };
  expect_reads<SessionRole>(cases);
}

// Every field is optional, so {} and [] read as defaults, and a key differing in case, such as
// Self, is skipped. A bad nested role fails with the role's own message, which names no path to
// it.
TEST(ReadSection, Session) {
  // The role used for each of the seven roles in the full case.
  const SessionRole c{.command = "c"};
  // In ["c", "s", ["cmd"]] the two directories come first and the third slot is self, itself in
  // array form.
  const ReadCase<Session> cases[] = {
      {R"(v = {})", Session{}},
      {R"(v = { Self = { command = "c" }, other = 1 })", Session{}},
      {R"(v = { commune_dir = "" })", Session{.commune_dir = ""}},
      {R"([v]
commune_dir = "a"
signoff_dir = "b"
self = { command = "c" }
resume = { command = "c" }
mirelo_init = { command = "c" }
mirelo_resume = { command = "c" }
echo_commune = { command = "c" }
signoff = { command = "c" }
notif = { command = "c" })",
       Session{"a", "b", c, c, c, c, c, c, c}},
      {R"(v = { resume = { cwd = "c" } })", fails("missing field `command`")},
      {R"(v = { self = "x" })", fails("invalid type: string \"x\", expected struct SessionRole")},
      {R"(v = { signoff_dir = false })", fails("invalid type: boolean `false`, expected a string")},
      {R"(v = 1)", fails("invalid type: integer `1`, expected struct Session")},
      {R"(v = [])", Session{}},
      {R"(v = ["c", "s", ["cmd"]])", Session{.commune_dir = "c", .signoff_dir = "s", .self = SessionRole{.command = "cmd"}}},
  };
  expect_reads<Session>(cases);
}

// direction is required, while value and channel are optional, and an empty value is held as
// present. An array given where the enum belongs fails as a sequence of the wrong type.
TEST(ReadSection, EnvVar) {
  // ["read", "v", "c"] fills direction, value and channel in that order.
  const ReadCase<EnvVar> cases[] = {
      {R"(v = { direction = "read" })", EnvVar{EnvDirection::Read, std::nullopt, std::nullopt}},
      {R"(v = { direction = "inject" })", EnvVar{EnvDirection::Inject, std::nullopt, std::nullopt}},
      {R"(v = { direction = "inject", value = "", channel = "c", Value = 1 })", EnvVar{EnvDirection::Inject, "", "c"}},
      {R"(v = { value = "v", channel = "c" })", fails("missing field `direction`")},
      {R"(v = { direction = "Inject" })", fails("unknown variant `Inject`, expected `inject` or `read`")},
      {R"(v = { direction = "READ" })", fails("unknown variant `READ`, expected `inject` or `read`")},
      {R"(v = { direction = ["read"] })", fails("invalid type: sequence, expected enum EnvDirection")},
      {R"(v = { direction = "read", value = 1 })", fails("invalid type: integer `1`, expected a string")},
      {R"(v = "x")", fails("invalid type: string \"x\", expected struct EnvVar")},
      {R"(v = [])", fails("invalid length 0, expected struct EnvVar with 3 elements")},
      {R"(v = ["read"])", EnvVar{EnvDirection::Read, std::nullopt, std::nullopt}},
      {R"(v = ["read", "v", "c"])", EnvVar{EnvDirection::Read, "v", "c"}},
  };
  expect_reads<EnvVar>(cases);
}

// avenue is required and the other eight fields take defaults. In the array form avenue comes
// first, so ["file_pull"] sets it alone.
TEST(ReadSection, Update) {
  const ReadCase<Update> cases[] = {
      {R"(v = { avenue = "gh_release" })", Update{.avenue = UpdateAvenue::GhRelease}},
      {R"(v = { avenue = "delegated" })", Update{.avenue = UpdateAvenue::Delegated}},
      {R"([v]
avenue = "file_pull"
command = ""
repo = "u/r"
path_regex = " p "
asset = "a"
signing_key = "k"
self_verifies = true
version_check = true
uninstall = "x")",
       Update{UpdateAvenue::FilePull, "", "u/r", " p ", "a", "k", true, true, "x"}},
      {R"([v]
command = ""
repo = "u/r"
path_regex = "p"
asset = "a"
signing_key = "k"
self_verifies = true
version_check = true
uninstall = "x")",
       fails("missing field `avenue`")},
      {R"(v = { avenue = "gh-release" })",
       fails("unknown variant `gh-release`, expected one of `delegated`, `file_pull`, `gh_release`")},
      {R"(v = { avenue = "Delegated" })",
       fails("unknown variant `Delegated`, expected one of `delegated`, `file_pull`, `gh_release`")},
      {R"(v = { avenue = "delegated", self_verifies = "true" })",
       fails("invalid type: string \"true\", expected a boolean")},
      {R"(v = { avenue = 2 })", fails("invalid type: integer `2`, expected enum UpdateAvenue")},
      {R"(v = 1)", fails("invalid type: integer `1`, expected struct Update")},
      {R"(v = [])", fails("invalid length 0, expected struct Update with 9 elements")},
      {R"(v = ["file_pull"])", Update{.avenue = UpdateAvenue::FilePull}},
  };
  expect_reads<Update>(cases);
}

// Fields go keywords, text, regex. Only text is required, so an array needs at least two elements,
// and a string in the first slot fails as the wrong type for keywords.
TEST(ReadSection, Hint) {
  // Keywords are kept with empty and duplicate entries, and regex defaults to false.
  const ReadCase<Hint> cases[] = {
      {R"(v = { text = "t" })", Hint{.text = "t"}},
      {R"(v = { keywords = ["k", "", "k"], text = "", regex = true })", Hint{{"k", "", "k"}, "", true}},
      {R"(v = { keywords = [], text = "t", other = [] })", Hint{.text = "t"}},
      {R"(v = { keywords = ["k"], regex = true })", fails("missing field `text`")},
      {R"(v = { text = "t", regex = 1 })", fails("invalid type: integer `1`, expected a boolean")},
      {R"(v = { text = "t", regex = "true" })", fails("invalid type: string \"true\", expected a boolean")},
      {R"(v = { text = "t", keywords = "k" })", fails("invalid type: string \"k\", expected a sequence")},
      {R"(v = "x")", fails("invalid type: string \"x\", expected struct Hint")},
      // The length named is the position of `text`, not the count of values given.
      {R"(v = [])", fails("invalid length 1, expected struct Hint with 3 elements")},
      {R"(v = [["k"]])", fails("invalid length 1, expected struct Hint with 3 elements")},
      {R"(v = ["t"])", fails("invalid type: string \"t\", expected a sequence")},
      {R"(v = [["k"], "t"])", Hint{{"k"}, "t", false}},
  };
  expect_reads<Hint>(cases);
}

// fires is required. An array may hold up to three elements, and a fourth fails as too long.
TEST(ReadSection, Hook) {
  // Surplus keys are skipped even when they hold nested tables.
  const ReadCase<Hook> cases[] = {
      {R"(v = { fires = "f" })", Hook{.fires = "f"}},
      {R"(v = { fires = "", reads = ["a", "b", "a"], can_inject = true })", Hook{"", {"a", "b", "a"}, true}},
      {R"(v = { fires = "f", surplus = { deep = [1] } })", Hook{.fires = "f"}},
      {R"(v = { reads = ["r"], can_inject = true })", fails("missing field `fires`")},
      {R"(v = { Fires = "f" })", fails("missing field `fires`")},
      {R"(v = { reads = [1] })", fails("invalid type: integer `1`, expected a string")},
      {R"(v = { fires = "f", can_inject = "no" })", fails("invalid type: string \"no\", expected a boolean")},
      {R"(v = "x")", fails("invalid type: string \"x\", expected struct Hook")},
      {R"(v = [])", fails("invalid length 0, expected struct Hook with 3 elements")},
      {R"(v = ["f"])", Hook{.fires = "f"}},
      {R"(v = ["f", ["r"], true])", Hook{"f", {"r"}, true}},
      {R"(v = ["f", [], false, 1])", fails("invalid length 4, expected fewer elements in array")},
  };
  expect_reads<Hook>(cases);
}

// Both records hold one list of types and have no required field. An empty array gives the
// default, and the array form wraps the list in a second array.
TEST(ReadSection, SensoryAndDrive) {
  const ReadCase<Sensory> sensory[] = {
      {R"(v = {})", Sensory{}},
      {R"(v = { types = [] })", Sensory{}},
      {R"(v = { Types = ["a"], other = 1 })", Sensory{}},
      {R"(v = { types = ["a", "b", "a"] })", Sensory{{"a", "b", "a"}}},
      {R"(v = { types = "a" })", fails("invalid type: string \"a\", expected a sequence")},
      {R"(v = { types = [1] })", fails("invalid type: integer `1`, expected a string")},
      {R"(v = "x")", fails("invalid type: string \"x\", expected struct Sensory")},
      {R"(v = [])", Sensory{}},
      {R"(v = [["a", "b"]])", Sensory{{"a", "b"}}},
  };
  expect_reads<Sensory>(sensory);
  const ReadCase<Drive> drive[] = {
      {R"(v = { types = ["a", "b", "a"] })", Drive{{"a", "b", "a"}}},
      {R"(v = "x")", fails("invalid type: string \"x\", expected struct Drive")},
      {R"(v = [])", Drive{}},
  };
  expect_reads<Drive>(drive);
}

// Both fields are optional and enable defaults to false. An absent protocol is nullopt, while ""
// is held as present.
TEST(ReadSection, Tunnel) {
  // [true, "p"] sets enable and then protocol.
  const ReadCase<Tunnel> cases[] = {
      {R"(v = {})", Tunnel{}},
      {R"(v = { enable = true })", Tunnel{true, std::nullopt}},
      {R"(v = { protocol = "" })", Tunnel{false, ""}},
      {R"(v = { enable = "yes" })", fails("invalid type: string \"yes\", expected a boolean")},
      {R"(v = { protocol = 1 })", fails("invalid type: integer `1`, expected a string")},
      {R"(v = "x")", fails("invalid type: string \"x\", expected struct Tunnel")},
      {R"(v = [])", Tunnel{}},
      {R"(v = [true, "p"])", Tunnel{true, "p"}},
  };
  expect_reads<Tunnel>(cases);
}

// Nothing is required, and require_approval defaults to none. In the array form a remembered
// approval with no third element leaves class_key absent.
TEST(ReadSection, ShellCapability) {
  const ReadCase<ShellCapability> cases[] = {
      {R"(v = {})", ShellCapability{}},
      {R"(v = { args = ["x", "x"], require_approval = "always", class_key = "" })",
       ShellCapability{{"x", "x"}, ShellApproval::Always, ""}},
      // Whether a class key may stand without a gated approval is judged on the whole manifest.
      {R"(v = { class_key = "k" })", ShellCapability{{}, ShellApproval::None, "k"}},
      {R"(v = { require_approval = "Always" })",
       fails("unknown variant `Always`, expected one of `none`, `remembered`, `always`")},
      {R"(v = { require_approval = 2 })", fails("invalid type: integer `2`, expected enum ShellApproval")},
      {R"(v = { args = [true] })", fails("invalid type: boolean `true`, expected a string")},
      {R"(v = "x")", fails("invalid type: string \"x\", expected struct ShellCapability")},
      {R"(v = [])", ShellCapability{}},
      {R"(v = [["a"], "remembered"])", ShellCapability{{"a"}, ShellApproval::Remembered, std::nullopt}},
  };
  expect_reads<ShellCapability>(cases);
}

// Only spawn is required of the sixteen fields. Broadcast spellings use a hyphen where other enums
// use underscores, and a non-string broadcast fails as expecting a string, not as expecting an
// enum. close_timeout_ms reads up to the int64 maximum. max_instances_per_owner is u32, so
// 4294967295 reads and 4294967296 fails. A date given for spawn is reported as datetime.
TEST(ReadSection, Shell) {
  // Every field but spawn keeps its default. require_approval = "none" reads equal to it, so none
  // is that field's default.
  const Shell spawn_only{.spawn = "s"};
  // The full table writes capabilities b then a, yet the record holds a then b.
  const ReadCase<Shell> cases[] = {
      {R"(v = { spawn = "s" })", spawn_only},
      {R"([v]
spawn = ""
ephemeral = true
broadcast = "same-node"
command_receipt = "stdin"
pre_close = "p"
close_timeout_ms = 0
persistent = true
wake_command = "w"
can_shutdown = true
require_approval = "remembered"
max_instances_per_owner = 4294967295
over_cap = "approve"
capabilities = { b = {}, a = { args = ["x"] } }
sensory = { types = ["s"] }
drive = { types = ["d"] }
[v.tunnel]
enable = true
protocol = "p")",
       Shell{"", true, Broadcast::SameNode, CommandReceipt::Stdin, "p", 0, true, "w", true,
             ShellApproval::Remembered, 4294967295u, OverCap::Approve,
             {{"a", ShellCapability{.args = {"x"}}}, {"b", ShellCapability{}}},
             Sensory{{"s"}}, Drive{{"d"}}, Tunnel{true, "p"}}},
      {R"([v]
ephemeral = true
broadcast = "subnet"
command_receipt = "http"
pre_close = "p"
close_timeout_ms = 1
persistent = true
wake_command = "w"
can_shutdown = true
require_approval = "always"
max_instances_per_owner = 1
over_cap = "approve"
capabilities = {}
sensory = {}
drive = {}
tunnel = {})",
       fails("missing field `spawn`")},
      {R"(v = { Spawn = "s" })", fails("missing field `spawn`")},
      {R"(v = { spawn = "s", broadcast = "none" })", Shell{.spawn = "s", .broadcast = Broadcast::None}},
      {R"(v = { spawn = "s", broadcast = "same_node" })",
       fails("unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`")},
      {R"(v = { spawn = "s", broadcast = "Same-node" })",
       fails("unknown variant `Same-node`, expected one of `subnet`, `same-node`, `none`")},
      {R"(v = { spawn = "s", broadcast = 1 })", fails("invalid type: integer `1`, expected a string")},
      {R"(v = { spawn = "s", command_receipt = "HTTP" })",
       fails("unknown variant `HTTP`, expected one of `http`, `stdin`, `relay`")},
      {R"(v = { spawn = "s", require_approval = "none" })", spawn_only},
      {R"(v = { spawn = "s", over_cap = "Approve" })", fails("unknown variant `Approve`, expected `reject` or `approve`")},
      {R"(v = { spawn = "s", over_cap = true })", fails("invalid type: boolean `true`, expected enum OverCap")},
      {R"(v = { spawn = "s", close_timeout_ms = 9223372036854775807 })",
       Shell{.spawn = "s", .close_timeout_ms = 9223372036854775807u}},
      {R"(v = { spawn = "s", close_timeout_ms = -1 })", fails("invalid value: integer `-1`, expected u64")},
      {R"(v = { spawn = "s", close_timeout_ms = 1500.0 })", fails("invalid type: floating point `1500.0`, expected u64")},
      {R"(v = { spawn = "s", close_timeout_ms = true })", fails("invalid type: boolean `true`, expected u64")},
      {R"(v = { spawn = "s", max_instances_per_owner = 0 })", Shell{.spawn = "s", .max_instances_per_owner = 0u}},
      {R"(v = { spawn = "s", max_instances_per_owner = 4294967296 })",
       fails("invalid value: integer `4294967296`, expected u32")},
      {R"(v = { spawn = "s", max_instances_per_owner = -1 })", fails("invalid value: integer `-1`, expected u32")},
      {R"(v = { spawn = "s", max_instances_per_owner = 2.0 })", fails("invalid type: floating point `2.0`, expected u32")},
      {R"(v = { spawn = "s", ephemeral = "true" })", fails("invalid type: string \"true\", expected a boolean")},
      {R"(v = { spawn = 1979-05-27 })", fails("invalid type: datetime, expected a string")},
      {R"(v = { spawn = "s", capabilities = [] })", fails("invalid type: sequence, expected a map")},
      {R"(v = { spawn = "s", capabilities = { c = "x" } })",
       fails("invalid type: string \"x\", expected struct ShellCapability")},
      {R"(v = { spawn = "s", sensory = "x" })", fails("invalid type: string \"x\", expected struct Sensory")},
      {R"(v = { spawn = "s", drive = 1 })", fails("invalid type: integer `1`, expected struct Drive")},
      {R"(v = { spawn = "s", tunnel = "x" })", fails("invalid type: string \"x\", expected struct Tunnel")},
      {R"(v = { spawn = "s", tunnel = { protocol = "" } })", Shell{.spawn = "s", .tunnel = Tunnel{false, ""}}},
      {R"(v = "x")", fails("invalid type: string \"x\", expected struct Shell")},
      {R"(v = [])", fails("invalid length 0, expected struct Shell with 16 elements")},
      {R"(v = ["s"])", spawn_only},
  };
  expect_reads<Shell>(cases);
}

// Names sort by bytes: the empty name first, the capital B before lower case, and a10 before a9,
// since the character 1 precedes 9.
TEST(ReadSection, CapabilitiesAreHeldInByteOrderOfTheirNames) {
  // Reads the key v of this one text as a Shell.
  const auto shell = toml_cases::read_v<Shell>(
      R"(v = { spawn = "s", capabilities = { b = {}, a = {}, B = {}, "" = {}, a10 = {}, a9 = {} } })");
  ASSERT_TRUE(shell) << shell.error().to_string();
  std::vector<std::string> names;
  for (const auto& [name, capability] : shell->capabilities) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "B", "a", "a10", "a9", "b"}));
}

TEST(ReadSection, TextErrorsCarryTheirPlace) {
  const auto adapter = kiv::records::read_toml_text<Adapter>("name = \"n\"\nversion = 1\nmin_kiv_core_version = \"0\"\n");
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().to_string(), "invalid type: integer `1`, expected a string at line 2 column 11");
}

}  // namespace
