// Values of declared records made up field by field from small pools that hold each
// type's default next to values off it, for write-then-read round trips.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>

#include "kiv/records/codec.hpp"

namespace generated {

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  template <class T>
  T make() {
    namespace rec = kiv::records;
    if constexpr (std::is_same_v<T, bool>) {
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
      return counts[pick(std::size(counts))];
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      static constexpr std::uint32_t counts[] = {0, 1, 7, std::numeric_limits<std::uint32_t>::max()};
      return counts[pick(std::size(counts))];
    } else if constexpr (rec::is_optional<T>::value) {
      if (pick(2) == 0) return T{};
      return T(make<typename T::value_type>());
    } else if constexpr (rec::is_vector<T>::value) {
      T out;
      for (std::size_t n = pick(4); n > 0; --n) out.push_back(make<typename T::value_type>());
      return out;
    } else if constexpr (rec::is_string_map<T>::value) {
      static constexpr const char* names[] = {"", "B", "a", "b", "a.b", "x y", "\u00e9"};
      T out;
      for (std::size_t n = pick(4); n > 0; --n) out.insert_or_assign(names[pick(std::size(names))], make<typename T::mapped_type>());
      return out;
    } else if constexpr (rec::Enumeration<T>) {
      return static_cast<T>(pick(rec::EnumSchema<T>::spellings.size()));
    } else if constexpr (rec::Record<T>) {
      T out{};
      rec::for_each_field<T>([&](const auto& field) {
        using M = typename std::remove_cvref_t<decltype(field)>::member_type;
        out.*(field.member) = make<M>();
      });
      return out;
    } else {
      static_assert(sizeof(T) == 0, "no generator for this type");
    }
  }

  std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

}  // namespace generated
