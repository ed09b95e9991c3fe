// The live transcript source: reads an agent session's transcript file through
// the adapter's extractor command and hands back the lines it printed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kiv/records/instantiate.hpp"
#include "kiv/records/schema.hpp"
#include "kiv/runtime/manifest_sections.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/sys/io_error.hpp"

namespace kiv::live {

// Neither `[digest] source` nor `[history] locate_template` names the transcript.
struct NoSource {
  bool operator==(const NoSource&) const = default;
};

// The extractor finished with an exit code other than 0 (none: a signal ended it).
struct ExtractorExit {
  std::optional<std::int32_t> code;
  std::string stderr;
  bool operator==(const ExtractorExit&) const = default;
};

// Why no transcript could be fetched. Its debug text (records::debug_text) reads
// NoSource, Expand(Placeholder { .. }), Read(Os { .. }), Run(Timeout { .. }) or
// Exit { code: Some(1), stderr: "..." }.
struct LiveError : std::variant<NoSource, runtime::RuntimeError, sys::IoError, runtime::RuntimeError, ExtractorExit> {
  using Base = std::variant<NoSource, runtime::RuntimeError, sys::IoError, runtime::RuntimeError, ExtractorExit>;
  enum class Kind : std::uint8_t { NoSource, Expand, Read, Run, Exit };

  static LiveError no_source() { return {Base(std::in_place_index<0>)}; }
  // The path template has a missing key or an unclosed brace.
  static LiveError expand(runtime::RuntimeError error) { return {Base(std::in_place_index<1>, std::move(error))}; }
  // The transcript file cannot be read.
  static LiveError read(sys::IoError error) { return {Base(std::in_place_index<2>, std::move(error))}; }
  // The extractor did not start, had a bad placeholder or word list, or ran too long.
  static LiveError run(runtime::RuntimeError error) { return {Base(std::in_place_index<3>, std::move(error))}; }
  static LiveError exit(std::optional<std::int32_t> code, std::string stderr_text) {
    return {Base(std::in_place_index<4>, ExtractorExit{code, std::move(stderr_text)})};
  }

  Kind kind() const { return static_cast<Kind>(index()); }
  const runtime::RuntimeError* expand_error() const { return std::get_if<1>(this); }
  const sys::IoError* read_error() const { return std::get_if<2>(this); }
  const runtime::RuntimeError* run_error() const { return std::get_if<3>(this); }
  const ExtractorExit* exit_failure() const { return std::get_if<4>(this); }

  bool operator==(const LiveError& other) const {
    return static_cast<const Base&>(*this) == static_cast<const Base&>(other);
  }
};

template <class T>
using LiveResult = std::expected<T, LiveError>;

// The system's error inside a failure to read the transcript or to start and watch
// the extractor; none for the other kinds. With sys::is_resource_exhaustion it
// tells the system running short from a reason of the session's own.
const sys::IoError* system_error(const LiveError& error);

// Expands the transcript path (`[digest] source`, else `[history] locate_template`)
// with `vars`, reads that file's bytes and runs the extractor with them on its
// standard input; the extractor also gets the key `source`, the expanded path. The
// lines of its standard output when it exits with 0. The program is looked for in
// `host_folder` first when one is given.
LiveResult<std::vector<std::string>> fetch_transcript(const runtime::manifest::Digest& digest,
                                                      const std::optional<runtime::manifest::History>& history,
                                                      const runtime::Vars& vars, runtime::Duration timeout,
                                                      const std::optional<std::filesystem::path>& host_folder);

// The text cut at every line feed, a carriage return right before one removed with
// it; no empty line after a final line feed; nothing else trimmed or dropped.
std::vector<std::string> stdout_lines(std::string_view text);

}  // namespace kiv::live

namespace kiv::records {

template <>
struct RecordSchema<live::NoSource> {
  static constexpr std::string_view name = "NoSource";
  static constexpr auto fields = std::make_tuple();
};

template <>
struct RecordSchema<live::ExtractorExit> {
  static constexpr std::string_view name = "Exit";
  static constexpr auto fields =
      std::make_tuple(required("code", &live::ExtractorExit::code), required("stderr", &live::ExtractorExit::stderr));
};

template <>
struct VariantSchema<live::LiveError> {
  using variant_type = live::LiveError::Base;
  static constexpr std::string_view name = "LiveError";
  static constexpr std::array<std::string_view, 5> tags{"NoSource", "Expand", "Read", "Run", "Exit"};
};

// Compiled once, in this component's records_instances.cpp.
KIV_EXTERN_DEBUG_TEXT(live::LiveError);

}  // namespace kiv::records
