#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kiv/records/toml.hpp"

namespace {

using kiv::records::kMaxTomlDepth;
using kiv::records::nesting_exceeds;
using kiv::records::parse_toml;
using kiv::records::Position;
using kiv::records::text_nesting_exceeds;

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::string position_text(const std::optional<Position>& at) {
  return at ? std::to_string(at->line) + ":" + std::to_string(at->column) : "none";
}

TEST(TomlNesting, AHeaderOfFiftyThousandKeysIsRefusedBeforeTheParserSeesIt) {
  // The parser's own walk over such a table overran the stack and ended the process.
  const std::string text = "name = \"n\"\n[x" + repeat(".x", 49'999) + "]\n";
  const auto table = parse_toml(text);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().to_string(), "nesting deeper than 128 levels at line 2 column 256");
}

// Each shape builds a text nested exactly `depth` levels deep, counted as
// nesting_exceeds counts the parsed table; `past` is where the 129-level text
// first goes past the limit.
struct Shape {
  const char* name;
  std::function<std::string(std::size_t depth)> text;
  Position past;
};

const Shape kShapes[] = {
    {"table header", [](std::size_t d) { return "[k" + repeat(".k", d - 2) + "]\n"; }, {1, 256}},
    {"header then key", [](std::size_t d) { return "[k" + repeat(".k", d - 3) + "]\nv = 1\n"; }, {2, 1}},
    {"dotted key", [](std::size_t d) { return "k" + repeat(".k", d - 2) + " = 1\n"; }, {1, 255}},
    {"arrays", [](std::size_t d) { return "a = " + repeat("[", d - 1) + repeat("]", d - 1) + "\n"; }, {1, 132}},
    {"arrays around a value", [](std::size_t d) { return "a = " + repeat("[", d - 2) + "1" + repeat("]", d - 2); },
     {1, 132}},
    {"inline tables", [](std::size_t d) { return "a = " + repeat("{b = ", d - 2) + "{}" + repeat("}", d - 2); },
     {1, 636}},
    {"dotted keys in an inline table", [](std::size_t d) { return "a = {" + repeat("b.", d - 3) + "b = 1}\n"; },
     {1, 258}},
    {"arrays of tables",
     [](std::size_t d) {
       std::string text;
       for (std::size_t level = 1; 2 * level + 1 <= d; ++level) text += "[[a" + repeat(".a", level - 1) + "]]\n";
       return d % 2 == 0 ? text + "v = 1\n" : text;
     },
     {64, 129}},
    {"a new element of an array of tables starts afresh",
     [](std::size_t d) { return "[[a]]\n[[a.b]]\n[[a]]\n[a.b" + repeat(".k", d - 4) + "]\n"; }, {4, 254}},
    {"a quoted key names the same array of tables",
     [](std::size_t d) { return "[[\"\\u0061\"]]\n[a" + repeat(".k", d - 3) + "]\n"; }, {2, 254}},
    {"header, dotted key, inline table and arrays",
     [](std::size_t d) {
       return "[h" + repeat(".h", 39) + "]\nk" + repeat(".k", 39) + " = [{x = " + repeat("[", d - 82) +
              repeat("]", d - 82) + "}]\n";
     },
     {2, 135}},
    {"byte order mark, CRLF and columns in code points",
     [](std::size_t d) { return "\xEF\xBB\xBF# \xC3\xA9\r\n\"\xC3\xA9\xC3\xA9\xC3\xA9\"" + repeat(".k", d - 2) + " = 1\r\n"; },
     {2, 259}},
    {"lines inside a multi-line string count",
     [](std::size_t d) { return "s = \"\"\"\n[a]\n\"\"\"\nk" + repeat(".k", d - 2) + " = 1\n"; }, {4, 255}},
};

TEST(TomlNesting, ExactlyTheLimitReadsAndOneMoreIsRefusedWhereItGoesPast) {
  for (const Shape& shape : kShapes) {
    const std::string at_limit = shape.text(kMaxTomlDepth);
    const auto table = parse_toml(at_limit);
    ASSERT_TRUE(table) << shape.name << ": " << table.error().to_string();
    // The parser's own table is exactly as deep as the limit.
    EXPECT_FALSE(nesting_exceeds(*table, kMaxTomlDepth)) << shape.name;
    EXPECT_TRUE(nesting_exceeds(*table, kMaxTomlDepth - 1)) << shape.name;
    EXPECT_TRUE(text_nesting_exceeds(at_limit, kMaxTomlDepth - 1)) << shape.name;

    const std::string past = shape.text(kMaxTomlDepth + 1);
    const auto refused = parse_toml(past);
    ASSERT_FALSE(refused) << shape.name;
    EXPECT_EQ(refused.error().message, "nesting deeper than 128 levels") << shape.name;
    EXPECT_EQ(position_text(refused.error().position), position_text(shape.past)) << shape.name;
    // And the parser, shown the same text, builds a table the post-parse check refuses.
    EXPECT_TRUE(nesting_exceeds(toml::parse(past, std::string_view{}), kMaxTomlDepth)) << shape.name;
  }
}

TEST(TomlNesting, BracketsAndDotsInsideStringsAndCommentsDoNotNest) {
  // Below a table 127 levels deep, where any one level more would be refused.
  const std::string table = "[k" + repeat(".k", 125) + "]\n";
  const char* const lines[] = {
      R"(v = "[[[{{{.a.b")",
      R"(v = "\"[[\\" # [[[ {{)",
      R"(v = '[[[\')",
      "v = \"\"\"\n[[a.b.c]]\n{ \"\" ] \\\"\"\" [\"\"\"",
      "v = '''\n[x.y]\n'' {'''",
      R"(v = """a"""")",
      R"("a.b.c.d" = 1)",
      R"('[x.y]' = { })",
      "# [a.b.c] = { [ [\nv = 1",
      R"(v = 1979-05-27 07:32:00Z # [[)",
      R"(v = [])",
  };
  for (const std::string_view line : lines) {
    const std::string text = table + std::string(line) + "\n";
    EXPECT_EQ(position_text(text_nesting_exceeds(text, kMaxTomlDepth)), "none") << line;
    const auto parsed = parse_toml(text);
    ASSERT_TRUE(parsed) << line << ": " << parsed.error().to_string();
    EXPECT_FALSE(nesting_exceeds(*parsed, kMaxTomlDepth)) << line;
    // The scan is back in step after the string or comment: a key one level too
    // deep on the next line is found where it is.
    const auto next_line = static_cast<std::uint32_t>(3 + std::count(line.begin(), line.end(), '\n'));
    EXPECT_EQ(position_text(text_nesting_exceeds(text + "w.x = 1\n", kMaxTomlDepth)),
              position_text(Position{next_line, 3}))
        << line;
  }
  const std::string quoted_header = "[k" + repeat(".k", 125) + ".\"a.b.c\"]\n";
  EXPECT_TRUE(parse_toml(quoted_header)) << quoted_header;
}

TEST(TomlNesting, TextThatBreaksBeforeItGoesDeepGetsTheParsersOwnError) {
  const std::string text = "a = ]\n[x" + repeat(".x", 49'999) + "]\n";
  const auto table = parse_toml(text);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().to_string(), "Error while parsing key-value pair: expected value, saw ']' at line 1 column 5");
}

// Random documents: headers over a few shared names (some arrays of tables, some
// meeting again), dotted keys, nested arrays and inline tables, with strings and
// comments holding brackets, dots and quotes.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(std::uint32_t seed) : random_(seed) {}

  std::string document() {
    paths_.clear();
    std::string out;
    const int sections = pick(8);
    for (int section = 0; section <= sections; ++section) {
      if (section > 0) out += header() + noise() + "\n";
      for (int pairs = pick(4); pairs > 0; --pairs) out += dotted_key() + " = " + value(pick(4)) + noise() + "\n";
      if (pick(4) == 0) out += "# [x.y] {z = [ \"'\n";
    }
    return out;
  }

 private:
  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

  // Often a path met before, cut short or one key longer, so that headers reach
  // into arrays of tables again; each key in one of its spellings.
  std::string header() {
    static const std::vector<std::vector<const char*>> spellings = {
        {"a", "'a'", "\"\\u0061\"", "\"a\""}, {"b", "\"b\"", "'b'"}, {"\"a.b\"", "'a.b'"}};
    std::vector<int> path;
    if (!paths_.empty() && pick(3) > 0) {
      path = paths_[static_cast<std::size_t>(pick(static_cast<int>(paths_.size())))];
      path.resize(static_cast<std::size_t>(1 + pick(static_cast<int>(path.size()))));
    }
    for (int more = path.empty() ? 1 + pick(3) : pick(2); more > 0; --more) path.push_back(pick(3));
    paths_.push_back(path);
    const bool array = pick(2) == 0;
    std::string out = array ? "[[" : "[";
    if (!array && pick(3) == 0) out += " ";
    for (std::size_t key = 0; key < path.size(); ++key) {
      if (key > 0) out += pick(3) == 0 ? " . " : ".";
      const auto& names = spellings[static_cast<std::size_t>(path[key])];
      out += names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
    }
    return out + (array ? "]]" : " ]");
  }

  // Names never repeat, so pairs do not collide; some are quoted and hold dots.
  std::string simple_key() {
    const std::string n = std::to_string(next_name_++);
    switch (pick(4)) {
      case 0: return "\"q" + n + ".x[y]\"";
      case 1: return "'l" + n + "{'";
      case 2: return "\"e\\u0031" + n + "\"";
      default: return "k" + n;
    }
  }

  std::string dotted_key() {
    std::string out = simple_key();
    for (int more = pick(3); more > 0; --more) out += (pick(2) == 0 ? "." : " . ") + simple_key();
    return out;
  }

  std::string value(int budget) {
    static const char* const scalars[] = {
        "1",      "-2.5e3",    "true", "1979-05-27 07:32:00Z", "\"[a.b]{\\\"x\"", "'[[x]]'",
        "\"\"\"\n[t]\n\"\" {\"\"\"", "'''a]'b'''", "inf", "0x1F", "\"\"", "''", "'C:\\[x]\\'"};
    if (budget == 0 || pick(3) == 0) return scalars[pick(13)];
    std::string out;
    if (pick(2) == 0) {
      out = "[";
      for (int element = 0, elements = pick(4); element < elements; ++element) {
        if (element > 0) out += pick(3) == 0 ? " # ] {\n," : ", ";
        out += value(budget - 1);
      }
      if (pick(4) == 0) out += ",\n";
      return out + "]";
    }
    out = "{";
    for (int entry = 0, entries = pick(3); entry < entries; ++entry) {
      if (entry > 0) out += ", ";
      out += dotted_key() + " = " + value(budget - 1);
    }
    return out + "}";
  }

  std::string noise() {
    switch (pick(3)) {
      case 0: return " # [[a.b]] { \"";
      case 1: return "\t";
      default: return "";
    }
  }

  std::mt19937 random_;
  std::vector<std::vector<int>> paths_;
  int next_name_ = 0;
};

TEST(TomlNesting, TheScanAgreesWithTheParsedTableOnRandomDocuments) {
  DocumentGenerator generator(20240611);
  int parsed = 0;
  for (int round = 0; round < 5000; ++round) {
    const std::string text = generator.document();
    toml::table table;
    try {
      table = toml::parse(text, std::string_view{});
    } catch (const toml::parse_error&) {
      continue;  // only text the parser reads has a verdict to agree with
    }
    ++parsed;
    // The limits on either side of the table's own depth are where a miscount shows.
    std::size_t depth = 1;
    while (nesting_exceeds(table, depth)) ++depth;
    for (const std::size_t limit : {depth - 1, depth, depth + 1}) {
      if (limit == 0) continue;
      ASSERT_EQ(text_nesting_exceeds(text, limit).has_value(), nesting_exceeds(table, limit))
          << "limit " << limit << ":\n" << text;
    }
  }
  EXPECT_GT(parsed, 0);
}

// A value whose deepest node lies `depth` levels down: tables named "a" inside
// each other.
toml::table nested_tables(std::size_t depth) {
  toml::table root;
  toml::table* inner = &root;
  for (std::size_t level = 2; level <= depth; ++level) {
    inner->insert_or_assign("a", toml::table{});
    inner = inner->get_as<toml::table>("a");
  }
  return root;
}

TEST(TomlNesting, AValueNotReadFromTextIsHeldToTheSameLimit) {
  const auto at_limit = kiv::records::read_toml_value<toml::table>(nested_tables(kMaxTomlDepth));
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  const auto past = kiv::records::read_toml_value<toml::table>(nested_tables(kMaxTomlDepth + 1));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), kiv::records::too_deep_error());
  EXPECT_EQ(past.error().to_string(), "nesting deeper than 128 levels");
}

}  // namespace
