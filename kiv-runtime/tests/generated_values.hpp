// Values of declared records made up field by field from small pools that hold each
// type's default next to values off it, for write-then-read round trips.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "kiv/records/codec.hpp"
#include "kiv/records/debug.hpp"
#include "kiv/records/toml.hpp"

namespace generated {

// Builds test values from small fixed pools, one type at a time. Every random choice comes from
// the single engine in rng_, so the same seed and the same sequence of make calls always yield the
// same values.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Picks a branch at compile time. The concrete types are tested before the optional, vector,
  // map, enum and record traits, so a std::string is drawn from the text pool and never reaches a
  // generic branch. Containers and records recurse into make for their parts.
  template <class T>
  T make() {
    namespace rec = kiv::records;
    if constexpr (std::is_same_v<T, bool>) {
      // pick(2) is 0 or 1, so true and false are equally likely.
      return pick(2) == 1;
    } else if constexpr (std::is_same_v<T, std::string>) {
      // Empty, blank-edged, quoting, control, non-ASCII and key-like texts.
      static constexpr const char* texts[] = {"", " ", "x", " a b ", "\"q\" \\ 'l'", "line\nnext\t",
                                              "\u00fcber \u3000", "a.b", "{id}", "\x01"};
      return texts[pick(std::size(texts))];
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      // The whole range a TOML integer can carry.
      static constexpr std::uint64_t counts[] = {0, 1, 3, 25, 4294967296u,
                                                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
      // 4294967296 is one past the uint32 maximum. The pool stops at the int64 maximum, because
      // to_toml_table refuses anything larger; ACountATomlIntegerCannotHoldFailsToWrite shows one
      // more failing.
      return counts[pick(std::size(counts))];
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      static constexpr std::uint32_t counts[] = {0, 1, 7, std::numeric_limits<std::uint32_t>::max()};
      return counts[pick(std::size(counts))];
    } else if constexpr (std::is_same_v<T, kiv::records::TomlValue>) {
      // Free TOML nesting at most two levels, for fields that hold arbitrary data.
      return kiv::records::TomlValue(make_node(2));
    } else if constexpr (std::is_same_v<T, toml::table>) {
      return make_table(2);
    } else if constexpr (rec::is_optional<T>::value) {
      // Gives an empty optional half the time, and otherwise one holding a freshly made
      // value_type.
      if (pick(2) == 0) return T{};
      return T(make<typename T::value_type>());
    } else if constexpr (rec::is_vector<T>::value) {
      T out;
      // pick(4) gives 0 to 3 elements.
      for (std::size_t n = pick(4); n > 0; --n) out.push_back(make<typename T::value_type>());
      return out;
    } else if constexpr (rec::is_string_map<T>::value) {
      static constexpr const char* names[] = {"", "B", "a", "b", "a.b", "x y", "\u00e9"};
      T out;
      // insert_or_assign keeps the last value for a name drawn twice, so a map can hold fewer
      // entries than draws. Drawing "a" and then "a" leaves one entry, holding the second value.
      for (std::size_t n = pick(4); n > 0; --n) out.insert_or_assign(names[pick(std::size(names))], make<typename T::mapped_type>());
      return out;
    } else if constexpr (rec::Enumeration<T>) {
      // The enumerator is the drawn index cast directly, so only the values 0 to spellings.size()
      // - 1 appear.
      return static_cast<T>(pick(rec::EnumSchema<T>::spellings.size()));
    } else if constexpr (rec::Record<T>) {
      // Starts value-initialised. Each field that for_each_field visits is then set from make of
      // its member_type, in the order the fields are visited.
      T out{};
      rec::for_each_field<T>([&](const auto& field) {
        using M = typename std::remove_cvref_t<decltype(field)>::member_type;
        out.*(field.member) = make<M>();
      });
      return out;
    } else {
      // The condition depends on T, so the assertion fires only when make is instantiated for a
      // type that no branch handles.
      static_assert(sizeof(T) == 0, "no generator for this type");
    }
  }

  // Uniform over 0 to count - 1 inclusive. count must be at least 1, because 0 - 1 wraps to the
  // largest size_t.
  std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng_); }

  // Free TOML data of every kind, nesting at most `depth` levels.
  std::unique_ptr<toml::node> make_node(int depth) {
    // While depth is left there are nine kinds, 0 to 8, and the last two nest. At depth 0 only the
    // seven scalar kinds remain, which ends the recursion. For example, make_node(1) can give an
    // array whose elements come from make_node(0), so they are all scalars.
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0: return std::make_unique<toml::value<std::string>>(make<std::string>());
      case 1: {
        static constexpr std::int64_t integers[] = {0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max()};
        return std::make_unique<toml::value<std::int64_t>>(integers[pick(std::size(integers))]);
      }
      case 2: {
        static constexpr double floats[] = {0.0, -2.5, 1e300, std::numeric_limits<double>::infinity()};
        return std::make_unique<toml::value<double>>(floats[pick(std::size(floats))]);
      }
      case 3: return std::make_unique<toml::value<bool>>(pick(2) == 1);
      case 4: return std::make_unique<toml::value<toml::date>>(toml::date{1979, 5, 27});
      case 5: return std::make_unique<toml::value<toml::time>>(toml::time{7, 32, 0, 999000000});
      case 6:
        return std::make_unique<toml::value<toml::date_time>>(
            toml::date_time{toml::date{2024, 2, 29}, toml::time{23, 59, 59}, toml::time_offset{-1, -30}});
      case 7: {
        auto array = std::make_unique<toml::array>();
        // Up to two elements, each made one level shallower. Each made node is moved out of its
        // temporary unique_ptr into the array.
        for (std::size_t n = pick(3); n > 0; --n) array->push_back(std::move(*make_node(depth - 1)));
        return array;
      }
      // Reached only for 8, so only when depth > 0. The table's values are made with depth - 1.
      default: return std::make_unique<toml::table>(make_table(depth - 1));
    }
  }

  toml::table make_table(int depth) {
    static constexpr const char* keys[] = {"", "file", "B", "a", "x.y", "\u00e9"};
    toml::table table;
    // Zero to three keys from a pool holding an empty key, a capital, a dotted name and a
    // non-ASCII one. A key drawn twice is overwritten, not duplicated.
    for (std::size_t n = pick(4); n > 0; --n) table.insert_or_assign(keys[pick(std::size(keys))], std::move(*make_node(depth)));
    return table;
  }

 private:
  // Shared by every pick, so each call moves the sequence on for all later calls.
  std::mt19937_64 rng_;
};

// Writes generated values into TOML tables and reads them back: the record read must
// equal the one written, and writing it again must give the same table.
template <class T>
void expect_round_trips(std::uint64_t seed, int rounds) {
  // A fresh generator for each call, so a failing round recurs with the same seed and round count.
  Generator generator(seed);
  for (int round = 0; round < rounds; ++round) {
    const T value = generator.make<T>();
    // Writing can fail, as for a count above the int64 maximum, and the message says why.
    const auto table = kiv::records::to_toml_table(value);
    ASSERT_TRUE(table) << table.error().message;
    const auto back = kiv::records::read_toml_value<T>(*table);
    ASSERT_TRUE(back) << back.error().to_string() << "\nwritten: " << kiv::records::toml_debug_text(*table);
    ASSERT_TRUE(*back == value) << "value: " << kiv::records::debug_text(value)
                                << "\nwritten: " << kiv::records::toml_debug_text(*table)
                                << "\nread: " << kiv::records::debug_text(*back);
    // Writing the record that was read must give a table equal to the first one, not just an equal
    // record.
    const auto again = kiv::records::to_toml_table(*back);
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again == *table) << kiv::records::toml_debug_text(*again);
  }
}

}  // namespace generated
