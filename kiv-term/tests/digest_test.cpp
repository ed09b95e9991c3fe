/*
 * Tests the digest model's records: the exact JSON text on write, the object and array forms
 * accepted on read, the exact refusal messages, value equality, the one-line debug text and the
 * small turn-list helpers. Each table case runs the same check, and a failure names the case's
 * JSON text.
 */
#include <gtest/gtest.h>

#include "kiv/records/debug.hpp"
#include "kiv/records/json.hpp"
#include "kiv/term/digest.hpp"

namespace {

using kiv::records::debug_text;
using kiv::records::Json;
using kiv::records::read_json_text;
using kiv::records::read_json_value;
using kiv::records::write_json_text;
using namespace kiv::term;

// One turn with an input, an agent text and a one-use tool sprint. It is built fresh on each call,
// so equality with it after a copy is changed shows that the copy shared nothing.
Digest scenario_digest() {
  return Digest{{Turn{"add a file", {DigestEntry::agent("on it"), DigestEntry::tool_sprint({{"Write", "src/a.rs"}})}}}};
}

TEST(DigestModel, WritesEveryFieldWithNullForAbsentValues) {
  struct Case {
    Digest digest;
    const char* json;
  };
  // Each case is written, compared with the exact text, read back and compared with the start.
  // Every field is written: an absent input or ts becomes null, and an empty input becomes an
  // empty string, not null.
  for (const Case& c : {
           Case{Digest{}, R"({"turns":[]})"},
           Case{scenario_digest(),
                R"({"turns":[{"input":"add a file","entries":[{"Agent":"on it"},{"ToolSprint":[{"name":"Write","arg":"src/a.rs"}]}]}]})"},
           Case{Digest{{Turn{std::nullopt, {DigestEntry::boundary("clear", std::nullopt)}},
                        Turn{"", {DigestEntry::context("note", "b", "t1")}}}},
                R"({"turns":[{"input":null,"entries":[{"Boundary":{"kind":"clear","ts":null}}]},)"
                R"({"input":"","entries":[{"Context":{"kind":"note","body":"b","ts":"t1"}}]}]})"},
       }) {
    const auto text = write_json_text(c.digest);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.json);
    const auto back = read_json_value<Digest>(Json::parse(*text));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.digest);
  }
}

TEST(DigestModel, ReadsTheAcceptedForms) {
  struct Case {
    const char* json;
    Turn turn;
  };
  // A missing or null input reads as absent and unknown keys are skipped. The array form is
  // positional, as [input, entries], and a boundary without ts reads with no ts.
  for (const Case& c : {
           Case{R"({"entries":[]})", Turn{}},
           Case{R"({"input":null,"entries":[],"extra":1})", Turn{}},
           Case{R"([null,[]])", Turn{}},
           Case{R"(["x",[{"Boundary":{"kind":"k"}}]])", Turn{"x", {DigestEntry::boundary("k", std::nullopt)}}},
           Case{R"({"entries":[{"Context":{"kind":"k","body":"b","ts":null,"more":[]}}]})",
                Turn{std::nullopt, {DigestEntry::context("k", "b", std::nullopt)}}},
       }) {
    const auto turn = read_json_text<Turn>(c.json);
    ASSERT_TRUE(turn) << c.json << ": " << turn.error().to_string();
    EXPECT_EQ(*turn, c.turn) << c.json;
  }
}

TEST(DigestModel, RefusesMalformedTurnsAndEntries) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The messages are compared whole. An entry must be a map with exactly one key naming a variant
  // in its exact case, and the array form of a turn needs exactly two elements.
  for (const Case& c : {
           Case{R"({"input":"x"})", "missing field `entries`"},
           Case{R"([null])", "invalid length 1, expected struct Turn with 2 elements"},
           Case{R"([])", "invalid length 0, expected struct Turn with 2 elements"},
           Case{R"(3)", "invalid type: integer `3`, expected struct Turn"},
           Case{R"({"entries":[{}]})", "invalid value: map, expected map with a single key"},
           Case{R"({"entries":[{"Agent":"a","ToolSprint":[]}]})", "invalid value: map, expected map with a single key"},
           Case{R"({"entries":[{"agent":"a"}]})",
                "unknown variant `agent`, expected one of `Agent`, `ToolSprint`, `Boundary`, `Context`"},
           Case{R"({"entries":[{"Agent":1}]})", "invalid type: integer `1`, expected a string"},
           Case{R"({"entries":[{"Boundary":["k",null]}]})", "invalid type: sequence, expected struct Boundary"},
           Case{R"({"entries":[{"Context":{"kind":"k"}}]})", "missing field `body`"},
           Case{R"({"entries":[{"ToolSprint":[{"name":"n"}]}]})", "missing field `arg`"},
       }) {
    const auto turn = read_json_text<Turn>(c.json);
    ASSERT_FALSE(turn) << c.json;
    EXPECT_EQ(turn.error().message, c.message) << c.json;
  }
  // The array form of a digest needs its one element, and a repeated key is refused even when both
  // values are equal.
  const auto digest = read_json_text<Digest>("[]");
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message, "invalid length 0, expected struct Digest with 1 element");
  const auto repeated = read_json_text<Digest>(R"({"turns":[],"turns":[]})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "duplicate field `turns`");
}

TEST(DigestModel, EqualityIsExact) {
  const Digest a = scenario_digest();
  Digest copy = a;
  EXPECT_EQ(copy, a);
  copy.turns[0].entries.pop_back();
  EXPECT_NE(copy, a);
  EXPECT_EQ(a, scenario_digest());  // the copy was independent
  // An empty input and an absent input are different values, and so are entries of different
  // variants built from the same string.
  EXPECT_NE((Turn{"", {}}), (Turn{std::nullopt, {}}));
  EXPECT_NE(DigestEntry::agent("x"), DigestEntry::context("x", "", std::nullopt));
  const Digest two{{Turn{"a", {}}, Turn{"b", {}}}};
  const Digest swapped{{Turn{"b", {}}, Turn{"a", {}}}};
  EXPECT_NE(two, swapped);
  // turn_ref_eq compares values through ==, so the first turn of one digest equals the second turn
  // of the other; both have the input "a".
  EXPECT_TRUE(turn_ref_eq(two.turns[0], swapped.turns[1]));
}

TEST(DigestModel, DebugTextIsOneLine) {
  EXPECT_EQ(debug_text(scenario_digest()),
            R"(Digest { turns: [Turn { input: Some("add a file"), entries: [Agent("on it"), )"
            R"(ToolSprint([ToolUse { name: "Write", arg: "src/a.rs" }])] }] })");
  EXPECT_EQ(debug_text(DigestEntry::boundary("clear", std::nullopt)), R"(Boundary { kind: "clear", ts: None })");
}

TEST(DigestModel, TurnListOperations) {
  const Digest d{{Turn{"a", {}}, Turn{"b", {}}, Turn{"c", {}}}};
  const auto tail = turns_to_vec(std::span<const Turn>(d.turns).subspan(1));
  EXPECT_EQ(tail, (std::vector<Turn>{Turn{"b", {}}, Turn{"c", {}}}));
  // An empty span gives an empty vector.
  EXPECT_TRUE(turns_to_vec({}).empty());
  EXPECT_EQ(iter_turns(d).size(), 3u);
  const std::vector<ToolUse> sprint{{"Read", ""}, {"Write", "x"}};
  EXPECT_EQ(map_tool_uses(sprint, [](const ToolUse& u) { return u.name; }), (std::vector<std::string>{"Read", "Write"}));
}

}  // namespace
