// The fast path of JsonTape::parse: simdjson's DOM parser, which validates the whole
// text, and whose tape the readers walk in place. It takes a text only where the JSON
// library would read the same values; every other text (invalid, or holding what
// simdjson reads otherwise, such as "-0" or integers beyond 64 bits, or nesting as
// deep as the limit) is left to our scanner and the library. Its words carry no
// offsets. Also the storage of every tape: what it keeps between texts, and the
// poisoning of what it keeps while no reading may look at it.
#include <simdjson.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <new>
#include <mutex>
#include <string_view>

#include "kiv/records/json.hpp"

namespace kiv::records {

struct FastJsonParser {
  simdjson::dom::parser dom;
};

namespace {

// simdjson makes each new parser through objects of static storage, which the end of
// the process destroys while detached threads (the hub's connections) may still read
// JSON; a parser made then would call into a destroyed object. So parsers are made
// only while a watch stands that was built after those objects, and so is destroyed
// before them: its end waits for the parsers being made, and texts read after it take
// the slow path.
struct ParserMaking {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t underway = 0;
  bool ended = false;
};

ParserMaking& parser_making() {
  static ParserMaking* const making = new ParserMaking;  // never destroyed: asked after the end too
  return *making;
}

struct ParserMakingWatch {
  ParserMakingWatch() = default;
  ParserMakingWatch(const ParserMakingWatch&) = delete;
  ParserMakingWatch& operator=(const ParserMakingWatch&) = delete;
  ~ParserMakingWatch() {
    ParserMaking& making = parser_making();
    std::unique_lock lock(making.mutex);
    making.ended = true;
    making.idle.wait(lock, [&] { return making.underway == 0; });
  }
};

// A parser ready for texts of `capacity` bytes; none once the process is ending, or
// when memory runs short. Its depth limit is ours, but simdjson counts only
// containers that hold something: a text nested exactly as deep as allowed, with
// something in the deepest, is refused here and read by the scanner; one nested
// deeper is refused by both.
FastJsonParser* make_parser(std::size_t capacity) {
  static const bool watched = [] {
    simdjson::dom::parser first;  // has simdjson build its objects of static storage first
    if (first.allocate(64, kMaxJsonDepth) != simdjson::SUCCESS) return false;
    static ParserMakingWatch watch;
    return true;
  }();
  if (!watched) return nullptr;
  ParserMaking& making = parser_making();
  {
    const std::lock_guard lock(making.mutex);
    if (making.ended) return nullptr;
    ++making.underway;
  }
  auto* parser = new (std::nothrow) FastJsonParser;
  const bool ready = parser != nullptr && parser->dom.allocate(capacity, kMaxJsonDepth) == simdjson::SUCCESS &&
                     parser->dom.doc.allocate(capacity) == simdjson::SUCCESS;
  {
    const std::lock_guard lock(making.mutex);
    --making.underway;
  }
  making.idle.notify_all();
  if (ready) return parser;
  delete parser;
  return nullptr;
}

// The parser's buffers take about this many bytes per byte of the largest text it
// serves (structural indexes, the tape's words and strings).
constexpr std::size_t kParserBytesPerTextByte = 14;
// Room for the first texts, whose buffers are then touched only as far as they need.
constexpr std::size_t kFirstCapacity = 64 * 1024;

// Whether the text may hold the integer -0, which simdjson reads as the integer 0 and
// the library as the float -0.0. A "-0" not followed by a digit, a point or an
// exponent is one, or is inside a string (then the text merely takes the slow path).
bool may_hold_minus_zero_integer(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    if (at + 2 == text.size()) return true;
    const char next = text[at + 2];
    if ((next < '0' || next > '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

// Whether the tape holds the integer 0, which "-0" would have been read as.
bool holds_integer_zero(const std::uint64_t* words, std::size_t size) {
  for (std::size_t i = 1; i + 1 < size; ++i) {
    const char kind = static_cast<char>(words[i] >> 56);
    if (kind == JsonTape::Int64 && words[i + 1] == 0) return true;
    if (kind == JsonTape::Int64 || kind == JsonTape::UInt64 || kind == JsonTape::Double) ++i;
  }
  return false;
}

// The bytes of the strings a tape's words point to: they lie in the order of the
// words, so the last string word ends them.
std::size_t strings_used(const std::uint64_t* words, std::size_t size, const char* strings) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char kind = static_cast<char>(words[i] >> 56);
    if (kind == JsonTape::Int64 || kind == JsonTape::UInt64 || kind == JsonTape::Double) {
      ++i;  // the value's own word
    } else if (kind == JsonTape::String) {
      const std::size_t at = static_cast<std::size_t>(words[i] & JsonTape::kPayloadMask);
      std::uint32_t length = 0;
      std::memcpy(&length, strings + at, sizeof length);
      end = at + sizeof length + length;
    }
  }
  return end;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoisonsReleasedStorage = true;
void poison_region(const void* at, std::size_t bytes) { ASAN_POISON_MEMORY_REGION(at, bytes); }
void unpoison_region(const void* at, std::size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(at, bytes); }
#else
// Without AddressSanitizer nothing would notice: the regions are not even worked out.
constexpr bool kPoisonsReleasedStorage = false;
void poison_region(const void*, std::size_t) {}
void unpoison_region(const void*, std::size_t) {}
#endif

}  // namespace

void JsonTape::FastParserDeleter::operator()(FastJsonParser* parser) const { delete parser; }

bool JsonTape::parse_fast(std::string_view text, bool padded) {
  // Storage grows by doubling, up to what the tape keeps, so a run of texts that grow
  // a little each allocates afresh only now and then.
  const std::size_t current = capacity();
  if (current < text.size() || !fast_parser_) {
    const std::size_t wanted = std::max({text.size(), kFirstCapacity, std::min(2 * current, largest_kept_text_)});
    if (!fast_parser_) {
      fast_parser_.reset(make_parser(wanted));
    } else if (fast_parser_->dom.allocate(wanted, kMaxJsonDepth) != simdjson::SUCCESS ||
               fast_parser_->dom.doc.allocate(wanted) != simdjson::SUCCESS) {
      fast_parser_.reset();
    }
    if (!fast_parser_) return false;
  }
  FastJsonParser& parser = *fast_parser_;
  static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);
  const char* input = text.data();
  if (!padded) {
    // A copy with the padding simdjson reads past the end, kept for the next text.
    char* copy = text_room(text.size());
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    input = copy;
  }
  if (parser.dom.parse(input, text.size(), false).error() != simdjson::SUCCESS) return false;
  const std::uint64_t* words = parser.dom.doc.tape.get();
  const std::size_t size = static_cast<std::size_t>(words[0] & kPayloadMask);  // just past the closing root
  if (may_hold_minus_zero_integer(text) && holds_integer_zero(words, size)) return false;
  words_ = words;
  size_ = size;
  strings_ = reinterpret_cast<const char*>(parser.dom.doc.string_buf.get());
  has_offsets_ = false;
  return true;
}

std::size_t JsonTape::capacity() const { return fast_parser_ ? fast_parser_->dom.capacity() : 0; }

char* JsonTape::text_room(std::size_t size, std::size_t kept, std::size_t whole) {
  const std::size_t held = text_room_capacity();
  if (held < size || text_copy_.data() == nullptr) {
    // Grown as the parser is, by doubling up to what the tape keeps.
    const std::size_t doubled = std::max(kFirstCapacity, std::min(2 * held, largest_kept_text_));
    const std::size_t wanted = std::max(size, std::min(doubled, whole));
    // The kept bytes move with their mapping, uncopied; with none to keep the old
    // room goes first, so that the two are never held at once.
    text_copy_.resize(wanted + kJsonPadding, std::min(kept, held));
  }
  return text_copy_.data();
}

std::size_t JsonTape::text_room_capacity() const {
  return text_copy_.size() > kJsonPadding ? text_copy_.size() - kJsonPadding : 0;
}

std::size_t JsonTape::kept_bytes() const {
  return capacity() * kParserBytesPerTextByte + text_room_capacity() + own_words_.capacity() * sizeof(std::uint64_t) +
         ends_.capacity() * sizeof(std::uint32_t) + own_strings_.capacity();
}

void JsonTape::release() {
  // A tape lent and given back without a parse (a frame that never came whole) may
  // still be poisoned from before.
  make_readable();
  // What the reading's views could reach, to be poisoned below if it is kept.
  Region words{words_, size_ * sizeof(std::uint64_t)};
  Region strings{strings_, kPoisonsReleasedStorage && words_ != nullptr ? strings_used(words_, size_, strings_) : 0};
  const Region ends{ends_.data(), ends_.size() * sizeof(std::uint32_t)};
  const bool from_parser = fast_parser_ && words_ == fast_parser_->dom.doc.tape.get();
  const bool own_used = words_ != nullptr && !from_parser;
  const std::size_t text_size = text_.size();
  forget_reading();
  const bool drop_parser = capacity() > largest_kept_text_;
  if (text_room_capacity() > largest_kept_text_) text_copy_.reset();
  const bool drop_own = own_used && text_size > kKeptOwnText;
  if (drop_parser) fast_parser_.reset();
  if (drop_own) {
    std::vector<std::uint64_t>().swap(own_words_);
    std::vector<std::uint32_t>().swap(ends_);
    std::string().swap(own_strings_);
  }
  if (!kPoisonsReleasedStorage) return;
  if (from_parser ? drop_parser : drop_own) words = strings = Region{};
  poisoned_ = {words, strings, drop_own ? Region{} : ends};
  for (const Region& r : poisoned_) {
    if (r.bytes > 0) poison_region(r.at, r.bytes);
  }
}

void JsonTape::make_readable() {
  if (!kPoisonsReleasedStorage) return;
  for (Region& r : poisoned_) {
    if (r.bytes > 0) unpoison_region(r.at, r.bytes);
    r = Region{};
  }
}

namespace detail {
bool parse_fast_json(JsonTape& tape, std::string_view text) { return tape.start(text) && tape.parse_fast(text, false); }
}  // namespace detail

}  // namespace kiv::records
