/*
 * Turns TOML text into a checked Manifest and checks the cross-field rules that reading alone does
 * not. parse_manifest reads the text through the records schema and runs validate_manifest only on
 * a manifest that read cleanly, so a text that fails both reports the Parse error.
 * validate_manifest stops at the first broken rule, testing in a fixed order: name and version,
 * then the shell and kind pairing, [shell] details, [history], [digest], the translation binary,
 * [env] and [update]. Each refusal is a Validation error carrying one message.
 */
#include "kiv/runtime/manifest.hpp"

#include <fmt/format.h>

#include "kiv/sys/text.hpp"

namespace kiv::runtime {
namespace {

using manifest::AdapterKind;
using manifest::EnvDirection;
using manifest::HistoryStrategy;
using manifest::ShellApproval;
using manifest::UpdateAvenue;

// Empty once Unicode white space is trimmed from both ends. Bytes that are no
// UTF-8 are no white space either (a manifest built in code may hold them).
bool blank(std::string_view text) { return sys::is_valid_utf8(text) && sys::is_blank(text); }

// The std::unexpected converts to either result type, so each check can return it directly.
std::unexpected<ManifestError> rule_broken(std::string message) {
  return std::unexpected(ManifestError::validation(std::move(message)));
}

}  // namespace

std::expected<Manifest, ManifestError> parse_manifest(std::string_view text) {
  auto manifest = records::read_toml_text<Manifest>(text);
  // Read failures become Parse errors, keeping the reader's error inside.
  if (!manifest) return std::unexpected(ManifestError::parse(std::move(manifest.error())));
  if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*manifest);
}

std::expected<void, ManifestError> validate_manifest(const Manifest& m) {
  const std::string& name = m.adapter.name;
  // A name made only of white space counts as empty. A name holding non-UTF-8 bytes passes,
  // because blank is false for it.
  if (blank(name)) return rule_broken("adapter.name must not be empty");
  if (blank(m.adapter.version)) return rule_broken(fmt::format("adapter '{}': version must not be empty", name));
  // Kind and [shell] must agree both ways: Shell needs the section and Harness forbids it.
  if (m.adapter.kind == AdapterKind::Shell && !m.shell) {
    return rule_broken(fmt::format("shell adapter '{}' is missing its [shell] section", name));
  }
  if (m.adapter.kind == AdapterKind::Harness && m.shell) {
    return rule_broken(
        fmt::format("harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")", name));
  }
  if (m.shell) {
    // A protocol label with enable = false is refused. Enable without a label passes.
    if (m.shell->tunnel.protocol && !m.shell->tunnel.enable) {
      return rule_broken(
          "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an enabled "
          "tunnel's opaque wire");
    }
    // Only the first capability found with a class_key but no gating is reported.
    for (const auto& [key, capability] : m.shell->capabilities) {
      if (capability.class_key && capability.require_approval == ShellApproval::None) {
        return rule_broken(fmt::format(
            "[shell.capabilities.{}]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a "
            "class key only scopes a grant",
            key));
      }
    }
  }
  if (m.history) {
    const manifest::History& history = *m.history;
    if (history.strategy == HistoryStrategy::Fetcher && !history.fetcher) {
      return rule_broken("[history] strategy = \"fetcher\" requires `fetcher`");
    }
    // Both fields are required; naming only one of them still fails with the same message.
    if (history.strategy == HistoryStrategy::LocateNormalize &&
        (!history.locate_template || !history.normalize_command)) {
      return rule_broken(
          "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`");
    }
  }
  if (m.digest) {
    if (blank(m.digest->extractor)) return rule_broken("[digest] requires a non-empty `extractor` command");
    // Either source suffices. For example, no `source` together with a [history] that has a
    // locate_template passes.
    if (!m.digest->source && !(m.history && m.history->locate_template)) {
      return rule_broken(
          "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less adapter "
          "pushes via `api digest-entry` and declares no [digest])");
    }
    // A window of zero turns is refused; any positive count is accepted.
    if (m.digest->window_turns == 0u) return rule_broken("[digest] `window_turns` must be greater than 0");
  }
  // An absent table passes; a present table with a blank path does not.
  if (m.message_idle_translation_binary && blank(m.message_idle_translation_binary->path)) {
    return rule_broken(
        "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no translation "
        "binary)");
  }
  for (const auto& [key, variable] : m.env) {
    // Only Inject requires a value; the other directions may omit it.
    if (variable.direction == EnvDirection::Inject && !variable.value) {
      return rule_broken(fmt::format("[env.{}] direction = \"inject\" requires a `value`", key));
    }
  }
  if (m.update) {
    const manifest::Update& update = *m.update;
    switch (update.avenue) {
      case UpdateAvenue::Delegated:
        if (!update.command) return rule_broken("[update] avenue = \"delegated\" requires `command`");
        break;
      // repo is checked before signing_key, so a manifest missing both reports the repo.
      case UpdateAvenue::FilePull:
        if (!update.repo) return rule_broken("[update] avenue = \"file_pull\" requires `repo`");
        if (!update.signing_key) {
          return rule_broken("[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
        }
        break;
      case UpdateAvenue::GhRelease:
        if (!update.repo) {
          return rule_broken(
              "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship updates)");
        }
        break;
    }
  }
  return {};
}

}  // namespace kiv::runtime
