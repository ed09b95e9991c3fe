// Small records declared only for the tests of the mapping layer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/records/instantiate.hpp"
#include "kiv/records/json.hpp"
#include "kiv/records/schema.hpp"

namespace sample {

// Spelled in text through EnumSchema<Color>.
enum class Color : std::uint8_t { Red, Green, Blue };
enum class Side : std::uint8_t { Left, Right };

struct Inner {
  std::string name;
  std::string arg;
  bool operator==(const Inner&) const = default;
};

// Mixes every field kind of the schema: required, defaulted, optional and listed.
struct Sample {
  Color color = Color::Red;
  std::string text;
  std::optional<Inner> inner;
  std::optional<std::string> ts;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
  bool operator==(const Sample&) const = default;
};

// Every field has a default.
struct Loose {
  std::optional<std::uint64_t> big;
  std::optional<bool> flag;
  bool operator==(const Loose&) const = default;
};

struct Single {
  std::string only;
  bool operator==(const Single&) const = default;
};

// A payload that has no array form; its absent `ts` is written as null.
struct Mark {
  std::string kind;
  std::optional<std::string> ts;
  bool operator==(const Mark&) const = default;
};

using Entry = std::variant<std::string, std::vector<Inner>, Mark>;
using Pid = std::variant<std::uint32_t, std::string>;

// Holds a list of tagged variants, an untagged variant, a map and raw JSON in one record.
struct Holder {
  Side side = Side::Left;
  std::vector<Entry> entries;
  Pid pid;
  std::map<std::string, std::uint64_t> counts;
  kiv::records::Json raw;
  bool operator==(const Holder&) const = default;
};

}  // namespace sample

namespace kiv::records {

// Both arrays follow the enumerators' order; in toml_test a bad color is reported as "unknown
// variant `Red`, expected one of `red`, `green`, `blue`", and "enum Color" names what a wrong type
// was expected to be.
template <>
struct EnumSchema<sample::Color> {
  static constexpr std::array<std::string_view, 3> spellings{"red", "green", "blue"};
  static constexpr std::array<std::string_view, 3> debug_names{"Red", "Green", "Blue"};
  static constexpr std::string_view expecting = "enum Color";
};

template <>
struct EnumSchema<sample::Side> {
  static constexpr std::array<std::string_view, 2> spellings{"left", "right"};
  static constexpr std::array<std::string_view, 2> debug_names{"Left", "Right"};
  // Errors about a Side name "variant identifier" as the thing expected, not an enum name.
  static constexpr std::string_view expecting = "variant identifier";
};

template <>
struct RecordSchema<sample::Inner> {
  static constexpr std::string_view name = "Inner";
  // In toml_test a table without name fails with "missing field `name`", and a one-element array
  // fills name by position while arg keeps its default.
  static constexpr auto fields =
      std::make_tuple(required("name", &sample::Inner::name), defaulted("arg", &sample::Inner::arg));
};

template <>
struct RecordSchema<sample::Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::make_tuple(
      required("color", &sample::Sample::color), defaulted("text", &sample::Sample::text),
      optional("inner", &sample::Sample::inner),  optional("ts", &sample::Sample::ts),
      defaulted("count", &sample::Sample::count), listed("tags", &sample::Sample::tags));
};

template <>
struct RecordSchema<sample::Loose> {
  static constexpr std::string_view name = "Loose";
  static constexpr auto fields =
      std::make_tuple(optional("big", &sample::Loose::big), optional("flag", &sample::Loose::flag));
};

template <>
struct RecordSchema<sample::Single> {
  static constexpr std::string_view name = "Single";
  static constexpr auto fields = std::make_tuple(required("only", &sample::Single::only));
};

template <>
struct RecordSchema<sample::Mark> {
  static constexpr std::string_view name = "Mark";
  static constexpr auto fields =
      std::make_tuple(required("kind", &sample::Mark::kind), defaulted("ts", &sample::Mark::ts));
  // Only the object form is read for Mark, never an array by position.
  static constexpr bool positional = false;
};

template <>
struct VariantSchema<sample::Entry> {
  using variant_type = sample::Entry;
  static constexpr std::string_view name = "Entry";
  // Three tags for the three alternatives, in the alternatives' order: string, vector of Inner,
  // Mark.
  static constexpr std::array<std::string_view, 3> tags{"Agent", "Sprint", "Mark"};
};

template <>
struct VariantSchema<sample::Pid> {
  using variant_type = sample::Pid;
  static constexpr std::string_view name = "Pid";
  static constexpr std::array<std::string_view, 2> tags{"Number", "Text"};
  // Unlike Entry, Pid is marked untagged; its two tags still line up with uint32_t and
  // std::string.
  static constexpr bool untagged = true;
};

template <>
struct RecordSchema<sample::Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::make_tuple(
      defaulted("side", &sample::Holder::side), listed("entries", &sample::Holder::entries),
      required("pid", &sample::Holder::pid), listed("counts", &sample::Holder::counts),
      defaulted("raw", &sample::Holder::raw));
};

// Compiled once, in sample_instances.cpp.
KIV_EXTERN_JSON_RECORD(sample::Inner);
KIV_EXTERN_JSON_RECORD(sample::Sample);
KIV_EXTERN_JSON_RECORD(sample::Loose);
KIV_EXTERN_JSON_RECORD(sample::Single);
KIV_EXTERN_JSON_RECORD(sample::Mark);
KIV_EXTERN_JSON_RECORD(sample::Entry);
KIV_EXTERN_JSON_RECORD(sample::Pid);
KIV_EXTERN_JSON_RECORD(sample::Holder);

}  // namespace kiv::records
