#include <string>

#include "kiv/daemon/digesthub.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::daemon {
namespace {

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Appends each white-space-free piece, one space between neighbours.
template <class Split>
std::string join_pieces(std::string_view text, Split&& split) {
  std::string out;
  bool in_piece = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const bool space = split(pos);
    if (space) {
      in_piece = false;
      continue;
    }
    if (!in_piece && !out.empty()) out.push_back(' ');
    in_piece = true;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

std::string normalize_whitespace(std::string_view text) {
  if (sys::is_valid_utf8(text)) {
    return join_pieces(text, [&](std::size_t& pos) { return sys::is_white_space(sys::next_code_point(text, pos)); });
  }
  // Bytes that are no UTF-8 are never white space; only ASCII white space splits them.
  return join_pieces(text, [&](std::size_t& pos) { return is_ascii_white_space(text[pos++]); });
}

std::string render_tool_use(const term::ToolUse& use) {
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
