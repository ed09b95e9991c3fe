// Records read from JSON text (keys in document order, repeated keys seen) and
// from generic JSON values, and written as generic values or compact text.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/records/codec.hpp"
#include "kiv/sys/mapped_bytes.hpp"

namespace kiv::records {

// The generic JSON value: objects keep their keys in insertion order. A value read from
// text (read_json_text<Json>, a Json field of a record) keeps every key the text held,
// in document order, a repeated key as often as it occurs; a lookup by key finds its
// first occurrence. So a record read from such a value through JsonValueView sees
// exactly what the text held, and reads by the same rules (a repeat of one of its own
// keys fails it, "duplicate field"), and the value is written back as the text held it.
using Json = nlohmann::ordered_json;

// Deeper nesting than this is refused as invalid input.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The bytes past its end that the fast path may read of a text it is told is padded.
inline constexpr std::size_t kJsonPadding = 64;

class FastJsonScanner;
class JsonTape;
class TapeWriter;
struct FastJsonParser;
struct TapeBuilder;

namespace detail {
// The fast path that `JsonTape::parse` tries first: true when it filled the tape
// (without offsets), false (tape unspecified) when the text needs the scanner.
// Exposed for tests.
bool parse_fast_json(JsonTape& tape, std::string_view text);
}  // namespace detail

// Texts up to this size are read on their thread's own tape, which keeps its storage
// for the next of them; larger ones on a tape of the process's shared store.
inline constexpr std::size_t kThreadTapeText = std::size_t{256} << 10;
// The store keeps one tape, with storage for texts up to this size (the largest
// frame, and room for more): larger texts get storage of their own, freed after them.
inline constexpr std::size_t kSharedTapeText = (std::size_t{16} << 20) + (std::size_t{1} << 20);
// The scanner and the library are seldom needed for large texts (messages, rare
// numbers): their storage is kept after texts up to this size, freed after larger ones.
inline constexpr std::size_t kKeptOwnText = std::size_t{1} << 20;

// The values of one JSON text in document order, repeated keys included, as a tape of
// 64-bit words: a kind in the top byte and a payload below it, in the layout of the
// fast path's parser, so that its own tape is read in place. Each word can carry the
// offset where its value ends in the text (when counted), so that errors can name a
// line and column.
//
//   root        'r'  at the start (payload: the index just past the closing root) and at the end
//   containers  '[' '{': index just past the matching ']' '}' (kOpen while unclosed) in the
//               low 32 bits, the count of elements or entries (saturated) above them;
//               ']' '}': index of the opening word
//   strings     '"' (keys too): offset in the strings, where a 32-bit length and the bytes stand
//   numbers     'l' int64, 'u' uint64, 'd' double: the value in the word that follows
//   literals    't' 'f' 'n'
//   'X'         a number no double holds: it fails whatever reads it, where it stands;
//               a value that nothing reads (that of an unknown key) is never looked at.
class JsonTape {
 public:
  // `largest_kept_text`: the largest text whose storage the tape keeps for the next.
  explicit JsonTape(std::size_t largest_kept_text = kSharedTapeText);
  ~JsonTape();
  JsonTape(const JsonTape&) = delete;
  JsonTape& operator=(const JsonTape&) = delete;

  enum Kind : char {
    Root = 'r',
    BeginArray = '[',
    BeginObject = '{',
    EndArray = ']',
    EndObject = '}',
    String = '"',
    Int64 = 'l',
    UInt64 = 'u',
    Double = 'd',
    True = 't',
    False = 'f',
    Null = 'n',
    NumberOutOfRange = 'X',
  };
  static constexpr std::uint32_t kOpen = 0xFFFFFFFF;
  static constexpr std::uint64_t kPayloadMask = 0x00FFFFFFFFFFFFFF;
  static constexpr std::uint32_t kCountMask = 0xFFFFFF;
  // The index of the root value: the root word comes first.
  static constexpr std::size_t kRootIndex = 1;

  // Whether the words are to carry their offsets, which only messages need: counting
  // them rules out the fast path and slows the JSON library down.
  enum class Offsets : std::uint8_t { Counted, Skipped };

  // Parses the text: without offsets through the fast path (simdjson) where it reads
  // the text as the library would; then our own scanner for valid JSON; the JSON
  // library for the rest, which then also words the error. A syntax error leaves the
  // values read before it. `padded`: at least kJsonPadding bytes that may be read,
  // whatever they hold, follow the text, which then need not be copied.
  void parse(std::string_view text, Offsets offsets = Offsets::Counted, bool padded = false);
  // Parses through the JSON library alone.
  void parse_with_library(std::string_view text, Offsets offsets);
  // Ends the use of the words and drops what the tape may not keep: the fast path's
  // storage when it grew past what the largest kept text needs, the other paths'
  // after a text over kKeptOwnText. Under AddressSanitizer, what the reading's views
  // could reach is poisoned until the next parse.
  void release();
  // Room for a text of `size` bytes, followed by kJsonPadding more, which the next
  // call, or the parse of a text that has no padding of its own, writes over: a text
  // written there parses padded, without a copy. Of what the room held, the first
  // `kept` bytes stay; a room that grows doubles at least, but never past `whole`
  // (at least `size`), the size the text will have.
  char* text_room(std::size_t size, std::size_t kept = 0, std::size_t whole = SIZE_MAX);
  // About how many bytes of storage it holds for the texts to come.
  std::size_t kept_bytes() const;
  // The largest text its storage serves without growing.
  std::size_t capacity() const;

  std::size_t size() const { return size_; }
  std::uint64_t word(std::size_t index) const { return words_[index]; }
  char kind_at(std::size_t index) const { return static_cast<char>(words_[index] >> 56); }
  std::uint64_t payload_at(std::size_t index) const { return words_[index] & kPayloadMask; }
  std::string_view string_at(std::size_t index) const {
    const char* at = strings_ + payload_at(index);
    std::uint32_t length = 0;
    __builtin_memcpy(&length, at, sizeof length);
    return std::string_view(at + sizeof length, length);
  }
  // Where the value of the word ends in the text: 0 unless offsets were counted.
  std::uint32_t end_at(std::size_t index) const { return index < ends_.size() ? ends_[index] : 0; }
  const std::optional<ReadError>& syntax_error() const { return syntax_error_; }
  // Whether the words carry the offsets where their values end.
  bool has_offsets() const { return has_offsets_; }
  Position position_at(std::uint32_t offset) const;
  // Index of the last word of the value starting at `index` (size() when it never closes).
  std::size_t subtree_end(std::size_t index) const;

 private:
  friend struct TapeBuilder;
  friend class TapeWriter;
  friend class FastJsonScanner;
  friend bool detail::parse_fast_json(JsonTape&, std::string_view);
  struct FastParserDeleter {
    void operator()(FastJsonParser* parser) const;
  };
  // Takes the text on; false when it is refused before any parsing.
  bool start(std::string_view text);
  // The fast path on a started tape: true when it filled the tape.
  bool parse_fast(std::string_view text, bool padded);
  // Points the reading at what the scanner or the library wrote.
  void settle_own_words();
  // Drops the words of the last reading, keeping their storage.
  void forget_reading();
  // The largest text the room holds, padding left out.
  std::size_t text_room_capacity() const;
  // Unpoisons what release() poisoned.
  void make_readable();
  struct Region {
    const void* at = nullptr;
    std::size_t bytes = 0;
  };
  std::string_view text_;
  const std::uint64_t* words_ = nullptr;
  std::size_t size_ = 0;
  const char* strings_ = nullptr;
  // What the scanner and the library write; the fast path's words are its parser's.
  std::vector<std::uint64_t> own_words_;
  std::string own_strings_;
  std::vector<std::uint32_t> ends_;
  std::unique_ptr<FastJsonParser, FastParserDeleter> fast_parser_;
  // A padded copy of a text that has no padding of its own, or room for one to be
  // written: as large as a frame, so in a mapping of its own.
  sys::MappedBytes text_copy_;
  std::optional<ReadError> syntax_error_;
  bool has_offsets_ = false;
  std::size_t largest_kept_text_;
  std::array<Region, 3> poisoned_{};
};

// A view over one value of a tape.
class JsonTapeView {
 public:
  static constexpr bool is_json = true;
  JsonTapeView(const JsonTape& tape, std::size_t index, FoundStrings found = FoundStrings::Quoted,
               StringCopies copies = StringCopies::Made)
      : tape_(&tape), index_(index), found_(found), copies_(copies) {}

  ValueKind kind() const;
  bool boolean() const { return tape_->kind_at(index_) == JsonTape::True; }
  std::int64_t int_value() const { return static_cast<std::int64_t>(tape_->word(index_ + 1)); }
  std::uint64_t uint_value() const { return tape_->word(index_ + 1); }
  double float_value() const { return __builtin_bit_cast(double, tape_->word(index_ + 1)); }
  std::string_view string() const { return tape_->string_at(index_); }
  std::optional<Position> position() const;
  std::optional<Position> end_position() const;
  ReadError truncation_error() const;
  FoundStrings found_strings() const { return found_; }
  StringCopies string_copies() const { return copies_; }

  // Whether the value is an object that holds the key itself (not in a nested value).
  bool has_key(std::string_view key) const;

  template <class F>
  std::optional<ReadError> for_each_entry(F&& f) const {
    const std::size_t size = tape_->size();
    std::size_t i = index_ + 1;
    for (;;) {
      if (i >= size) return truncation_error();
      if (tape_->kind_at(i) == JsonTape::EndObject) return std::nullopt;
      // A key's position costs a scan of the text, so it is worked out only for a message.
      const auto key_position = [this, end = tape_->end_at(i)] { return std::optional<Position>(tape_->position_at(end)); };
      if (auto error = f(tape_->string_at(i), JsonTapeView(*tape_, i + 1, found_, copies_), key_position)) return error;
      i = tape_->subtree_end(i + 1) + 1;
    }
  }

  template <class F>
  std::optional<ReadError> for_each_element(F&& f) const {
    const std::size_t size = tape_->size();
    std::size_t i = index_ + 1;
    for (;;) {
      if (i >= size) return truncation_error();
      if (tape_->kind_at(i) == JsonTape::EndArray) return std::nullopt;
      if (auto error = f(JsonTapeView(*tape_, i, found_, copies_))) return error;
      i = tape_->subtree_end(i) + 1;
    }
  }

  // The value as a generic JSON value, every key kept in document order, repeats included.
  ReadResult<Json> to_json() const;

 private:
  // The entries or elements of a closed object or array; 0 when it never closes.
  std::size_t member_count() const;
  const JsonTape* tape_;
  std::size_t index_;
  FoundStrings found_;
  StringCopies copies_;
};

// Called for every value a reader meets, so defined here where they inline.
inline std::size_t JsonTape::subtree_end(std::size_t index) const {
  if (index >= size_) return size_;
  switch (kind_at(index)) {
    case BeginArray:
    case BeginObject: {
      const auto past = static_cast<std::uint32_t>(words_[index]);
      return past == kOpen ? size_ : past - 1;
    }
    case Int64:
    case UInt64:
    case Double: return index + 1;
    default: return index;
  }
}

inline ValueKind JsonTapeView::kind() const {
  if (index_ >= tape_->size()) return ValueKind::Truncated;
  // NumberOutOfRange, like a value past the end, is answered by truncation_error().
  switch (tape_->kind_at(index_)) {
    case JsonTape::Null: return ValueKind::Null;
    case JsonTape::True:
    case JsonTape::False: return ValueKind::Bool;
    case JsonTape::Int64: return int_value() < 0 ? ValueKind::Int : ValueKind::UInt;
    case JsonTape::UInt64: return ValueKind::UInt;
    case JsonTape::Double: return ValueKind::Float;
    case JsonTape::String: return ValueKind::String;
    case JsonTape::BeginArray: return ValueKind::Array;
    case JsonTape::BeginObject: return ValueKind::Object;
    default: return ValueKind::Truncated;
  }
}

// A view over a generic JSON value; it carries no position.
class JsonValueView {
 public:
  static constexpr bool is_json = true;
  explicit JsonValueView(const Json& value) : value_(&value) {}

  ValueKind kind() const;
  bool boolean() const { return value_->get<bool>(); }
  std::int64_t int_value() const { return value_->get<std::int64_t>(); }
  std::uint64_t uint_value() const { return value_->get<std::uint64_t>(); }
  double float_value() const { return value_->get<double>(); }
  std::string_view string() const { return value_->get_ref<const std::string&>(); }
  std::optional<Position> position() const { return std::nullopt; }
  std::optional<Position> end_position() const { return std::nullopt; }
  ReadError truncation_error() const { return ReadError{"unexpected end of input", std::nullopt}; }

  template <class F>
  std::optional<ReadError> for_each_entry(F&& f) const {
    for (auto it = value_->begin(); it != value_->end(); ++it) {
      const auto no_position = [] { return std::optional<Position>{}; };
      if (auto error = f(std::string_view(it.key()), JsonValueView(it.value()), no_position)) return error;
    }
    return std::nullopt;
  }

  template <class F>
  std::optional<ReadError> for_each_element(F&& f) const {
    for (const Json& element : *value_) {
      if (auto error = f(JsonValueView(element))) return error;
    }
    return std::nullopt;
  }

  ReadResult<Json> to_json() const { return *value_; }

 private:
  const Json* value_;
};

// A raw JSON value as a field: read whole, written as it is.
template <>
struct ValueCodec<Json> {
  static std::string expecting() { return "any value"; }
  template <class V>
  static ReadResult<Json> read(const V& v) {
    return v.to_json();
  }
  static Json to_json(const Json& value) { return value; }
  static std::string debug(const Json& value);
};

template <class T>
Json to_json_value(const T& value);

namespace detail {
// Keys are appended, not looked up: their writers know them to be unique, and a
// lookup per key would make writing an object quadratic in its size.
inline Json::object_t& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

template <class R>
Json record_to_json(const R& record) {
  static_assert(keys_are_unique<R>(), "a record declares a key twice");
  Json object = Json::object();
  for_each_field<R>([&](const auto& field) {
    const auto& member = record.*(field.member);
    if (field.omit != nullptr && field.omit(member)) return;
    members_of(object).emplace_back(std::string(field.key), to_json_value(member));
  });
  return object;
}
}  // namespace detail

// The value's generic JSON form: records as objects in declaration order.
template <class T>
Json to_json_value(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Json(value);
  } else if constexpr (is_optional<T>::value) {
    return value ? to_json_value(*value) : Json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Json array = Json::array();
    for (const auto& item : value) array.push_back(to_json_value(item));
    return array;
  } else if constexpr (is_string_map<T>::value) {
    Json object = Json::object();
    detail::members_of(object).reserve(value.size());
    for (const auto& [key, item] : value) detail::members_of(object).emplace_back(key, to_json_value(item));
    return object;
  } else if constexpr (Enumeration<T>) {
    return Json(std::string(spelling(value)));
  } else if constexpr (Variant<T>) {
    const auto& variant = as_variant<T>(value);
    return std::visit(
        [&](const auto& alternative) {
          if constexpr (is_untagged<T>()) {
            return to_json_value(alternative);
          } else {
            Json object = Json::object();
            detail::members_of(object).emplace_back(std::string(VariantSchema<T>::tags[variant.index()]),
                                                    to_json_value(alternative));
            return object;
          }
        },
        variant);
  } else if constexpr (Record<T>) {
    return detail::record_to_json(value);
  } else {
    return ValueCodec<T>::to_json(value);
  }
}

// Compact text of a generic value; a string that is not UTF-8 fails.
WriteResult<std::string> dump_json(const Json& value);
// The same text appended to `out`; on failure `out` may hold part of it.
WriteResult<void> append_json(std::string& out, const Json& value);

template <class T>
WriteResult<void> append_json_text(std::string& out, const T& value);

namespace detail {
// A record written field by field, each field as append_json_text writes it: a
// generic value among them is written where it stands, never copied into a value of
// the whole record first. The text is the one its generic form dumps.
template <class R>
WriteResult<void> append_record_json(std::string& out, const R& record) {
  static_assert(keys_are_unique<R>(), "a record declares a key twice");
  out.push_back('{');
  bool first = true;
  std::optional<WriteError> failure;
  for_each_field<R>([&](const auto& field) {
    const auto& member = record.*(field.member);
    if (failure || (field.omit != nullptr && field.omit(member))) return;
    if (!first) out.push_back(',');
    first = false;
    if (auto key = append_json(out, Json(std::string(field.key))); !key) {
      failure = std::move(key.error());
      return;
    }
    out.push_back(':');
    if (auto written = append_json_text(out, member); !written) failure = std::move(written.error());
  });
  if (failure) return std::unexpected(std::move(*failure));
  out.push_back('}');
  return {};
}
}  // namespace detail

// The compact text of the value, as dump_json writes its generic form, appended to
// `out`; on failure `out` may hold part of it.
template <class T>
WriteResult<void> append_json_text(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return append_json(out, value);
  } else if constexpr (Record<T>) {
    return detail::append_record_json(out, value);
  } else {
    return append_json(out, to_json_value(value));
  }
}

template <class T>
WriteResult<std::string> write_json_text(const T& value) {
  std::string text;
  if (auto written = append_json_text(text, value); !written) return std::unexpected(std::move(written.error()));
  return text;
}

namespace detail {
// The strict scanner of valid JSON texts that `parse` tries before the JSON library:
// true when it filled the tape, false (tape unspecified) when the text needs the
// library, which then also words its error. Exposed for tests.
bool scan_plain_json(JsonTape& tape, std::string_view text);


// One tape lent to one reading, and given back when the reading ends: the thread's
// own when it is free and the text small enough, else the shared store's when it is
// free, else a tape of its own. No two readings alive at once share a tape, and a
// tape given back holds no value any view may still read: its words and strings are
// poisoned for AddressSanitizer until it is lent again.
class LentTape {
 public:
  explicit LentTape(std::size_t text_size);
  ~LentTape();
  LentTape(const LentTape&) = delete;
  LentTape& operator=(const LentTape&) = delete;
  JsonTape& operator*() const { return *tape_; }
  JsonTape* operator->() const { return tape_; }

 private:
  JsonTape* tape_;
  bool thread_own_;  // else the shared store's, or one of its own: the store may keep it
};

// What the calling thread's own tape and the shared store keep between readings, in bytes.
std::size_t thread_tape_kept_bytes();
std::size_t shared_tape_kept_bytes();
}  // namespace detail

// One JSON text parsed once, for one or more readings of it. What it reads lives in
// a lent tape (see detail::LentTape): a view or string taken from it dies with it.
class ParsedJsonText {
 public:
  // `padded` as for JsonTape::parse.
  explicit ParsedJsonText(std::string_view text, bool padded = false) : tape_(text.size()), text_(text) {
    // Offsets cost time and serve only the messages, so the text is read without them
    // first, and once more with them when a reading fails.
    tape_->parse(text, JsonTape::Offsets::Skipped, padded);
  }
  // A text of `size` bytes yet to come, written piece by piece at room_for() before
  // parse_written(): a text that arrives from a stream lands where it is parsed,
  // padded, without a copy, in storage the tape keeps. The room grows with the bytes
  // asked for, so that a size announced and never sent holds nothing of that size.
  struct TextToCome {};
  ParsedJsonText(std::size_t size, TextToCome) : tape_(size), text_(nullptr, size) {}
  // Where the `count` bytes that follow the first `from` (already written) go; what
  // was written stays, though it may have moved.
  char* room_for(std::size_t from, std::size_t count) {
    char* room = tape_->text_room(from + count, from, text_.size());
    text_ = std::string_view(room, text_.size());
    return room + from;
  }
  void parse_written() {
    if (text_.data() == nullptr) (void)room_for(0, 0);
    tape_->parse(text_, JsonTape::Offsets::Skipped, true);
  }
  ParsedJsonText(const ParsedJsonText&) = delete;
  ParsedJsonText& operator=(const ParsedJsonText&) = delete;

  // Whether the text is JSON (a number no double holds included).
  bool is_valid() const { return !tape_->syntax_error(); }
  JsonTapeView root(FoundStrings found = FoundStrings::Quoted, StringCopies copies = StringCopies::Made) const {
    return JsonTapeView(*tape_, JsonTape::kRootIndex, found, copies);
  }

  // Reads one value of type T from the whole text; whitespace may surround it,
  // nothing else. `found` says how messages show the strings the reader found,
  // `copies` whether the strings are copied into what is read.
  template <class T>
  ReadResult<T> read(FoundStrings found = FoundStrings::Quoted, StringCopies copies = StringCopies::Made) {
    ReadResult<T> result = read_value<T>(root(found, copies));
    if (!result && !tape_->has_offsets()) {
      tape_->parse(text_, JsonTape::Offsets::Counted);
      result = read_value<T>(root(found, copies));
    }
    // Everything the walk met lies before the syntax error, so its own error comes first.
    if (result && tape_->syntax_error()) result = std::unexpected(*tape_->syntax_error());
    return result;
  }

  // Reads T when the text is valid JSON whose value passes `wanted` (called with the
  // value's JsonTapeView); none otherwise.
  template <class T, class Wanted>
  std::optional<T> read_if(Wanted&& wanted, StringCopies copies = StringCopies::Made) {
    const JsonTapeView value = root(FoundStrings::Quoted, copies);
    if (!is_valid() || !wanted(value)) return std::nullopt;
    auto read = read_value<T>(value);
    if (!read) return std::nullopt;
    return std::move(*read);
  }

 private:
  detail::LentTape tape_;
  std::string_view text_;
};

// Reads one value of type T from the whole text; whitespace may surround it, nothing
// else. `found` says how messages show the strings the reader found.
template <class T>
ReadResult<T> read_json_text(std::string_view text, FoundStrings found = FoundStrings::Quoted) {
  ParsedJsonText parsed(text);
  return parsed.read<T>(found);
}

// Reads T from the text when it is valid JSON whose value passes `wanted` (called with
// the value's JsonTapeView); none otherwise. One parse serves the test and the reading.
template <class T, class Wanted>
std::optional<T> read_json_text_if(std::string_view text, Wanted&& wanted) {
  ParsedJsonText parsed(text);
  return parsed.read_if<T>(std::forward<Wanted>(wanted));
}

// The view of field `key` of record R within `v`, a view that reads as R: the value
// of its key, or the element at its place in R's array form; none when it is absent.
template <Record R>
std::optional<JsonTapeView> field_view(const JsonTapeView& v, std::string_view key) {
  std::optional<JsonTapeView> found;
  // An error value only stops the walk at the field.
  if (v.kind() == ValueKind::Object) {
    (void)v.for_each_entry([&](std::string_view k, const JsonTapeView& value, const auto&) -> std::optional<ReadError> {
      if (k != key) return std::nullopt;
      found = value;
      return ReadError{};
    });
  } else if (v.kind() == ValueKind::Array) {
    const std::size_t index = detail::field_index<R>(key);
    if (index == field_count<R>()) return found;  // R has no such field, so no place
    std::size_t at = 0;
    (void)v.for_each_element([&](const JsonTapeView& element) -> std::optional<ReadError> {
      if (at++ != index) return std::nullopt;
      found = element;
      return ReadError{};
    });
  }
  return found;
}

template <class T>
ReadResult<T> read_json_value(const Json& value) {
  return read_value<T>(JsonValueView(value));
}

}  // namespace kiv::records
