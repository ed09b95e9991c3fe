/*
 * Wraps the TOML library for the records layer. TomlView maps library node types to ValueKind and
 * source positions, and TomlValue owns a copy of a node that it compares by value. parse_toml
 * checks nesting twice: on the raw text before the parser runs, then on the built table. Parse
 * errors become ReadError values whose message text has control characters escaped. The remaining
 * helpers give one-line debug text and quoted TOML basic strings.
 */
#include "kiv/records/toml.hpp"

#include <sstream>
#include <utility>
#include <vector>

#include "kiv/sys/text.hpp"

namespace kiv::records {

ValueKind TomlView::kind() const {
  switch (node_->type()) {
    case toml::node_type::string: return ValueKind::String;
    // The sign alone picks the kind, so -1 is Int while 0 and 5 are UInt.
    case toml::node_type::integer: return node_->as_integer()->get() < 0 ? ValueKind::Int : ValueKind::UInt;
    case toml::node_type::floating_point: return ValueKind::Float;
    case toml::node_type::boolean: return ValueKind::Bool;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return ValueKind::DateTime;
    case toml::node_type::array: return ValueKind::Array;
    case toml::node_type::table: return ValueKind::Object;
    default: return ValueKind::Null;
  }
}

std::optional<Position> TomlView::position_of(const toml::source_position& at) const {
  if (!with_positions_ || at.line == 0) return std::nullopt;
  return Position{static_cast<std::uint32_t>(at.line), static_cast<std::uint32_t>(at.column)};
}

std::unique_ptr<toml::node> copy_node(const toml::node& node) {
  // visit calls the lambda with the node's concrete type, so the copy is constructed as that same
  // type, whether table, array or scalar value.
  return node.visit([](const auto& concrete) -> std::unique_ptr<toml::node> {
    return std::make_unique<std::remove_cvref_t<decltype(concrete)>>(concrete);
  });
}

bool nodes_equal(const toml::node& a, const toml::node& b) {
  // Matching types first guarantees that b.as<...> below finds a node of the same kind to compare
  // against.
  if (a.type() != b.type()) return false;
  return a.visit([&](const auto& concrete) {
    using T = std::remove_cvref_t<decltype(concrete)>;
    return concrete == *b.as<typename toml::impl::unwrap_node<T>>();
  });
}

// A default value is an empty table, so node_ is never null.
TomlValue::TomlValue() : node_(std::make_unique<toml::table>()) {}
TomlValue::TomlValue(const toml::node& node) : node_(copy_node(node)) {}
TomlValue::TomlValue(const TomlValue& other) : node_(copy_node(*other.node_)) {}
TomlValue& TomlValue::operator=(const TomlValue& other) {
  if (this != &other) node_ = copy_node(*other.node_);
  return *this;
}
bool TomlValue::operator==(const TomlValue& other) const { return nodes_equal(*node_, *other.node_); }

// The root counts as depth 1 and each child as one deeper. For {a = [1]} the 1 lies at depth 3, so
// a limit of 2 returns true. The walk stops at the first node past the limit.
bool nesting_exceeds(const toml::node& root, std::size_t limit) {
  // An explicit stack: the nesting of header tables is not bounded by the parser.
  std::vector<std::pair<const toml::node*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return true;
    if (const toml::table* table = node->as_table()) {
      for (auto&& [key, value] : *table) pending.emplace_back(&value, depth + 1);
    } else if (const toml::array* array = node->as_array()) {
      for (const toml::node& value : *array) pending.emplace_back(&value, depth + 1);
    }
  }
  return false;
}

ReadError too_deep_error(std::optional<Position> at) {
  return ReadError{"nesting deeper than " + std::to_string(kMaxTomlDepth) + " levels", at};
}

std::string toml_debug_text(const toml::node& node) {
  std::ostringstream out;
  node.visit([&](const auto& concrete) {
    using T = std::remove_cvref_t<decltype(concrete)>;
    if constexpr (std::is_same_v<T, toml::table>) {
      out << toml::json_formatter(concrete, toml::format_flags::none);
    } else if constexpr (std::is_same_v<T, toml::array>) {
      out << toml::json_formatter(concrete, toml::format_flags::none);
    } else {
      out << concrete;
    }
  });
  // The formatter's output may span several lines; dropping each newline keeps the debug text on
  // one line.
  std::string text = out.str();
  std::string one_line;
  for (const char c : text) {
    if (c != '\n') one_line.push_back(c);
  }
  return one_line;
}

std::string toml_basic_string(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

namespace detail {
// TOML integers are signed 64-bit, so this reports unsigned values above the signed maximum.
WriteError integer_out_of_range(std::uint64_t value) {
  return WriteError{"integer " + std::to_string(value) + " is out of range for a TOML integer"};
}
}  // namespace detail

ReadResult<toml::table> parse_toml(std::string_view text) {
  // The parser recurses over what it built, and a header of enough keys overruns
  // the stack: such text must never reach it.
  if (auto at = text_nesting_exceeds(text, kMaxTomlDepth)) return std::unexpected(too_deep_error(at));
  try {
    toml::table table = toml::parse(text, std::string_view{});
    // This second check runs on the built table, where no position is known, so the error carries
    // none.
    if (nesting_exceeds(table, kMaxTomlDepth)) {
      return std::unexpected(too_deep_error());
    }
    return table;
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    std::optional<Position> position;
    // A begin line of 0 means the error has no known place in the text.
    if (begin.line != 0) position = Position{static_cast<std::uint32_t>(begin.line), static_cast<std::uint32_t>(begin.column)};
    // The library quotes pieces of the text in its messages; a control character among
    // them must not reach a message raw (it could start a line of its own).
    return std::unexpected(ReadError{sys::escape_controls(e.description()), position});
  }
}

}  // namespace kiv::records
