/*
 * Checks that every string pointer in a manifest's TOML tables names an existing file inside a
 * strings folder. validate_string_pointers walks the tables recursively through walk_table,
 * handing each value that string_pointer_target recognizes to check_string_pointer. That function
 * splits the pointer with path_components, refuses any prefix, root or ".." part, and then
 * requires the resolved file to exist. Only the first failure message is kept in the shared
 * PointerFailure; later checks return at once. Both '/' and '\' count as separators, and drive and
 * UNC prefixes are recognized whatever the host.
 */
#include <string>

#include <fmt/format.h>

#include "kiv/records/toml.hpp"
#include "kiv/runtime/profile.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::runtime {
namespace {

namespace fs = std::filesystem;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The end of the name that starts at `pos`: the next separator or the end of the text.
std::size_t name_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !is_separator(text[pos])) ++pos;
  return pos;
}

// The length of the prefix that the text begins with; 0 when it has none.
std::size_t prefix_length(std::string_view text) {
  // "\\server\share\f" gives a prefix length of 14, covering "\\server\share". For "\\?\C:\x", the
  // '?' is followed by a separator, so the prefix is "\\?\C:", with length 6.
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    std::size_t pos = 2;
    const bool verbatim_or_device =
        pos < text.size() && (text[pos] == '?' || text[pos] == '.') && (pos + 1 == text.size() || is_separator(text[pos + 1]));
    if (verbatim_or_device) {
      pos += 1;
      if (pos < text.size()) pos = name_end(text, pos + 1);  // \\?\name, \\.\device
      return pos;
    }
    pos = name_end(text, pos);  // \\server
    if (pos < text.size()) pos = name_end(text, pos + 1);  // \share
    return pos;
  }
  // A drive letter alone is a prefix too, so "C:foo" has a prefix of length 2 even though it names
  // no root.
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return 2;
  return 0;
}

// Past records::kMaxTomlDepth levels, the walk stops with the too-deep message instead of
// recursing further. A value recognized as a pointer is checked and not descended into.
void walk_table(const toml::table& table, PointerFailure& failure, const fs::path& strings_folder, std::size_t depth) {
  if (depth > records::kMaxTomlDepth) {
    if (!failure) failure = records::too_deep_error().message;
    return;
  }
  for (auto&& [key, value] : table) {
    // Once a message is kept, no later pointer can change the outcome.
    if (failure) return;
    if (auto pointer = string_pointer_target(value)) {
      check_string_pointer(failure, strings_folder, *pointer);
    } else if (const toml::table* nested = value.as_table()) {
      walk_table(*nested, failure, strings_folder, depth + 1);
    }
  }
}

}  // namespace

// Runs of separators are skipped. "/a//./b\.." gives Root, Normal "a", Current ".", Normal "b" and
// Parent "..".
std::vector<PathComponent> path_components(std::string_view text) {
  std::vector<PathComponent> components;
  std::size_t pos = prefix_length(text);
  if (pos > 0) components.push_back({PathComponentKind::Prefix, text.substr(0, pos)});
  if (pos < text.size() && is_separator(text[pos])) {
    components.push_back({PathComponentKind::Root, text.substr(pos, 1)});
    ++pos;
  }
  while (pos < text.size()) {
    if (is_separator(text[pos])) {
      ++pos;
      continue;
    }
    const std::size_t end = name_end(text, pos);
    const std::string_view name = text.substr(pos, end - pos);
    const PathComponentKind kind = name == "."    ? PathComponentKind::Current
                                   : name == ".." ? PathComponentKind::Parent
                                                  : PathComponentKind::Normal;
    components.push_back({kind, name});
    pos = end;
  }
  return components;
}

bool is_escaping_component(const PathComponent& component) {
  switch (component.kind) {
    case PathComponentKind::Prefix:
    case PathComponentKind::Root:
    case PathComponentKind::Parent: return true;
    case PathComponentKind::Current:
    case PathComponentKind::Normal: return false;
  }
  // A value outside the listed kinds counts as escaping.
  return true;
}

std::expected<fs::path, std::string> resolve_string_pointer(const fs::path& strings_folder, std::string_view pointer) {
  // An empty pointer is refused. Any ".." is refused even when the path would stay inside:
  // "a/../b" fails, while "./x" passes.
  bool escapes = pointer.empty();
  for (const PathComponent& component : path_components(pointer)) escapes = escapes || is_escaping_component(component);
  if (escapes) {
    return std::unexpected(
        fmt::format("pointer '{}' must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)",
                    sys::escape_controls(pointer)));
  }
  return strings_folder / fs::path(pointer);
}

void check_string_pointer(PointerFailure& failure, const fs::path& strings_folder, std::string_view pointer) {
  // Once a failure is kept, later pointers are not resolved, so the first message stands.
  if (failure) return;
  auto resolved = resolve_string_pointer(strings_folder, pointer);
  if (!resolved) {
    failure = std::move(resolved.error());
    return;
  }
  // A path holding a NUL names nothing: cut short there, it would name another file.
  if (!sys::has_metadata(*resolved)) {
    failure = fmt::format("pointer '{}' names a file that does not exist at {}", sys::escape_controls(pointer),
                          sys::escape_controls(sys::to_utf8_lossy(resolved->string())));
  }
}

void walk_string_pointers(const toml::table& table, PointerFailure& failure, const fs::path& strings_folder) {
  // The top table counts as depth 1.
  walk_table(table, failure, strings_folder, 1);
}

RegistryResult<void> validate_string_pointers(const toml::table& table, const fs::path& strings_folder) {
  PointerFailure failure;
  walk_string_pointers(table, failure, strings_folder);
  // The first kept message becomes the bad_string_pointer error.
  if (failure) return std::unexpected(RegistryError::bad_string_pointer(std::move(*failure)));
  return {};
}

}  // namespace kiv::runtime
