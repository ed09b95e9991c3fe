// Writes tape words for the scanner and the library's events, in the layout of
// JsonTape.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/records/json.hpp"

namespace kiv::records {

// Writes the words of the scanner and the library; see JsonTape for their layout.
class TapeWriter {
 public:
  TapeWriter(JsonTape& tape, bool offsets)
      : words_(tape.own_words_), strings_(tape.own_strings_), ends_(tape.ends_), offsets_(offsets) {}

  void root() { push(word(JsonTape::Root, 0), 0); }
  void finish_root(std::uint32_t end) {
    words_[0] = word(JsonTape::Root, words_.size() + 1);  // just past the closing root word
    push(word(JsonTape::Root, 0), end);
  }
  void scalar(JsonTape::Kind kind, std::uint32_t end) {
    count_value();
    push(word(kind, 0), end);
  }
  void number(JsonTape::Kind kind, std::uint64_t bits, std::uint32_t end) {
    count_value();
    push(word(kind, 0), end);
    push(bits, end);
  }
  // A string's bytes are appended to strings() between begin_string and
  // end_string, which gives its offset for string().
  std::string& strings() { return strings_; }
  std::size_t begin_string() {
    const std::size_t at = strings_.size();
    strings_.append(sizeof(std::uint32_t), '\0');
    return at;
  }
  void end_string(std::size_t at) {
    const auto length = static_cast<std::uint32_t>(strings_.size() - at - sizeof(std::uint32_t));
    __builtin_memcpy(strings_.data() + at, &length, sizeof length);
  }
  // The string at `at`, as a value or as its object's key.
  void string(std::size_t at, bool is_key, std::uint32_t end) {
    if (is_key) {
      ++open_.back().count;
    } else {
      count_value();
    }
    push(word(JsonTape::String, at), end);
  }
  void string(std::string_view s, bool is_key, std::uint32_t end) {
    const std::size_t at = begin_string();
    strings_.append(s);
    end_string(at);
    string(at, is_key, end);
  }
  void out_of_range(std::uint32_t end) { scalar(JsonTape::NumberOutOfRange, end); }

  void open(JsonTape::Kind kind, std::uint32_t end) {
    count_value();
    open_.push_back(Open{words_.size(), 0, kind == JsonTape::BeginObject});
    push(word(kind, JsonTape::kOpen), end);
  }
  void close(std::uint32_t end) {
    const Open o = open_.back();
    open_.pop_back();
    const std::uint64_t count = std::min<std::uint64_t>(o.count, JsonTape::kCountMask);
    words_[o.index] = word(o.object ? JsonTape::BeginObject : JsonTape::BeginArray, (count << 32) | (words_.size() + 1));
    push(word(o.object ? JsonTape::EndObject : JsonTape::EndArray, o.index), end);
  }
  std::size_t depth() const { return open_.size(); }

 private:
  struct Open {
    std::size_t index;
    std::uint64_t count;
    bool object;
  };
  static std::uint64_t word(JsonTape::Kind kind, std::uint64_t payload) {
    return (std::uint64_t{static_cast<unsigned char>(kind)} << 56) | (payload & JsonTape::kPayloadMask);
  }
  void push(std::uint64_t w, std::uint32_t end) {
    words_.push_back(w);
    if (offsets_) ends_.push_back(end);
  }
  // Values count as elements of an array; an object counts its keys.
  void count_value() {
    if (!open_.empty() && !open_.back().object) ++open_.back().count;
  }

  std::vector<std::uint64_t>& words_;
  std::string& strings_;
  std::vector<std::uint32_t>& ends_;
  std::vector<Open> open_;
  bool offsets_;
};

}  // namespace kiv::records
