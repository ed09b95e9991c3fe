/*
 * Reads, sets and removes environment variables, with a lookup that also rejects values that are
 * not UTF-8, plus two process-wide settings: ignoring SIGPIPE and the process id.
 */
#include "kiv/sys/env.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "kiv/sys/text.hpp"

namespace kiv::sys {

std::string_view describe(EnvError error) {
  switch (error) {
    case EnvError::NotPresent: return "environment variable not found";
    case EnvError::NotUnicode: return "environment variable was not valid unicode";
  }
  // Reached only by a value outside the enumeration.
  return "environment variable not found";
}

std::expected<std::string, EnvError> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::unexpected(EnvError::NotPresent);
  std::string text(value);
  if (!is_valid_utf8(text)) return std::unexpected(EnvError::NotUnicode);
  return text;
}

void set_env_var(const char* name, std::string_view value) {
  ::setenv(name, std::string(value).c_str(), 1);
}

void remove_env_var(const char* name) { ::unsetenv(name); }

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace kiv::sys
