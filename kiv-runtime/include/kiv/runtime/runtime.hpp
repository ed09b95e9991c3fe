// The command runner: turns a command template into words, fills its placeholders,
// runs the program as a child with piped streams and a time limit, and collects
// what it printed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/records/debug.hpp"
#include "kiv/records/instantiate.hpp"
#include "kiv/records/schema.hpp"
#include "kiv/sys/io_error.hpp"
#include "kiv/sys/process.hpp"

namespace kiv::runtime {

// A span of time: whole seconds plus nanoseconds below one second.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static Duration from_secs(std::uint64_t secs) { return Duration{secs, 0}; }
  static Duration from_millis(std::uint64_t millis) {
    return Duration{millis / 1000, static_cast<std::uint32_t>(millis % 1000 * 1'000'000)};
  }

  // The span on a chrono clock; spans beyond its range become its largest value.
  std::chrono::nanoseconds to_chrono() const;

  // "30s", "1.5s", "20ms", "1.5µs", "7ns", "0ns".
  std::string debug() const;

  bool operator==(const Duration&) const = default;
};

// The most bytes a run keeps of each output stream of its child. A child that writes
// more is stopped with its whole process group and the run fails as Io of kind
// InvalidData. Standard output carries whole transcripts, which reach hundreds of
// megabytes; standard error only carries diagnostics.
struct OutputLimits {
  std::size_t stdout_bytes = std::size_t{1} << 30;  // 1 GiB
  std::size_t stderr_bytes = std::size_t{16} << 20;  // 16 MiB
};

// Values for the placeholders of a template, by key.
using Vars = std::map<std::string, std::string>;

struct RunOutput {
  std::string stdout;  // empty when the child's output was not valid UTF-8
  std::string stderr;
  std::optional<std::int32_t> code;  // absent when a signal ended the child

  bool success() const { return code.has_value() && *code == 0; }
  bool operator==(const RunOutput&) const = default;
};

// A placeholder without its closing brace (the text after the brace, at most 16
// characters) or one whose key has no value; `template_` is the text being expanded.
struct Placeholder {
  std::string placeholder;
  std::string template_;
  bool operator==(const Placeholder&) const = default;
};

struct EmptyCommand {
  bool operator==(const EmptyCommand&) const = default;
};

// The child was still running at the time limit; `command` is the expanded words
// joined with single spaces.
struct Timeout {
  std::string command;
  Duration timeout;
  bool operator==(const Timeout&) const = default;
};

// Why a run failed. Its debug text (kiv::records::debug_text) reads
// Placeholder { placeholder: "x", template: "{x" }, EmptyCommand, Io(Os { .. }) or
// Timeout { command: "sleep 10", timeout: 30s }.
struct RuntimeError : std::variant<Placeholder, EmptyCommand, sys::IoError, Timeout> {
  using Base = std::variant<Placeholder, EmptyCommand, sys::IoError, Timeout>;
  using Base::Base;

  const Placeholder* placeholder() const { return std::get_if<Placeholder>(this); }
  bool is_empty_command() const { return std::holds_alternative<EmptyCommand>(*this); }
  const sys::IoError* io() const { return std::get_if<sys::IoError>(this); }
  const Timeout* timeout() const { return std::get_if<Timeout>(this); }

  bool operator==(const RuntimeError& other) const {
    return static_cast<const Base&>(*this) == static_cast<const Base&>(other);
  }
};

template <class T>
using RunResult = std::expected<T, RuntimeError>;

// Words of a command: split at Unicode white space outside double quotes; a quote
// toggles quoting and is dropped; no escapes; an unclosed quote runs to the end.
std::vector<std::string> split_words(std::string_view command);

// The template with every {key} replaced by its value; values are not expanded again.
RunResult<std::string> expand_placeholders(std::string_view template_text, const Vars& vars);

// The words of the command, each expanded; a failure names the whole command.
RunResult<std::vector<std::string>> expand_command(std::string_view command, const Vars& vars);

// The program inside the host folder when it is a regular file there (or, for a word
// without an extension, the same with ".exe"); else the word, left to the PATH search.
// A candidate path holding a NUL is never tested.
std::string resolve_program(std::string_view program, const std::filesystem::path& host_folder);

// Collects the started child's output until it has exited and both its output
// pipes have ended, all within the time limit; on time-out, or when a stream passes
// its limit, the child's whole process group is killed. The calling thread drains
// the pipes itself. At the limit a child found exited still gets what its pipes
// already hold, read without waiting; a descendant holding them open does not.
RunResult<RunOutput> wait_with_timeout(sys::Child child, Duration timeout, std::string command_line,
                                       const OutputLimits& limits = {});

// Runs the command template with its placeholders filled from `vars`. `input`, when
// given (even empty), is written to the child's standard input, which is then closed;
// without it the child reads /dev/null. The program is looked for in `host_folder`
// first when one is given. A word holding a NUL fails the run as Io of kind
// InvalidInput before anything is started.
RunResult<RunOutput> run_command(std::string_view command, const Vars& vars, Duration timeout,
                                 std::optional<std::string> input,
                                 const std::optional<std::filesystem::path>& host_folder,
                                 const OutputLimits& limits = {});

}  // namespace kiv::runtime

namespace kiv::records {

template <>
struct RecordSchema<runtime::Placeholder> {
  static constexpr std::string_view name = "Placeholder";
  static constexpr auto fields = std::make_tuple(required("placeholder", &runtime::Placeholder::placeholder),
                                                 required("template", &runtime::Placeholder::template_));
};

template <>
struct RecordSchema<runtime::EmptyCommand> {
  static constexpr std::string_view name = "EmptyCommand";
  static constexpr auto fields = std::make_tuple();
};

template <>
struct RecordSchema<runtime::Timeout> {
  static constexpr std::string_view name = "Timeout";
  static constexpr auto fields =
      std::make_tuple(required("command", &runtime::Timeout::command), required("timeout", &runtime::Timeout::timeout));
};

template <>
struct VariantSchema<runtime::RuntimeError> {
  using variant_type = runtime::RuntimeError::Base;
  static constexpr std::string_view name = "RuntimeError";
  static constexpr std::array<std::string_view, 4> tags{"Placeholder", "EmptyCommand", "Io", "Timeout"};
};

// Compiled once, in this component's records_instances.cpp.
KIV_EXTERN_DEBUG_TEXT(runtime::RuntimeError);

}  // namespace kiv::records
