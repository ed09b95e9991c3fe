// The digest model: turns of a session, their entries and tool uses, with their
// JSON form (absent optional values written as null) and debug text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kiv/records/debug.hpp"
#include "kiv/records/instantiate.hpp"
#include "kiv/records/json.hpp"
#include "kiv/records/schema.hpp"

namespace kiv::term {

struct ToolUse {
  std::string name;
  std::string arg;
  bool operator==(const ToolUse&) const = default;
};

// Payload of the `Boundary` entry: the start of a further session of the conversation.
struct BoundaryEntry {
  std::string kind;
  std::optional<std::string> ts;
  bool operator==(const BoundaryEntry&) const = default;
};

// Payload of the `Context` entry: a context note placed among the turns.
struct ContextEntry {
  std::string kind;
  std::string body;
  std::optional<std::string> ts;
  bool operator==(const ContextEntry&) const = default;
};

// One entry of a turn: Agent (a message), ToolSprint (a run of tool uses),
// Boundary or Context, in this order.
struct DigestEntry : std::variant<std::string, std::vector<ToolUse>, BoundaryEntry, ContextEntry> {
  using Base = std::variant<std::string, std::vector<ToolUse>, BoundaryEntry, ContextEntry>;
  using Base::Base;
  DigestEntry(Base base) : Base(std::move(base)) {}

  static DigestEntry agent(std::string text) { return Base(std::in_place_index<0>, std::move(text)); }
  static DigestEntry tool_sprint(std::vector<ToolUse> uses) { return Base(std::in_place_index<1>, std::move(uses)); }
  static DigestEntry boundary(std::string kind, std::optional<std::string> ts) {
    return Base(std::in_place_index<2>, BoundaryEntry{std::move(kind), std::move(ts)});
  }
  static DigestEntry context(std::string kind, std::string body, std::optional<std::string> ts) {
    return Base(std::in_place_index<3>, ContextEntry{std::move(kind), std::move(body), std::move(ts)});
  }

  const std::string* agent_text() const { return std::get_if<0>(this); }
  const std::vector<ToolUse>* sprint() const { return std::get_if<1>(this); }
  std::vector<ToolUse>* sprint() { return std::get_if<1>(this); }
  const BoundaryEntry* boundary() const { return std::get_if<2>(this); }
  const ContextEntry* context() const { return std::get_if<3>(this); }

  bool operator==(const DigestEntry& other) const {
    return static_cast<const Base&>(*this) == static_cast<const Base&>(other);
  }
};

struct Turn {
  std::optional<std::string> input;
  std::vector<DigestEntry> entries;
  bool operator==(const Turn&) const = default;
};

struct Digest {
  std::vector<Turn> turns;
  bool operator==(const Digest&) const = default;
};

// Copies of a run of consecutive turns, in order.
std::vector<Turn> turns_to_vec(std::span<const Turn> turns);

// Turn equality on two turns given by reference.
bool turn_ref_eq(const Turn& a, const Turn& b);

// The turns of a digest, first to last, without copying them.
inline std::span<const Turn> iter_turns(const Digest& digest) { return digest.turns; }

// The results of `step` on each tool use of a sprint, in order.
template <class Step>
auto map_tool_uses(const std::vector<ToolUse>& sprint, Step&& step) {
  std::vector<std::remove_cvref_t<decltype(step(sprint.front()))>> out;
  out.reserve(sprint.size());
  for (const ToolUse& use : sprint) out.push_back(step(use));
  return out;
}

}  // namespace kiv::term

namespace kiv::records {

template <>
struct RecordSchema<term::ToolUse> {
  static constexpr std::string_view name = "ToolUse";
  static constexpr auto fields =
      std::make_tuple(required("name", &term::ToolUse::name), required("arg", &term::ToolUse::arg));
};

template <>
struct RecordSchema<term::BoundaryEntry> {
  static constexpr std::string_view name = "Boundary";
  static constexpr auto fields =
      std::make_tuple(required("kind", &term::BoundaryEntry::kind), nullable("ts", &term::BoundaryEntry::ts));
  static constexpr bool positional = false;
};

template <>
struct RecordSchema<term::ContextEntry> {
  static constexpr std::string_view name = "Context";
  static constexpr auto fields = std::make_tuple(required("kind", &term::ContextEntry::kind),
                                                 required("body", &term::ContextEntry::body),
                                                 nullable("ts", &term::ContextEntry::ts));
  static constexpr bool positional = false;
};

template <>
struct VariantSchema<term::DigestEntry> {
  using variant_type = term::DigestEntry::Base;
  static constexpr std::string_view name = "DigestEntry";
  static constexpr std::array<std::string_view, 4> tags{"Agent", "ToolSprint", "Boundary", "Context"};
};

template <>
struct RecordSchema<term::Turn> {
  static constexpr std::string_view name = "Turn";
  static constexpr auto fields =
      std::make_tuple(nullable("input", &term::Turn::input), required("entries", &term::Turn::entries));
};

template <>
struct RecordSchema<term::Digest> {
  static constexpr std::string_view name = "Digest";
  static constexpr auto fields = std::make_tuple(required("turns", &term::Digest::turns));
};

// Compiled once, in this component's records_instances.cpp.
KIV_EXTERN_JSON_RECORD(term::ToolUse);
KIV_EXTERN_JSON_RECORD(term::BoundaryEntry);
KIV_EXTERN_JSON_RECORD(term::ContextEntry);
KIV_EXTERN_JSON_RECORD(term::DigestEntry);
KIV_EXTERN_JSON_RECORD(term::Turn);
KIV_EXTERN_JSON_RECORD(term::Digest);

}  // namespace kiv::records
