// Fatal stops: the end of one thread on a broken invariant, never of the process.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "kiv/sys/io_error.hpp"

namespace kiv::sys {

// Thrown by fatal_stop; caught only at the top of a thread body.
class FatalStop : public std::exception {
 public:
  explicit FatalStop(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void fatal_stop(std::string message);

// Runs a thread body, catching everything that escapes it: the message goes to
// standard error and only this thread ends.
void run_thread_body(const std::function<void()>& body) noexcept;

// Starts a detached thread running `body` under run_thread_body. Returns the
// error when the system cannot start a thread.
std::optional<IoError> spawn_detached(std::function<void()> body);

}  // namespace kiv::sys
