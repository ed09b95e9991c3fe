// The fast path of JsonTape::parse: simdjson's DOM parser, which validates the whole
// text, turned into tape events. It takes a text only where the JSON library would
// read the same events and values; every other text (invalid, or holding what
// simdjson reads otherwise, such as "-0" or integers beyond 64 bits) is left to our
// scanner and the library. Its events carry no offsets.
#include <simdjson.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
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

// A parser ready for texts of `capacity` bytes nested up to one level past our limit
// (simdjson counts an object's value as a level of its own, so the events draw the
// line); none once the process is ending, or when memory runs short.
FastJsonParser* make_parser(std::size_t capacity) {
  static const bool watched = [] {
    simdjson::dom::parser first;  // has simdjson build its objects of static storage first
    if (first.allocate(64, kMaxJsonDepth + 1) != simdjson::SUCCESS) return false;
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
  auto* parser = new FastJsonParser;
  const bool ready = parser->dom.allocate(capacity, kMaxJsonDepth + 1) == simdjson::SUCCESS;
  {
    const std::lock_guard lock(making.mutex);
    --making.underway;
  }
  making.idle.notify_all();
  if (ready) return parser;
  delete parser;
  return nullptr;
}

// Below this the parser's buffers are kept for the next text; they take about this
// many bytes per byte of the largest text read (structural indexes, the document's
// words and strings, and the padded copy of the text).
constexpr std::size_t kKeptCapacity = 256 * 1024;
constexpr std::size_t kParserBytesPerTextByte = 15;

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

// Turns simdjson's document into tape events.
class DomEvents {
 public:
  using Op = JsonTape::Op;

  DomEvents(std::vector<JsonTape::Event>& events, const std::uint8_t* strings)
      : events_(events), strings_(reinterpret_cast<const char*>(strings)) {}

  // False when the value nests deeper than our limit.
  bool value(simdjson::dom::element element, std::size_t depth) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
      case Type::ARRAY: {
        if (depth >= kMaxJsonDepth) return false;
        const std::size_t start = open(Op::BeginArray);
        const simdjson::dom::array array = element.get_array().value_unsafe();
        for (simdjson::dom::element item : array) {
          if (!value(item, depth + 1)) return false;
        }
        close(start, Op::EndArray);
        break;
      }
      case Type::OBJECT: {
        if (depth >= kMaxJsonDepth) return false;
        const std::size_t start = open(Op::BeginObject);
        const simdjson::dom::object object = element.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair field : object) {
          string(Op::Key, field.key);
          if (!value(field.value, depth + 1)) return false;
        }
        close(start, Op::EndObject);
        break;
      }
      case Type::INT64: {
        const std::int64_t i = element.get_int64().value_unsafe();
        if (i < 0) {
          push(Op::Int).i = i;
        } else {
          integer_zero_ = integer_zero_ || i == 0;
          push(Op::UInt).u = static_cast<std::uint64_t>(i);
        }
        break;
      }
      case Type::UINT64: push(Op::UInt).u = element.get_uint64().value_unsafe(); break;
      case Type::DOUBLE: push(Op::Float).f = element.get_double().value_unsafe(); break;
      case Type::STRING: string(Op::String, element.get_string().value_unsafe()); break;
      case Type::BOOL: push(Op::Bool).boolean = element.get_bool().value_unsafe(); break;
      case Type::NULL_VALUE: push(Op::Null); break;
    }
    return true;
  }

  bool saw_integer_zero() const { return integer_zero_; }
  const char* strings() const { return strings_; }

 private:
  JsonTape::Event& push(Op op) {
    JsonTape::Event& e = events_.emplace_back();
    e.op = op;
    return e;
  }
  void string(Op op, std::string_view s) {
    JsonTape::Event& e = push(op);
    e.link = static_cast<std::uint32_t>(s.data() - strings_);
    e.length = s.size();
  }
  std::size_t open(Op op) {
    const std::size_t index = events_.size();
    push(op).link = JsonTape::kOpen;
    return index;
  }
  void close(std::size_t start, Op op) {
    events_[start].link = static_cast<std::uint32_t>(events_.size());
    push(op);
  }

  std::vector<JsonTape::Event>& events_;
  const char* strings_;
  bool integer_zero_ = false;
};

}  // namespace

void JsonTape::FastParserDeleter::operator()(FastJsonParser* parser) const { delete parser; }

bool JsonTape::parse_fast(std::string_view text, bool padded) {
  if (text.size() > kFastPathLimit) return false;
  if (!fast_parser_) fast_parser_.reset(make_parser(std::max<std::size_t>(text.size(), 4096)));
  if (!fast_parser_) return false;
  FastJsonParser& parser = *fast_parser_;
  // Unless the text is padded, the parser copies it into a buffer of its own with the
  // padding it reads past the end.
  static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);
  const auto root = parser.dom.parse(text.data(), text.size(), !padded);
  if (root.error() != simdjson::SUCCESS) return false;
  DomEvents events(events_, parser.dom.doc.string_buf.get());
  if (!events.value(root.value_unsafe(), 0)) return false;
  if (events.saw_integer_zero() && may_hold_minus_zero_integer(text)) return false;
  strings_ = events.strings();
  has_offsets_ = false;
  return true;
}

std::size_t JsonTape::kept_bytes() const {
  const std::size_t parser = fast_parser_ ? fast_parser_->dom.capacity() * kParserBytesPerTextByte : 0;
  return events_.capacity() * sizeof(Event) + arena_.capacity() + parser;
}

void JsonTape::trim_fast_parser() {
  if (fast_parser_ && fast_parser_->dom.capacity() > kKeptCapacity) fast_parser_.reset();
}

namespace detail {
bool parse_fast_json(JsonTape& tape, std::string_view text) { return tape.start(text) && tape.parse_fast(text, false); }
}  // namespace detail

}  // namespace kiv::records
