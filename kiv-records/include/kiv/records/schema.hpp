// Declarations of records, enumerations and variants: each is declared once, by
// specialising one of the schema templates below, and every reader, writer and
// debug text is derived from that declaration.
//
//   template <> struct RecordSchema<Hint> {
//     static constexpr std::string_view name = "Hint";
//     static constexpr auto fields = std::make_tuple(
//         required("text", &Hint::text),
//         defaulted("regex", &Hint::regex),
//         optional("ts", &Hint::ts),        // absent when none, written only when present
//         listed("tags", &Hint::tags),      // empty when absent, written only when not empty
//         nullable("input", &Hint::input)); // none when absent from an object; the array form must hold it
//     static constexpr bool positional = true;  // the array form is accepted (the default)
//   };
//
// (std::make_tuple rather than braces: deducing std::tuple{...} from its arguments
// doubles what the declarations cost every file that sees them.)
//
//   template <> struct EnumSchema<Role> {
//     static constexpr std::array<std::string_view, 2> spellings{"broker", "brain"};
//     static constexpr std::array<std::string_view, 2> debug_names{"Broker", "Brain"};
//     static constexpr std::string_view expecting = "enum Role";
//   };
//
//   template <> struct VariantSchema<Entry> {       // Entry is or wraps a std::variant
//     using variant_type = std::variant<std::string, Boundary>;
//     static constexpr std::string_view name = "Entry";
//     static constexpr std::array<std::string_view, 2> tags{"Agent", "Boundary"};
//     static constexpr bool untagged = false;    // true: the bare alternative, tried in order
//   };
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::records {

template <class R>
struct RecordSchema;
template <class E>
struct EnumSchema;
template <class T>
struct VariantSchema;

// One field of a record: its key, its member, whether it must be present, its
// default, and when the writers leave it out.
template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;
  std::string_view key;
  M R::*member;
  bool required = false;              // an object without the key fails
  bool required_in_array = false;     // the array form must hold the element (it may be null)
  M (*make_default)() = nullptr;      // nullptr: the value-initialised M
  bool (*omit)(const M&) = nullptr;   // nullptr: always written (an absent optional as JSON null)
};

namespace detail {
template <class M>
bool is_none(const M& value) {
  return !value.has_value();
}
template <class M>
bool is_empty(const M& value) {
  return value.empty();
}
template <class M>
bool is_value_initialised(const M& value) {
  return value == M{};
}
template <auto Test>
struct member_test;
template <class M, bool (M::*Test)() const>
struct member_test<Test> {
  static bool call(const M& value) { return (value.*Test)(); }
};
}  // namespace detail

// Required on reading; always written.
template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, true, true, nullptr, nullptr};
}

// Takes `make_default()` (or M{}) when absent; written unless `omit` says otherwise.
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member,
                                std::type_identity_t<M (*)()> make_default = nullptr,
                                std::type_identity_t<bool (*)(const M&)> omit = nullptr) {
  return Field<R, M>{key, member, false, false, make_default, omit};
}

// An std::optional member: none when absent; written only when present.
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, false, false, nullptr, &detail::is_none<M>};
}

// An std::optional member that an object may leave out (none), but that the array
// form must hold, as null when absent; written always (JSON null when none) unless
// `omit` says otherwise.
template <class R, class M>
constexpr Field<R, M> nullable(std::string_view key, M R::*member,
                               std::type_identity_t<bool (*)(const M&)> omit = nullptr) {
  return Field<R, M>{key, member, false, true, nullptr, omit};
}

// A list or map member: empty when absent; written only when not empty.
template <class R, class M>
constexpr Field<R, M> listed(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, false, false, nullptr, &detail::is_empty<M>};
}

// Omission test for an std::optional member that is none.
template <class M>
constexpr bool (*omit_when_none())(const M&) {
  return &detail::is_none<M>;
}

// Omission test for a defaulted field whose default is the value-initialised M.
template <class M>
constexpr bool (*omit_when_default())(const M&) {
  return &detail::is_value_initialised<M>;
}

// Omission test through the member's own test, such as `&Tunnel::is_default`.
template <auto Test>
constexpr auto omit_when() {
  return &detail::member_test<Test>::call;
}

// ----- traits over the declarations -------------------------------------------------

template <class T>
concept Record = requires { RecordSchema<T>::fields; RecordSchema<T>::name; };

template <class T>
concept Enumeration = std::is_enum_v<T> && requires { EnumSchema<T>::spellings; };

template <class T>
concept Variant = requires { typename VariantSchema<T>::variant_type; VariantSchema<T>::tags; };

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordSchema<R>::fields)>>;
}

template <class R>
constexpr bool accepts_positional() {
  if constexpr (requires { RecordSchema<R>::positional; }) {
    return RecordSchema<R>::positional;
  } else {
    return true;
  }
}

template <class R>
constexpr bool keys_are_unique() {
  constexpr auto& fields = RecordSchema<R>::fields;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    if constexpr (sizeof...(I) == 0) return true;
    const std::string_view keys[] = {std::get<I>(fields).key...};
    for (std::size_t a = 0; a < sizeof...(I); ++a) {
      for (std::size_t b = a + 1; b < sizeof...(I); ++b) {
        if (keys[a] == keys[b]) return false;
      }
    }
    return true;
  }(std::make_index_sequence<field_count<R>()>{});
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class V>
constexpr bool is_untagged() {
  if constexpr (requires { VariantSchema<V>::untagged; }) {
    return VariantSchema<V>::untagged;
  } else {
    return false;
  }
}

template <class V>
const typename VariantSchema<V>::variant_type& as_variant(const V& value) {
  return value;
}

}  // namespace kiv::records
