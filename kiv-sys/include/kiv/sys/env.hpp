// Environment variables read as Unicode text, and the process-wide start-up step.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kiv::sys {

enum class EnvError { NotPresent, NotUnicode };

// "environment variable not found" / "environment variable was not valid unicode".
std::string_view describe(EnvError error);

// The variable's value when it is set and valid UTF-8.
std::expected<std::string, EnvError> env_var(const char* name);

void set_env_var(const char* name, std::string_view value);
void remove_env_var(const char* name);

// Ignores SIGPIPE for the whole process, so that a write to a departed peer is an
// ordinary broken-pipe error. Called once, before any thread starts.
void ignore_sigpipe();

std::uint32_t process_id();

}  // namespace kiv::sys
