/*
 * Renders a digest as plain text for a quick look. Each turn's input goes after "» ", and agent
 * text is indented. A sprint's tool uses are listed after "used:", boundaries become a rule line
 * with their kind, and context entries show their kind in brackets. Free text passes through
 * normalize_whitespace, so each entry stays on one line.
 */
#include <string>

#include "kiv/daemon/digesthub.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::daemon {

std::string normalize_whitespace(std::string_view text) {
  // Each white-space-free piece, one space between neighbours; bytes that are no
  // UTF-8 are never white space and are kept as they are.
  std::string out;
  bool in_piece = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // next_code_point advances pos past the code point it reads, which is what moves the loop on.
    if (sys::is_white_space(sys::next_code_point(text, pos))) {
      in_piece = false;
      continue;
    }
    // A space goes in only before a piece that follows another, so "  a\t\nb " becomes "a b" and
    // leading or trailing white space leaves nothing.
    if (!in_piece && !out.empty()) out.push_back(' ');
    in_piece = true;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string render_tool_use(const term::ToolUse& use) {
  // For example, name "read" with no argument renders as "read", and with argument "x" as
  // "read(x)".
  if (use.arg.empty()) return use.name;
  return use.name + "(" + use.arg + ")";
}

std::string render_turns(std::span<const term::Turn> turns) {
  std::string out;
  for (const term::Turn& turn : turns) {
    if (turn.input) out += "» " + normalize_whitespace(*turn.input) + "\n";
    for (const term::DigestEntry& entry : turn.entries) {
      if (const std::string* text = entry.agent_text()) {
        const std::string line = normalize_whitespace(*text);
        // Agent text that is all white space normalizes to empty and adds no line.
        if (!line.empty()) out += "  " + line + "\n";
      } else if (const auto* sprint = entry.sprint()) {
        out += "  used: ";
        bool first = true;
        for (const std::string& use : term::map_tool_uses(*sprint, render_tool_use)) {
          if (!first) out += ", ";
          first = false;
          out += use;
        }
        out += "\n";
      } else if (const term::BoundaryEntry* boundary = entry.boundary()) {
        out += "── /" + boundary->kind + " ──\n";
      } else if (const term::ContextEntry* context = entry.context()) {
        out += "  + [" + context->kind + "] " + normalize_whitespace(context->body) + "\n";
      }
    }
  }
  return out;
}

std::string render_glance(const term::Digest& digest) { return render_turns(term::iter_turns(digest)); }

}  // namespace kiv::daemon
