// One-line structural debug texts of declared values: Name { field: value, ... },
// Tag(value), Some(...) / None, [..], quoted strings.
#pragma once

#include <charconv>
#include <string>
#include <type_traits>
#include <variant>

#include "kiv/records/codec.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::records {

// Declared ahead of its definition because record_fields_debug below calls it for each field, and
// a field's type may itself need record_fields_debug.
template <class T>
std::string debug_text(const T& value);

namespace detail {

template <class R>
std::string record_fields_debug(std::string_view name, const R& record) {
  // A record with no fields prints as its bare name, so it never shows an empty "Name {  }".
  if constexpr (field_count<R>() == 0) {
    return std::string(name);
  } else {
    std::string out(name);
    out += " { ";
    bool first = true;
    for_each_field<R>([&](const auto& field) {
      // The separator goes before every field but the first: fields a = 1 and b = "x" give Name {
      // a: 1, b: "x" }.
      if (!first) out += ", ";
      first = false;
      out += field.key;
      out += ": ";
      out += debug_text(record.*(field.member));
    });
    out += " }";
    return out;
  }
}

std::string double_debug(double value);

}  // namespace detail

template <class T>
std::string debug_text(const T& value) {
  // A type's own debug() wins over every branch below, including the record and variant ones.
  if constexpr (requires { { value.debug() } -> std::convertible_to<std::string>; }) {
    return value.debug();
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return sys::debug_quote(value);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::double_debug(static_cast<double>(value));
  } else if constexpr (is_optional<T>::value) {
    return value ? "Some(" + debug_text(*value) + ")" : std::string("None");
  } else if constexpr (is_vector<T>::value) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      out += debug_text(value[i]);
    }
    return out + "]";
  } else if constexpr (is_string_map<T>::value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ", ";
      first = false;
      out += sys::debug_quote(key) + ": " + debug_text(item);
    }
    return out + "}";
  } else if constexpr (Enumeration<T>) {
    return std::string(debug_name(value));
  } else if constexpr (Variant<T>) {
    const auto& variant = as_variant<T>(value);
    // The tag follows the index of the active alternative; a record alternative prints as Tag {
    // ... }, any other as Tag(value).
    const std::string_view tag = VariantSchema<T>::tags[variant.index()];
    return std::visit(
        [&](const auto& alternative) -> std::string {
          using A = std::remove_cvref_t<decltype(alternative)>;
          if constexpr (Record<A>) {
            return detail::record_fields_debug(tag, alternative);
          } else {
            return std::string(tag) + "(" + debug_text(alternative) + ")";
          }
        },
        variant);
  } else if constexpr (Record<T>) {
    return detail::record_fields_debug(RecordSchema<T>::name, value);
  } else {
    // Any other type needs ValueCodec<T>::debug, or this branch fails to compile.
    return ValueCodec<T>::debug(value);
  }
}

}  // namespace kiv::records
