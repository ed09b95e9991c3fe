// The adapter manifest document: the sections of one manifest.toml held as one
// record, its parsing with the semantic checks, and ManifestError.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "kiv/records/error.hpp"
#include "kiv/records/instantiate.hpp"
#include "kiv/records/schema.hpp"
#include "kiv/records/toml.hpp"
#include "kiv/runtime/manifest_sections.hpp"

namespace kiv::runtime {

// Read from TOML text with parse_manifest, or from a TOML value with
// records::read_toml_value<Manifest>; written with records::to_toml_table.
// The maps keep their keys in ascending byte order.
struct Manifest {
  manifest::Adapter adapter{};
  std::map<std::string, manifest::Hook> hooks{};
  manifest::Session session{};
  std::map<std::string, manifest::EnvVar> env{};
  std::optional<manifest::History> history{};
  std::optional<manifest::Digest> digest{};
  std::optional<manifest::Inject> inject{};
  std::optional<manifest::IdleTranslationBinary> message_idle_translation_binary{};
  std::optional<manifest::Identity> identity{};
  std::optional<manifest::Update> update{};
  std::optional<manifest::Shell> shell{};
  std::map<std::string, records::TomlValue> profiles{};  // shipped profiles, held as read
  toml::table strings{};
  std::vector<manifest::Hint> hints{};
  bool operator==(const Manifest&) const = default;
};

// Why a manifest could not be read, checked or derived: Parse (the TOML reader's
// error, with its place when read from text), Validation (the message of the first
// rule broken) or UnknownProfile (the shipped profile name asked for).
struct ManifestError : std::variant<records::ReadError, std::string, std::string> {
  using Base = std::variant<records::ReadError, std::string, std::string>;
  enum class Kind : std::uint8_t { Parse, Validation, UnknownProfile };

  static ManifestError parse(records::ReadError error) { return {Base(std::in_place_index<0>, std::move(error))}; }
  static ManifestError validation(std::string message) { return {Base(std::in_place_index<1>, std::move(message))}; }
  static ManifestError unknown_profile(std::string name) { return {Base(std::in_place_index<2>, std::move(name))}; }

  Kind kind() const { return static_cast<Kind>(index()); }
  const records::ReadError* read_error() const { return std::get_if<0>(this); }
  const std::string* validation_message() const { return std::get_if<1>(this); }
  const std::string* profile_name() const { return std::get_if<2>(this); }

  bool operator==(const ManifestError& other) const {
    return static_cast<const Base&>(*this) == static_cast<const Base&>(other);
  }
};

// Reads the whole text of a manifest.toml and checks it with validate_manifest.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text);

// The checks the section readers cannot make on their own; the first rule that
// fails gives its message as a Validation error.
std::expected<void, ManifestError> validate_manifest(const Manifest& manifest);

}  // namespace kiv::runtime

namespace kiv::records {

template <>
struct RecordSchema<runtime::Manifest> {
  using R = runtime::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::make_tuple(
      required("adapter", &R::adapter),
      listed("hooks", &R::hooks),
      defaulted("session", &R::session, nullptr, omit_when<&runtime::manifest::Session::is_empty>()),
      listed("env", &R::env),
      optional("history", &R::history),
      optional("digest", &R::digest),
      optional("inject", &R::inject),
      optional("message-idle-translation-binary", &R::message_idle_translation_binary),
      optional("identity", &R::identity),
      optional("update", &R::update),
      optional("shell", &R::shell),
      listed("profiles", &R::profiles),
      listed("strings", &R::strings),
      listed("hints", &R::hints));
};

template <>
struct VariantSchema<runtime::ManifestError> {
  using variant_type = runtime::ManifestError::Base;
  static constexpr std::string_view name = "ManifestError";
  static constexpr std::array<std::string_view, 3> tags{"Parse", "Validation", "UnknownProfile"};
};

// Compiled once, in this component's records_instances.cpp.
KIV_EXTERN_TOML_RECORD(runtime::Manifest);
KIV_EXTERN_DEBUG_TEXT(runtime::ManifestError);

}  // namespace kiv::records
