#include "kiv/records/json.hpp"
#include "tape_writer.hpp"

#include <iterator>
#include <memory>
#include <mutex>
#include <limits>
#include <optional>
#include <string>

namespace kiv::records {
namespace {

// An input iterator that remembers how far the parser has read, so that every
// event knows where it ends in the text.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** furthest = nullptr;

  reference operator*() const {
    if (at + 1 > *furthest) *furthest = at + 1;
    return *at;
  }
  CountingIterator& operator++() {
    ++at;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++at;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

constexpr std::string_view kNumberOutOfRange = "number out of range";

// The parser's message without the piece of input it quotes after "last read".
std::string syntax_message(const nlohmann::detail::exception& ex, const std::string& last_token) {
  if (ex.id == 406) return std::string(kNumberOutOfRange);
  std::string text = ex.what();
  if (const std::size_t colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
  const std::string quoted = "; last read: '" + last_token + "'";
  if (const std::size_t at = text.find(quoted); at != std::string::npos) text.erase(at, quoted.size());
  return text;
}

// Where the first NUL byte outside a string stands, if the text has one before any NUL
// inside a string. The library takes such a NUL for the end of its input, so that
// whatever follows would go unread.
std::optional<std::size_t> first_nul_outside_strings(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  bool in_string = false;
  for (std::size_t at = 0; at < nul; ++at) {
    if (!in_string) {
      in_string = text[at] == '"';
    } else if (text[at] == '\\') {
      ++at;  // the escaped character, whatever it is
    } else if (text[at] == '"') {
      in_string = false;
    }
  }
  // A backslash right before the NUL escapes it, which is refused inside the string.
  if (in_string) return std::nullopt;
  return nul;
}

// A byte that starts no JSON token, which the library refuses wherever it stands
// outside a string, in the words it uses for any such byte.
constexpr char kInvalidByte = '\x01';

}  // namespace

struct TapeBuilder {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  JsonTape& tape;
  TapeWriter writer;
  const char* base;
  const char* furthest;

  std::uint32_t offset() const { return static_cast<std::uint32_t>(furthest - base); }

  bool begin(JsonTape::Kind kind) {
    if (writer.depth() >= kMaxJsonDepth) {
      tape.syntax_error_ = ReadError{"recursion limit exceeded", tape.position_at(offset())};
      return false;
    }
    writer.open(kind, offset());
    return true;
  }
  bool finish() {
    writer.close(offset());
    return true;
  }
  bool null() { return writer.scalar(JsonTape::Null, offset()), true; }
  bool boolean(bool value) { return writer.scalar(value ? JsonTape::True : JsonTape::False, offset()), true; }
  bool number_integer(number_integer_t value) {
    // The parser hands over only integers written with a minus sign, so a 0 here was
    // written "-0": it is the float -0.0, which no integer field takes.
    if (value == 0) return writer.number(JsonTape::Double, __builtin_bit_cast(std::uint64_t, -0.0), offset()), true;
    return writer.number(JsonTape::Int64, static_cast<std::uint64_t>(value), offset()), true;
  }
  bool number_unsigned(number_unsigned_t value) {
    // As the fast path writes them: the unsigned kind only past the signed range.
    const bool signed_range = value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return writer.number(signed_range ? JsonTape::Int64 : JsonTape::UInt64, value, offset()), true;
  }
  bool number_float(number_float_t value, const string_t&) {
    return writer.number(JsonTape::Double, __builtin_bit_cast(std::uint64_t, value), offset()), true;
  }
  bool string(string_t& value) { return writer.string(value, false, offset()), true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return begin(JsonTape::BeginObject); }
  bool key(string_t& value) { return writer.string(value, true, offset()), true; }
  bool end_object() { return finish(); }
  bool start_array(std::size_t) { return begin(JsonTape::BeginArray); }
  bool end_array() { return finish(); }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    const auto clamped = static_cast<std::uint32_t>(std::min<std::size_t>(position, tape.text_.size()));
    tape.syntax_error_ = ReadError{syntax_message(ex, last_token), tape.position_at(clamped)};
    return false;
  }
};

JsonTape::JsonTape(std::size_t largest_kept_text) : largest_kept_text_(largest_kept_text) {}
JsonTape::~JsonTape() { make_readable(); }

void JsonTape::forget_reading() {
  text_ = {};
  words_ = nullptr;
  size_ = 0;
  strings_ = nullptr;
  own_words_.clear();
  own_strings_.clear();
  ends_.clear();
}

bool JsonTape::start(std::string_view text) {
  make_readable();
  forget_reading();
  text_ = text;
  syntax_error_.reset();
  has_offsets_ = true;
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    syntax_error_ = ReadError{"text too long", Position{1, 1}};
    return false;
  }
  // The parser would skip a byte-order mark silently; a JSON text must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    syntax_error_ = ReadError{"expected value", Position{1, 1}};
    return false;
  }
  return true;
}

void JsonTape::settle_own_words() {
  words_ = own_words_.data();
  size_ = own_words_.size();
  strings_ = own_strings_.data();
}

void JsonTape::parse(std::string_view text, Offsets offsets, bool padded) {
  if (!start(text)) return;
  if (offsets == Offsets::Skipped && parse_fast(text, padded)) return;
  // Room for about one word per four bytes, with their offsets, and for every byte of
  // text in strings, so that a large text seldom makes the tape grow by copying;
  // room that is not filled is never touched.
  own_words_.reserve(text.size() / 4 + 16);
  ends_.reserve(text.size() / 4 + 16);
  own_strings_.reserve(text.size() + 64);
  // What the fast path leaves, our own scanner reads far faster than the library, and
  // with offsets; anything else goes to the library.
  if (detail::scan_plain_json(*this, text)) return;
  parse_with_library(text, offsets);
}

void JsonTape::parse_with_library(std::string_view text, Offsets offsets) {
  if (!start(text)) return;
  has_offsets_ = offsets == Offsets::Counted;
  // The library reads a copy in which that NUL is a byte it refuses; the offsets and
  // line breaks are those of the text.
  std::string patched;
  std::string_view input = text;
  if (const auto nul = first_nul_outside_strings(text)) {
    patched.assign(text);
    patched[*nul] = kInvalidByte;
    input = patched;
  }
  TapeBuilder builder{*this, TapeWriter(*this, has_offsets_), input.data(), input.data()};
  builder.writer.root();
  bool whole = false;
  if (offsets == Offsets::Skipped) {
    // Every word ends at offset 0; syntax errors still get their own position.
    whole = Json::sax_parse(input.data(), input.data() + input.size(), &builder, nlohmann::detail::input_format_t::json,
                            true, false);
  } else {
    CountingIterator first{input.data(), &builder.furthest};
    CountingIterator last{input.data() + input.size(), &builder.furthest};
    whole = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  }
  if (whole && !syntax_error_) builder.writer.finish_root(builder.offset());
  settle_own_words();
}

Position JsonTape::position_at(std::uint32_t offset) const {
  const std::string_view consumed = text_.substr(0, offset);
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  // The last byte read belongs to the line it is on, even when it is a line feed.
  const std::string_view before_last = consumed.empty() ? consumed : consumed.substr(0, consumed.size() - 1);
  // Called for every key read, so the scan for line feeds is the library's (vectorised) one.
  for (std::size_t feed = before_last.find('\n'); feed != std::string_view::npos; feed = before_last.find('\n', feed + 1)) {
    ++line;
    line_start = feed + 1;
  }
  return Position{line, static_cast<std::uint32_t>(offset - line_start)};
}

std::optional<Position> JsonTapeView::position() const {
  if (index_ >= tape_->size()) return truncation_error().position;
  return tape_->position_at(tape_->end_at(index_));
}

std::optional<Position> JsonTapeView::end_position() const {
  const std::size_t end = tape_->subtree_end(index_);
  if (end >= tape_->size()) return truncation_error().position;
  return tape_->position_at(tape_->end_at(end));
}

ReadError JsonTapeView::truncation_error() const {
  if (index_ < tape_->size() && tape_->kind_at(index_) == JsonTape::NumberOutOfRange) {
    return ReadError{std::string(kNumberOutOfRange), tape_->position_at(tape_->end_at(index_))};
  }
  if (tape_->syntax_error()) return *tape_->syntax_error();
  return ReadError{"unexpected end of input", std::nullopt};
}

bool JsonTapeView::has_key(std::string_view key) const {
  if (kind() != ValueKind::Object) return false;
  const std::size_t size = tape_->size();
  for (std::size_t i = index_ + 1; i < size && tape_->kind_at(i) == JsonTape::String; i = tape_->subtree_end(i + 1) + 1) {
    if (tape_->string_at(i) == key) return true;
  }
  return false;
}

std::size_t JsonTapeView::member_count() const {
  const std::size_t close = tape_->subtree_end(index_);
  if (close >= tape_->size()) return 0;
  const auto counted = static_cast<std::size_t>((tape_->word(index_) >> 32) & JsonTape::kCountMask);
  if (counted < JsonTape::kCountMask) return counted;
  std::size_t count = 0;
  const std::size_t step = tape_->kind_at(index_) == JsonTape::BeginObject ? 1 : 0;  // past the key
  for (std::size_t i = index_ + 1; i < close; i = tape_->subtree_end(i + step) + 1) ++count;
  return count;
}

ReadResult<Json> JsonTapeView::to_json() const {
  switch (kind()) {
    case ValueKind::Null: return Json(nullptr);
    case ValueKind::Bool: return Json(boolean());
    case ValueKind::Int: return Json(int_value());
    case ValueKind::UInt: return Json(uint_value());
    case ValueKind::Float: return Json(float_value());
    case ValueKind::String: return Json(std::string(string()));
    case ValueKind::Array: {
      Json array = Json::array();
      array.get_ref<Json::array_t&>().reserve(member_count());
      auto error = for_each_element([&](const JsonTapeView& element) -> std::optional<ReadError> {
        auto value = element.to_json();
        if (!value) return std::move(value.error());
        array.push_back(std::move(*value));
        return std::nullopt;
      });
      if (error) return std::unexpected(std::move(*error));
      return array;
    }
    case ValueKind::Object: {
      Json object = Json::object();
      Json::object_t& members = detail::members_of(object);
      members.reserve(member_count());
      auto error = for_each_entry(
          [&](std::string_view key, const JsonTapeView& value, const auto&) -> std::optional<ReadError> {
            auto item = value.to_json();
            if (!item) return std::move(item.error());
            members.emplace_back(std::string(key), std::move(*item));
            return std::nullopt;
          });
      if (error) return std::unexpected(std::move(*error));
      return object;
    }
    default: return std::unexpected(truncation_error());
  }
}

ValueKind JsonValueView::kind() const {
  switch (value_->type()) {
    case Json::value_t::boolean: return ValueKind::Bool;
    case Json::value_t::number_integer:
      return value_->get<std::int64_t>() < 0 ? ValueKind::Int : ValueKind::UInt;
    case Json::value_t::number_unsigned: return ValueKind::UInt;
    case Json::value_t::number_float: return ValueKind::Float;
    case Json::value_t::string: return ValueKind::String;
    case Json::value_t::array: return ValueKind::Array;
    case Json::value_t::object: return ValueKind::Object;
    default: return ValueKind::Null;
  }
}

std::string ValueCodec<Json>::debug(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

WriteResult<void> append_json(std::string& out, const Json& value) {
  try {
    // What dump() does, into the caller's string rather than a string of its own.
    nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                  Json::error_handler_t::strict);
    serializer.dump(value, false, false, 0);
    return {};
  } catch (const Json::exception& e) {
    std::string text = e.what();
    if (const std::size_t close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
    return std::unexpected(WriteError{text});
  }
}

WriteResult<std::string> dump_json(const Json& value) {
  std::string text;
  if (auto written = append_json(text, value); !written) return std::unexpected(std::move(written.error()));
  return text;
}

namespace detail {
namespace {

struct ThreadTape {
  JsonTape tape{kThreadTapeText};
  bool lent = false;
};

ThreadTape& thread_tape() {
  thread_local ThreadTape tape;
  return tape;
}

// The one tape the process keeps for large texts; empty while it is lent.
struct SharedTapes {
  std::mutex mutex;
  std::unique_ptr<JsonTape> kept;
};

SharedTapes& shared_tapes() {
  static SharedTapes* const tapes = new SharedTapes;  // never destroyed: detached threads read to the end
  return *tapes;
}

}  // namespace

LentTape::LentTape(std::size_t text_size) {
  if (text_size <= kThreadTapeText) {
    ThreadTape& own = thread_tape();
    if (!own.lent) {
      own.lent = true;
      tape_ = &own.tape;
      thread_own_ = true;
      return;
    }
  }
  thread_own_ = false;
  if (text_size <= kSharedTapeText) {
    SharedTapes& shared = shared_tapes();
    std::unique_ptr<JsonTape> kept;
    {
      const std::lock_guard lock(shared.mutex);
      kept = std::move(shared.kept);
    }
    if (kept) {
      tape_ = kept.release();
      return;
    }
  }
  tape_ = new JsonTape(kSharedTapeText);
}

LentTape::~LentTape() {
  tape_->release();
  if (thread_own_) {
    thread_tape().lent = false;
    return;
  }
  // The store keeps one tape: the one given back last while it had none, which holds
  // storage for texts up to kSharedTapeText at most. Any other is freed here.
  std::unique_ptr<JsonTape> tape(tape_);
  SharedTapes& shared = shared_tapes();
  const std::lock_guard lock(shared.mutex);
  if (!shared.kept) shared.kept = std::move(tape);
}

std::size_t thread_tape_kept_bytes() { return thread_tape().tape.kept_bytes(); }

std::size_t shared_tape_kept_bytes() {
  SharedTapes& shared = shared_tapes();
  const std::lock_guard lock(shared.mutex);
  return shared.kept ? shared.kept->kept_bytes() : 0;
}

}  // namespace detail

}  // namespace kiv::records
