// The one generic reader over every source of values (JSON text, JSON values,
// TOML values), driven by the declarations of schema.hpp.
//
// A source is a cheap "view" type V over one value with:
//   static constexpr bool is_json;              // JSON rules (null, one-key enum objects)
//   ValueKind kind();  bool boolean();  std::int64_t int_value();  std::uint64_t uint_value();
//   double float_value();  std::string_view string();
//   std::optional<Position> position();         // where errors about this value point
//   std::optional<Position> end_position();     // where errors about a finished object/array point
//   ReadError truncation_error();               // for ValueKind::Truncated: the text's syntax error
//   std::optional<ReadError> for_each_entry(F); // F(std::string_view key, const V&, key_position), where
//                                               // key_position() gives the key's std::optional<Position>
//   std::optional<ReadError> for_each_element(F); // F(const V&); both stop at the first error
//   FoundStrings found_strings();               // optional: how messages show found strings (Quoted)
//   StringCopies string_copies();               // optional: whether strings are copied out (Made)
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/records/error.hpp"
#include "kiv/records/schema.hpp"

namespace kiv::records {

enum class ValueKind : std::uint8_t {
  Null,
  Bool,
  Int,   // a negative integer
  UInt,  // a non-negative integer
  Float,
  String,
  Array,
  Object,
  DateTime,
  // The text ended, or broke, before this value, or the value is a number no double
  // holds: the view's truncation error is the answer.
  Truncated,
};

// How messages show a string the reader found: cut and escaped (Quoted), or by its
// kind alone (Withheld), for readers whose messages must carry nothing of the input.
enum class FoundStrings : std::uint8_t { Quoted, Withheld };

// Whether a reader copies the strings it finds into what it reads (Made), or leaves
// them empty (Skipped), for a reading that needs only to know that the value reads,
// and its other parts.
enum class StringCopies : std::uint8_t { Made, Skipped };

// Special value types (raw JSON or TOML values) plug in by specialising this.
template <class T>
struct ValueCodec;

namespace detail {
std::string found_scalar_text(ValueKind kind, bool boolean, std::int64_t i, std::uint64_t u, double f,
                              std::string_view s, FoundStrings found);
std::string integer_text(std::int64_t value);
std::string unsigned_text(std::uint64_t value);
}  // namespace detail

template <class V>
FoundStrings found_strings_of(const V& v) {
  if constexpr (requires { v.found_strings(); }) {
    return v.found_strings();
  } else {
    return FoundStrings::Quoted;
  }
}

// The reader's words for a found value: "integer `1`", "string \"x\"", "map", ...
template <class V>
std::string found_text(const V& v) {
  const ValueKind kind = v.kind();
  return detail::found_scalar_text(kind, kind == ValueKind::Bool && v.boolean(),
                                   kind == ValueKind::Int ? v.int_value() : 0,
                                   kind == ValueKind::UInt ? v.uint_value() : 0,
                                   kind == ValueKind::Float ? v.float_value() : 0.0,
                                   kind == ValueKind::String ? v.string() : std::string_view{}, found_strings_of(v));
}

template <class V>
StringCopies string_copies_of(const V& v) {
  if constexpr (requires { v.string_copies(); }) {
    return v.string_copies();
  } else {
    return StringCopies::Made;
  }
}

namespace detail {
// "unknown variant `found`, expected ...", leaving the found spelling out where the
// view withholds found strings.
template <class V>
std::string unknown_variant_text(const V& v, std::string_view found, std::span<const std::string_view> spellings) {
  if (found_strings_of(v) == FoundStrings::Withheld) return msg::unknown_variant(spellings);
  return msg::unknown_variant(found, spellings);
}
}  // namespace detail

template <class V>
ReadError error_at(const V& v, std::string message) {
  return ReadError{std::move(message), v.position()};
}

template <class T>
std::string expecting();
template <class T, class V>
ReadResult<T> read_value(const V& v);

namespace detail {

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else static_assert(sizeof(I) == 0, "unsupported integer type");
}

template <class V>
std::unexpected<ReadError> fail(const V& v, std::string message) {
  return std::unexpected(error_at(v, std::move(message)));
}

template <class V>
std::unexpected<ReadError> truncated(const V& v) {
  return std::unexpected(v.truncation_error());
}

template <class V>
std::unexpected<ReadError> fail_end(const V& v, std::string message) {
  return std::unexpected(ReadError{std::move(message), v.end_position()});
}


template <class I, class V>
ReadResult<I> read_integer(const V& v) {
  const std::string_view name = integer_name<I>();
  switch (v.kind()) {
    case ValueKind::UInt: {
      const std::uint64_t u = v.uint_value();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return fail(v, msg::invalid_value("integer `" + unsigned_text(u) + "`", name));
      }
      return static_cast<I>(u);
    }
    case ValueKind::Int: {
      const std::int64_t i = v.int_value();
      const bool below = std::is_unsigned_v<I> ? i < 0 : i < static_cast<std::int64_t>(std::numeric_limits<I>::min());
      const bool above = i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<I>::max());
      if (below || above) return fail(v, msg::invalid_value("integer `" + integer_text(i) + "`", name));
      return static_cast<I>(i);
    }
    case ValueKind::Truncated: return truncated(v);
    default: return fail(v, msg::invalid_type(found_text(v), name));
  }
}

template <class E>
std::optional<E> enum_of_spelling(std::string_view s) {
  constexpr auto& spellings = EnumSchema<E>::spellings;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (spellings[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E, class V>
ReadResult<E> read_enum(const V& v) {
  constexpr auto& spellings = EnumSchema<E>::spellings;
  const ValueKind kind = v.kind();
  if (kind == ValueKind::String) {
    if (auto e = enum_of_spelling<E>(v.string())) return *e;
    return fail(v, unknown_variant_text(v, v.string(), spellings));
  }
  if (kind == ValueKind::Truncated) return truncated(v);
  if constexpr (V::is_json) {
    // In JSON a one-key object whose value is null also names the value.
    if (kind == ValueKind::Object) {
      std::size_t count = 0;
      std::optional<E> result;
      std::optional<ReadError> error = v.for_each_entry(
          [&](std::string_view key, const V& value, const auto& key_pos) -> std::optional<ReadError> {
            if (++count > 1) return error_at(v, msg::invalid_value("map", msg::kSingleKeyMap));
            result = enum_of_spelling<E>(key);
            if (!result) return ReadError{unknown_variant_text(v, key, spellings), key_pos()};
            if (value.kind() == ValueKind::Truncated) return value.truncation_error();
            if (value.kind() != ValueKind::Null) return error_at(value, msg::invalid_type(found_text(value), "unit variant"));
            return std::nullopt;
          });
      if (error) return std::unexpected(std::move(*error));
      if (!result) return fail(v, msg::invalid_value("map", msg::kSingleKeyMap));
      return *result;
    }
  }
  return fail(v, msg::invalid_type(found_text(v), EnumSchema<E>::expecting));
}

// ----- records ---------------------------------------------------------------------
// The object form, which nearly every reading takes, is compiled per record, keys
// compared as constants and fields read in line. The array form and the settling of
// unread fields are shared: a record hands them its fields' rules, and one reader and
// one default per field, in tables.

// What the shared walks know of one field.
struct FieldRule {
  std::string_view key;
  bool required = false;           // an object without the key fails
  bool required_in_array = false;  // the array form must hold the element
};

using SetDefault = void (*)(void* record);
template <class V>
using ReadField = std::optional<ReadError> (*)(void* record, const V& value);

// A record's fields as the shared walks see them.
struct RecordRules {
  std::string_view name;
  std::span<const FieldRule> fields;
  std::span<const SetDefault> set_default;  // gives an unread field its default
};

template <class V>
struct RecordTable {
  RecordRules rules;
  std::span<const ReadField<V>> read_field;
};

// The walks keep the fields they have read in one word.
inline constexpr std::size_t kMaxRecordFields = 64;

// Settles the fields from `first` on that were not read (`seen` holds a bit per field
// read): they take their defaults, up to the first required one, whose index is the
// answer.
std::optional<std::size_t> settle_unread(const RecordRules& rules, void* record, std::uint64_t seen, std::size_t first,
                                         bool array_form);

template <class V>
std::optional<ReadError> read_positional(const RecordTable<V>& table, void* record, const V& v) {
  const std::size_t n = table.rules.fields.size();
  std::size_t count = 0;
  std::optional<ReadError> error = v.for_each_element([&](const V& element) -> std::optional<ReadError> {
    const std::size_t index = count++;
    if (index >= n) return std::nullopt;
    return table.read_field[index](record, element);
  });
  if (error) return error;
  if (count > n) return ReadError{msg::invalid_length(count, msg::kFewerElements), v.end_position()};
  if (const auto missing = settle_unread(table.rules, record, 0, count, true)) {
    return ReadError{msg::invalid_length(*missing, msg::struct_with_elements(table.rules.name, n)), v.end_position()};
  }
  return std::nullopt;
}

template <class R, std::size_t I, class V>
std::optional<ReadError> read_field(void* record, const V& v) {
  const auto& field = std::get<I>(RecordSchema<R>::fields);
  using M = typename std::remove_cvref_t<decltype(field)>::member_type;
  auto value = read_value<M>(v);
  if (!value) return std::move(value.error());
  static_cast<R*>(record)->*(field.member) = std::move(*value);
  return std::nullopt;
}

template <class R, std::size_t I>
void set_default(void* record) {
  const auto& field = std::get<I>(RecordSchema<R>::fields);
  using M = typename std::remove_cvref_t<decltype(field)>::member_type;
  static_cast<R*>(record)->*(field.member) = field.make_default != nullptr ? field.make_default() : M{};
}

// The tables of record R.
template <class R>
struct RecordTables {
  static constexpr auto fields = []<std::size_t... I>(std::index_sequence<I...>) {
    constexpr auto& declared = RecordSchema<R>::fields;
    return std::array<FieldRule, sizeof...(I)>{FieldRule{std::get<I>(declared).key, std::get<I>(declared).required,
                                                         std::get<I>(declared).required_in_array}...};
  }(std::make_index_sequence<field_count<R>()>{});
  static constexpr auto defaults = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<SetDefault, sizeof...(I)>{&set_default<R, I>...};
  }(std::make_index_sequence<field_count<R>()>{});
  static constexpr RecordRules rules{RecordSchema<R>::name, fields, defaults};
  template <class V>
  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ReadField<V>, sizeof...(I)>{&read_field<R, I, V>...};
  }(std::make_index_sequence<field_count<R>()>{});
  template <class V>
  static constexpr RecordTable<V> table{rules, readers<V>};
};

// The index of the field with this key; field_count<R>() when none has it.
template <class R>
std::size_t field_index(std::string_view key) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = sizeof...(I);
    ((std::get<I>(RecordSchema<R>::fields).key == key ? (found = I, true) : false) || ...);
    return found;
  }(std::make_index_sequence<field_count<R>()>{});
}

template <class R, class V>
std::optional<ReadError> read_field_at(std::size_t index, R& out, const V& v) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::optional<ReadError> error;
    ((index == I ? (error = read_field<R, I, V>(&out, v), true) : false) || ...);
    return error;
  }(std::make_index_sequence<field_count<R>()>{});
}

template <class R, class V>
std::optional<ReadError> read_keyed(R& out, const V& v) {
  std::uint64_t seen = 0;
  std::optional<ReadError> error = v.for_each_entry(
      [&](std::string_view key, const V& value, const auto& key_pos) -> std::optional<ReadError> {
        const std::size_t index = field_index<R>(key);
        if (index == field_count<R>()) return std::nullopt;  // a key the record does not name: its value is never looked at
        const std::uint64_t bit = std::uint64_t{1} << index;
        if ((seen & bit) != 0) return ReadError{msg::duplicate_field(key), key_pos()};
        seen |= bit;
        return read_field_at(index, out, value);
      });
  if (error) return error;
  if (const auto missing = settle_unread(RecordTables<R>::rules, &out, seen, 0, false)) {
    return ReadError{msg::missing_field(RecordTables<R>::fields[*missing].key), v.end_position()};
  }
  return std::nullopt;
}

template <class R, class V>
ReadResult<R> read_record(const V& v) {
  static_assert(keys_are_unique<R>(), "a record declares a key twice");
  static_assert(field_count<R>() <= kMaxRecordFields, "a record declares more fields than the walks keep");
  const ValueKind kind = v.kind();
  if (kind == ValueKind::Object || (accepts_positional<R>() && kind == ValueKind::Array)) {
    // Read in place, and every path returns this one result, so the record is never moved.
    ReadResult<R> result(std::in_place);
    std::optional<ReadError> error = kind == ValueKind::Object
                                         ? read_keyed(*result, v)
                                         : read_positional(RecordTables<R>::template table<V>, &*result, v);
    if (error) result = std::unexpected(std::move(*error));
    return result;
  }
  if (kind == ValueKind::Truncated) return truncated(v);
  return fail(v, msg::invalid_type(found_text(v), expecting<R>()));
}

template <class T, class Alternatives, std::size_t I, class V>
ReadResult<T> read_alternative(const V& v) {
  using A = std::variant_alternative_t<I, Alternatives>;
  auto value = read_value<A>(v);
  if (!value) return std::unexpected(std::move(value.error()));
  return T(Alternatives(std::in_place_index<I>, std::move(*value)));
}

template <class T, class V>
ReadResult<T> read_alternative_at(std::size_t index, const V& v) {
  using Alternatives = typename VariantSchema<T>::variant_type;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::optional<ReadResult<T>> result;
    ((index == I ? (result.emplace(read_alternative<T, Alternatives, I>(v)), true) : false) || ...);
    return std::move(*result);
  }(std::make_index_sequence<std::variant_size_v<Alternatives>>{});
}

template <class T, class V>
ReadResult<T> read_untagged(const V& v) {
  using Alternatives = typename VariantSchema<T>::variant_type;
  if (v.kind() == ValueKind::Truncated) return truncated(v);
  std::optional<T> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((result ? true : [&] {
       auto value = read_alternative<T, Alternatives, I>(v);
       if (value) result.emplace(std::move(*value));
       return result.has_value();
     }()) || ...);
  }(std::make_index_sequence<std::variant_size_v<Alternatives>>{});
  if (result) return std::move(*result);
  return fail(v, "data did not match any variant of untagged enum " + std::string(VariantSchema<T>::name));
}

template <class T, class V>
ReadResult<T> read_tagged(const V& v) {
  constexpr auto& tags = VariantSchema<T>::tags;
  const auto tag_index = [&](std::string_view s) -> int {
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == s) return static_cast<int>(i);
    }
    return -1;
  };
  switch (v.kind()) {
    case ValueKind::String: {
      if (tag_index(v.string()) < 0) return fail(v, unknown_variant_text(v, v.string(), tags));
      return fail(v, msg::invalid_type("unit variant", "a variant with a value"));
    }
    case ValueKind::Object: {
      std::size_t count = 0;
      std::optional<T> result;
      std::optional<ReadError> error = v.for_each_entry(
          [&](std::string_view key, const V& value, const auto& key_pos) -> std::optional<ReadError> {
            if (++count > 1) return error_at(v, msg::invalid_value("map", msg::kSingleKeyMap));
            const int index = tag_index(key);
            if (index < 0) return ReadError{unknown_variant_text(v, key, tags), key_pos()};
            auto alternative = read_alternative_at<T>(static_cast<std::size_t>(index), value);
            if (!alternative) return std::move(alternative.error());
            result.emplace(std::move(*alternative));
            return std::nullopt;
          });
      if (error) return std::unexpected(std::move(*error));
      if (!result) return fail(v, msg::invalid_value("map", msg::kSingleKeyMap));
      return std::move(*result);
    }
    case ValueKind::Truncated: return truncated(v);
    default: return fail(v, msg::invalid_type(found_text(v), expecting<T>()));
  }
}

}  // namespace detail

// What the messages say a value of type T was expected to be.
template <class T>
std::string expecting() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(detail::integer_name<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    return "f64";
  } else if constexpr (is_optional<T>::value) {
    return expecting<typename T::value_type>();
  } else if constexpr (is_vector<T>::value) {
    return "a sequence";
  } else if constexpr (is_string_map<T>::value) {
    return "a map";
  } else if constexpr (Enumeration<T>) {
    return std::string(EnumSchema<T>::expecting);
  } else if constexpr (Variant<T>) {
    return "enum " + std::string(VariantSchema<T>::name);
  } else if constexpr (Record<T>) {
    return "struct " + std::string(RecordSchema<T>::name);
  } else {
    return ValueCodec<T>::expecting();
  }
}

// Reads a value of type T from the view, by the common rules.
template <class T, class V>
ReadResult<T> read_value(const V& v) {
  using detail::fail;
  if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() == ValueKind::Bool) return v.boolean();
    if (v.kind() == ValueKind::Truncated) return detail::truncated(v);
    return fail(v, msg::invalid_type(found_text(v), expecting<T>()));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind() == ValueKind::String) {
      // Built in place, not moved in.
      if (string_copies_of(v) == StringCopies::Skipped) return ReadResult<T>(std::in_place);
      return ReadResult<T>(std::in_place, v.string());
    }
    if (v.kind() == ValueKind::Truncated) return detail::truncated(v);
    return fail(v, msg::invalid_type(found_text(v), expecting<T>()));
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    switch (v.kind()) {
      case ValueKind::Float: return static_cast<T>(v.float_value());
      case ValueKind::Int: return static_cast<T>(v.int_value());
      case ValueKind::UInt: return static_cast<T>(v.uint_value());
      case ValueKind::Truncated: return detail::truncated(v);
      default: return fail(v, msg::invalid_type(found_text(v), expecting<T>()));
    }
  } else if constexpr (is_optional<T>::value) {
    if constexpr (V::is_json) {
      if (v.kind() == ValueKind::Null) return T{};
    }
    auto inner = read_value<typename T::value_type>(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return ReadResult<T>(std::in_place, std::move(*inner));  // built in place: one move fewer
  } else if constexpr (is_vector<T>::value) {
    if (v.kind() == ValueKind::Truncated) return detail::truncated(v);
    if (v.kind() != ValueKind::Array) return fail(v, msg::invalid_type(found_text(v), expecting<T>()));
    T out;
    std::optional<ReadError> error = v.for_each_element([&](const V& element) -> std::optional<ReadError> {
      auto item = read_value<typename T::value_type>(element);
      if (!item) return std::move(item.error());
      out.push_back(std::move(*item));
      return std::nullopt;
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
  } else if constexpr (is_string_map<T>::value) {
    if (v.kind() == ValueKind::Truncated) return detail::truncated(v);
    if (v.kind() != ValueKind::Object) return fail(v, msg::invalid_type(found_text(v), expecting<T>()));
    T out;
    std::optional<ReadError> error = v.for_each_entry(
        [&](std::string_view key, const V& value, const auto&) -> std::optional<ReadError> {
          auto item = read_value<typename T::mapped_type>(value);
          if (!item) return std::move(item.error());
          out.insert_or_assign(std::string(key), std::move(*item));
          return std::nullopt;
        });
    if (error) return std::unexpected(std::move(*error));
    return out;
  } else if constexpr (Enumeration<T>) {
    return detail::read_enum<T>(v);
  } else if constexpr (Variant<T>) {
    if constexpr (is_untagged<T>()) {
      return detail::read_untagged<T>(v);
    } else {
      return detail::read_tagged<T>(v);
    }
  } else if constexpr (Record<T>) {
    return detail::read_record<T>(v);
  } else {
    if (v.kind() == ValueKind::Truncated) return detail::truncated(v);
    return ValueCodec<T>::read(v);
  }
}

// ----- enumeration helpers ---------------------------------------------------------

template <Enumeration E>
constexpr std::string_view spelling(E value) {
  return EnumSchema<E>::spellings[static_cast<std::size_t>(value)];
}

template <Enumeration E>
constexpr std::string_view debug_name(E value) {
  return EnumSchema<E>::debug_names[static_cast<std::size_t>(value)];
}

template <Enumeration E>
constexpr std::optional<E> from_spelling(std::string_view text) {
  constexpr auto& spellings = EnumSchema<E>::spellings;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (spellings[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Calls f(field) for every field of record R, in declaration order.
template <Record R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, RecordSchema<R>::fields);
}

}  // namespace kiv::records
