// Records read from TOML text (errors carry a line and column) or from a TOML
// value (no position), and written into TOML values.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "kiv/records/codec.hpp"

namespace kiv::records {

// Deeper nesting of tables and arrays than this is refused as invalid input.
inline constexpr std::size_t kMaxTomlDepth = 128;

class TomlView {
 public:
  static constexpr bool is_json = false;
  TomlView(const toml::node& node, bool with_positions) : node_(&node), with_positions_(with_positions) {}

  ValueKind kind() const;
  bool boolean() const { return node_->as_boolean()->get(); }
  std::int64_t int_value() const { return node_->as_integer()->get(); }
  std::uint64_t uint_value() const { return static_cast<std::uint64_t>(node_->as_integer()->get()); }
  double float_value() const { return node_->as_floating_point()->get(); }
  std::string_view string() const { return node_->as_string()->get(); }
  std::optional<Position> position() const { return position_of(node_->source().begin); }
  std::optional<Position> end_position() const { return position(); }
  ReadError truncation_error() const { return ReadError{"unexpected end of input", std::nullopt}; }

  template <class F>
  std::optional<ReadError> for_each_entry(F&& f) const {
    for (auto&& [key, value] : *node_->as_table()) {
      const auto key_position = [this, &key] { return position_of(key.source().begin); };
      if (auto error = f(key.str(), TomlView(value, with_positions_), key_position)) return error;
    }
    return std::nullopt;
  }

  template <class F>
  std::optional<ReadError> for_each_element(F&& f) const {
    for (const toml::node& element : *node_->as_array()) {
      if (auto error = f(TomlView(element, with_positions_))) return error;
    }
    return std::nullopt;
  }

  const toml::node& node() const { return *node_; }

 private:
  std::optional<Position> position_of(const toml::source_position& at) const;
  const toml::node* node_;
  bool with_positions_;
};

// An owned TOML value of any kind, copied deeply.
class TomlValue {
 public:
  TomlValue();  // an empty table
  explicit TomlValue(const toml::node& node);
  explicit TomlValue(std::unique_ptr<toml::node> node) : node_(std::move(node)) {}
  TomlValue(const TomlValue& other);
  TomlValue& operator=(const TomlValue& other);
  TomlValue(TomlValue&&) noexcept = default;
  TomlValue& operator=(TomlValue&&) noexcept = default;

  const toml::node& node() const { return *node_; }
  toml::node& node() { return *node_; }
  bool operator==(const TomlValue& other) const;

 private:
  std::unique_ptr<toml::node> node_;
};

std::unique_ptr<toml::node> copy_node(const toml::node& node);
bool nodes_equal(const toml::node& a, const toml::node& b);
// True when tables and arrays nest deeper than `limit` levels: the node itself is
// level 1, and every value lies one level below its table or array.
bool nesting_exceeds(const toml::node& node, std::size_t limit);
// Where TOML text first nests deeper than `limit` levels (the key, bracket or value
// that goes past it), counted as nesting_exceeds counts the table the text parses
// into; found without parsing. None when it never does, or when its syntax breaks
// before that: the parser then reports the break.
std::optional<Position> text_nesting_exceeds(std::string_view text, std::size_t limit);
// The refusal of a value that nests deeper than kMaxTomlDepth levels, at its place
// in the text when it was read from one.
ReadError too_deep_error(std::optional<Position> at = std::nullopt);
// A one-line text of a TOML value for debug texts.
std::string toml_debug_text(const toml::node& node);
// The text as a TOML basic string, in double quotes with TOML's escapes.
std::string toml_basic_string(std::string_view text);

template <>
struct ValueCodec<TomlValue> {
  static std::string expecting() { return "any value"; }
  static ReadResult<TomlValue> read(const TomlView& v) { return TomlValue(v.node()); }
  static std::unique_ptr<toml::node> to_toml(const TomlValue& value) { return copy_node(value.node()); }
  static std::string debug(const TomlValue& value) { return toml_debug_text(value.node()); }
};

template <>
struct ValueCodec<toml::table> {
  static std::string expecting() { return "a map"; }
  static ReadResult<toml::table> read(const TomlView& v) {
    if (v.kind() != ValueKind::Object) return std::unexpected(error_at(v, msg::invalid_type(found_text(v), expecting())));
    return *v.node().as_table();
  }
  static std::unique_ptr<toml::node> to_toml(const toml::table& value) { return std::make_unique<toml::table>(value); }
  static std::string debug(const toml::table& value) { return toml_debug_text(value); }
};

template <class T>
WriteResult<std::unique_ptr<toml::node>> to_toml_node(const T& value);

namespace detail {

template <class R>
WriteResult<std::unique_ptr<toml::node>> record_to_toml(const R& record) {
  auto table = std::make_unique<toml::table>();
  std::optional<WriteError> error;
  for_each_field<R>([&](const auto& field) {
    if (error) return;
    const auto& member = record.*(field.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if (field.omit != nullptr && field.omit(member)) return;
    if constexpr (is_optional<M>::value) {
      if (!member) return;  // TOML has no null: an absent value is never written
    }
    auto node = to_toml_node(member);
    if (!node) {
      error = std::move(node.error());
      return;
    }
    table->insert_or_assign(field.key, std::move(**node));
  });
  if (error) return std::unexpected(std::move(*error));
  return std::unique_ptr<toml::node>(std::move(table));
}

WriteError integer_out_of_range(std::uint64_t value);

}  // namespace detail

// The value's TOML form: records as tables, enumerations as their spellings.
template <class T>
WriteResult<std::unique_ptr<toml::node>> to_toml_node(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::unique_ptr<toml::node>(std::make_unique<toml::value<bool>>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::unique_ptr<toml::node>(std::make_unique<toml::value<std::string>>(value));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      // A TOML integer is signed 64-bit: a larger count has no form, and is never cast.
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(detail::integer_out_of_range(value));
      }
    }
    return std::unique_ptr<toml::node>(std::make_unique<toml::value<std::int64_t>>(static_cast<std::int64_t>(value)));
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::unique_ptr<toml::node>(std::make_unique<toml::value<double>>(static_cast<double>(value)));
  } else if constexpr (is_optional<T>::value) {
    if (!value) return std::unexpected(WriteError{"an absent value has no TOML form"});
    return to_toml_node(*value);
  } else if constexpr (is_vector<T>::value) {
    auto array = std::make_unique<toml::array>();
    for (const auto& item : value) {
      auto node = to_toml_node(item);
      if (!node) return std::unexpected(std::move(node.error()));
      array->push_back(std::move(**node));
    }
    return std::unique_ptr<toml::node>(std::move(array));
  } else if constexpr (is_string_map<T>::value) {
    auto table = std::make_unique<toml::table>();
    for (const auto& [key, item] : value) {
      auto node = to_toml_node(item);
      if (!node) return std::unexpected(std::move(node.error()));
      table->insert_or_assign(key, std::move(**node));
    }
    return std::unique_ptr<toml::node>(std::move(table));
  } else if constexpr (Enumeration<T>) {
    return std::unique_ptr<toml::node>(std::make_unique<toml::value<std::string>>(std::string(spelling(value))));
  } else if constexpr (Variant<T>) {
    const auto& variant = as_variant<T>(value);
    return std::visit(
        [&](const auto& alternative) -> WriteResult<std::unique_ptr<toml::node>> {
          auto node = to_toml_node(alternative);
          if constexpr (is_untagged<T>()) {
            return node;
          } else {
            if (!node) return node;
            auto table = std::make_unique<toml::table>();
            table->insert_or_assign(VariantSchema<T>::tags[variant.index()], std::move(**node));
            return std::unique_ptr<toml::node>(std::move(table));
          }
        },
        variant);
  } else if constexpr (Record<T>) {
    return detail::record_to_toml(value);
  } else {
    return std::unique_ptr<toml::node>(ValueCodec<T>::to_toml(value));
  }
}

// A record's TOML form as a table.
template <Record R>
WriteResult<toml::table> to_toml_table(const R& record) {
  auto node = to_toml_node(record);
  if (!node) return std::unexpected(std::move(node.error()));
  return std::move(*(*node)->as_table());
}

// Parses TOML text into a table; a syntax error, a repeated key or too deep a
// nesting (refused before the parser sees the text) fails with the reader's
// message and position.
ReadResult<toml::table> parse_toml(std::string_view text);

// Reads a T from the value, by the common rules; errors carry no position.
template <class T>
ReadResult<T> read_toml_value(const toml::node& value) {
  if (nesting_exceeds(value, kMaxTomlDepth)) {
    return std::unexpected(too_deep_error());
  }
  return read_value<T>(TomlView(value, false));
}

// Reads a T from the whole text's top-level table; errors carry their position.
template <class T>
ReadResult<T> read_toml_text(std::string_view text) {
  auto table = parse_toml(text);
  if (!table) return std::unexpected(std::move(table.error()));
  return read_value<T>(TomlView(*table, true));
}

}  // namespace kiv::records
