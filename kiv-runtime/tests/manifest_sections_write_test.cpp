// Writing the manifest sections into TOML tables: which keys each record leaves out.
#include <gtest/gtest.h>

#include "kiv/runtime/manifest_sections.hpp"
#include "toml_cases.hpp"

namespace {

using namespace kiv::runtime::manifest;
using toml_cases::expect_writes;
using toml_cases::fails;
using toml_cases::WriteCase;

TEST(WriteSection, Adapter) {
  // `kind` is written even at its harness default. An empty `hostable_types` list is left out,
  // while an empty `shortcut_basename` string is kept. `host_binaries` keeps its duplicate entries
  // in their given order.
  const WriteCase<Adapter> cases[] = {
      {Adapter{.name = "n", .version = "1", .min_kiv_core_version = "0"},
       R"(name = "n"
kind = "harness"
version = "1"
min_kiv_core_version = "0")"},
      {Adapter{.name = "", .kind = AdapterKind::Shell, .version = "", .min_kiv_core_version = "",
               .hostable_types = {}, .shortcut_basename = "", .host_binaries = {"h", "h"}},
       R"(name = ""
kind = "shell"
version = ""
min_kiv_core_version = ""
shortcut_basename = ""
host_binaries = ["h", "h"])"},
      {Adapter{.name = "n", .version = "1", .min_kiv_core_version = "0", .hostable_types = {"t"}},
       R"(name = "n"
kind = "harness"
version = "1"
min_kiv_core_version = "0"
hostable_types = ["t"])"},
  };
  expect_writes<Adapter>(cases);
}

TEST(WriteSection, Identity) {
  // `session_id_source` is always written, the default `post_spawn` included.
  // `parent_ancestor_name` appears once it is set, even to an empty string.
  const WriteCase<Identity> cases[] = {
      {Identity{}, R"(session_id_source = "post_spawn")"},
      {Identity{SessionIdSource::UuidInject, ""}, R"(session_id_source = "uuid_inject"
parent_ancestor_name = "")"},
  };
  expect_writes<Identity>(cases);
}

TEST(WriteSection, Digest) {
  // A set `window_turns` of 0 and a set `sprint_collapse` of false are both written, while unset
  // ones are not, so these fields are told apart by presence rather than by value.
  // 9223372036854775807 is the largest signed 64-bit integer, the top of what a TOML integer
  // holds; one more fails.
  const WriteCase<Digest> cases[] = {
      {Digest{.extractor = "e"}, R"(extractor = "e")"},
      {Digest{.extractor = "", .window_turns = 0, .sprint_collapse = false}, R"(extractor = ""
window_turns = 0
sprint_collapse = false)"},
      {Digest{" e ", "s", 9223372036854775807u, 25, true}, R"(extractor = " e "
source = "s"
window_turns = 9223372036854775807
arg_truncation = 25
sprint_collapse = true)"},
      // A TOML integer cannot hold the count; it is never cast into a negative one.
      {Digest{.extractor = "e", .window_turns = 9223372036854775808u},
       fails("integer 9223372036854775808 is out of range for a TOML integer")},
      {Digest{.extractor = "e", .arg_truncation = 18446744073709551615u},
       fails("integer 18446744073709551615 is out of range for a TOML integer")},
  };
  expect_writes<Digest>(cases);
}

TEST(WriteSection, History) {
  // `strategy` is always written. The three texts follow it in this order whenever present, an
  // empty `fetcher` included.
  const WriteCase<History> cases[] = {
      {History{.strategy = HistoryStrategy::Native}, R"(strategy = "native")"},
      {History{HistoryStrategy::LocateNormalize, "", "l", "n"}, R"(strategy = "locate_normalize"
fetcher = ""
locate_template = "l"
normalize_command = "n")"},
  };
  expect_writes<History>(cases);
}

TEST(WriteSection, InjectAndIdleTranslationBinary) {
  using enum InjectMethod;
  // With both method lists empty the table writes nothing at all. A list is written only when
  // non-empty, and it keeps repeated methods such as the two `http` entries.
  const WriteCase<Inject> inject[] = {
      {Inject{}, ""},
      {Inject{{Pty, Hook}, {}}, R"(activity = ["pty", "hook"])"},
      {Inject{{}, {Http, Http, Relay}}, R"(idle = ["http", "http", "relay"])"},
  };
  expect_writes<Inject>(inject);
  // An empty `path` is still written, since only its presence matters.
  const WriteCase<IdleTranslationBinary> binary[] = {{IdleTranslationBinary{""}, R"(path = "")"}};
  expect_writes<IdleTranslationBinary>(binary);
}

TEST(WriteSection, SessionAndRoles) {
  // `command` and `detach` are always written, `detach = false` included. The optional strings are
  // written when set, even when empty, and `keys` keeps its duplicate.
  const WriteCase<SessionRole> roles[] = {
      {SessionRole{.command = "c"}, R"(command = "c"
detach = false)"},
      {SessionRole{"", "", "", true, {"A"}, {"k", "k"}}, R"(command = ""
cwd = ""
recursion_guard_env = ""
detach = true
env_remove = ["A"]
keys = ["k", "k"])"},
  };
  expect_writes<SessionRole>(roles);
  // A Session with nothing set writes an empty text. Each set role is written as an inline table
  // under its own key, carrying the same keys a lone SessionRole writes.
  const WriteCase<Session> sessions[] = {
      {Session{}, ""},
      {Session{.commune_dir = ""}, R"(commune_dir = "")"},
      {Session{.signoff_dir = "s", .self = SessionRole{.command = "c"}, .notif = SessionRole{.command = "n"}},
       R"(signoff_dir = "s"
self = { command = "c", detach = false }
notif = { command = "n", detach = false })"},
  };
  expect_writes<Session>(sessions);
}

TEST(WriteSection, EnvVar) {
  // An absent `value` or `channel` (std::nullopt) is left out, but an empty string is written.
  const WriteCase<EnvVar> cases[] = {
      {EnvVar{EnvDirection::Read, std::nullopt, std::nullopt}, R"(direction = "read")"},
      {EnvVar{EnvDirection::Inject, "", "c"}, R"(direction = "inject"
value = ""
channel = "c")"},
  };
  expect_writes<EnvVar>(cases);
}

TEST(WriteSection, Update) {
  // `self_verifies` and `version_check` are written even when false. The positional case fills all
  // nine fields in declaration order, so the full key order is checked.
  const WriteCase<Update> cases[] = {
      {Update{.avenue = UpdateAvenue::GhRelease}, R"(avenue = "gh_release"
self_verifies = false
version_check = false)"},
      {Update{UpdateAvenue::FilePull, "", "u/r", "p", "a", "k", true, false, "x"}, R"(avenue = "file_pull"
command = ""
repo = "u/r"
path_regex = "p"
asset = "a"
signing_key = "k"
self_verifies = true
version_check = false
uninstall = "x")"},
  };
  expect_writes<Update>(cases);
}

TEST(WriteSection, HintAndHook) {
  // `regex` here and `can_inject` below are always written. `keywords` and `reads` are left out
  // when empty and keep their duplicates otherwise.
  const WriteCase<Hint> hints[] = {
      {Hint{.text = "t"}, R"(text = "t"
regex = false)"},
      {Hint{{"k", "k"}, "", true}, R"(keywords = ["k", "k"]
text = ""
regex = true)"},
  };
  expect_writes<Hint>(hints);
  const WriteCase<Hook> hooks[] = {
      {Hook{.fires = "f"}, R"(fires = "f"
can_inject = false)"},
      {Hook{"", {"a", "b", "a"}, true}, R"(fires = ""
reads = ["a", "b", "a"]
can_inject = true)"},
  };
  expect_writes<Hook>(hooks);
}

TEST(WriteSection, ShellTablesOnTheirOwn) {
  // Empty `types` lists write nothing, so a default Sensory or Drive gives an empty text.
  const WriteCase<Sensory> sensory[] = {{Sensory{}, ""}, {Sensory{{"a"}}, R"(types = ["a"])"}};
  expect_writes<Sensory>(sensory);
  const WriteCase<Drive> drive[] = {{Drive{}, ""}, {Drive{{"a", "b", "a"}}, R"(types = ["a", "b", "a"])"}};
  expect_writes<Drive>(drive);
  // `enable` is always written, false included. A `protocol` of std::nullopt is omitted, while an
  // empty string is kept.
  const WriteCase<Tunnel> tunnel[] = {
      {Tunnel{}, R"(enable = false)"},
      {Tunnel{false, "p"}, R"(enable = false
protocol = "p")"},
      {Tunnel{true, std::nullopt}, R"(enable = true)"},
  };
  expect_writes<Tunnel>(tunnel);
  // A `require_approval` at its default is omitted, so a default capability writes nothing. An
  // explicitly empty `class_key` is still written.
  const WriteCase<ShellCapability> capabilities[] = {
      {ShellCapability{}, ""},
      {ShellCapability{{"x"}, ShellApproval::Always, std::nullopt}, R"(args = ["x"]
require_approval = "always")"},
      {ShellCapability{{}, ShellApproval::Remembered, ""}, R"(require_approval = "remembered"
class_key = "")"},
  };
  expect_writes<ShellCapability>(capabilities);
}

TEST(WriteSection, Shell) {
  // `spawn`, `ephemeral`, `persistent` and `can_shutdown` are always written, in that relative
  // order, with the optional keys slotted between and after them.
  const WriteCase<Shell> cases[] = {
      {Shell{.spawn = "s"}, R"(spawn = "s"
ephemeral = false
persistent = false
can_shutdown = false)"},
      // Values at their defaults are left out; a present `broadcast` of "none" is not.
      {Shell{.spawn = "s", .broadcast = Broadcast::None, .require_approval = ShellApproval::None,
             .over_cap = OverCap::Reject, .sensory = Sensory{}, .drive = Drive{{}}, .tunnel = Tunnel{false, std::nullopt}},
       R"(spawn = "s"
ephemeral = false
broadcast = "none"
persistent = false
can_shutdown = false)"},
      {Shell{.spawn = "s", .require_approval = ShellApproval::Always, .over_cap = OverCap::Approve,
             .tunnel = Tunnel{false, ""}},
       R"(spawn = "s"
ephemeral = false
persistent = false
can_shutdown = false
require_approval = "always"
over_cap = "approve"
tunnel = { enable = false, protocol = "" })"},
      // A capability at its defaults is written as an empty table under its name.
      {Shell{.spawn = "s",
             .capabilities = {{"b", ShellCapability{}}, {"a", ShellCapability{.args = {"x"}}}}},
       R"(spawn = "s"
ephemeral = false
persistent = false
can_shutdown = false
capabilities = { a = { args = ["x"] }, b = {} })"},
      {Shell{"", true, Broadcast::SameNode, CommandReceipt::Relay, "p", 0, true, "w", true, ShellApproval::Remembered,
             4294967295u, OverCap::Approve, {{"c", ShellCapability{}}}, Sensory{{"s"}}, Drive{{"d"}},
             Tunnel{true, "p"}},
       R"(spawn = ""
ephemeral = true
broadcast = "same-node"
command_receipt = "relay"
pre_close = "p"
close_timeout_ms = 0
persistent = true
wake_command = "w"
can_shutdown = true
require_approval = "remembered"
max_instances_per_owner = 4294967295
over_cap = "approve"
capabilities = { c = {} }
sensory = { types = ["s"] }
drive = { types = ["d"] }
tunnel = { enable = true, protocol = "p" })"},
      {Shell{.spawn = "s", .close_timeout_ms = 9223372036854775808u},
       fails("integer 9223372036854775808 is out of range for a TOML integer")},
  };
  // Nested inside a Shell, a Sensory, Drive or Tunnel at its defaults is dropped whole, even
  // though a lone `Tunnel{}` writes `enable = false`. Capabilities are written sorted by name:
  // given as b then a, they come out as a then b. `max_instances_per_owner` of 4294967295 is
  // written unchanged. `close_timeout_ms` shares Digest's limit, so 9223372036854775808 fails.
  expect_writes<Shell>(cases);
}

}  // namespace
