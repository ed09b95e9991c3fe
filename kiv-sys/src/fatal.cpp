/*
 * Turns fatal stops and other exceptions leaving a thread body into one line on standard error,
 * and starts detached threads that run behind that guard.
 */
#include "kiv/sys/fatal.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

namespace kiv::sys {

void fatal_stop(std::string message) { throw FatalStop(std::move(message)); }

void run_thread_body(const std::function<void()>& body) noexcept {
  // Catches everything, because an exception leaving this noexcept function would end the whole
  // process; the thread just ends.
  try {
    body();
  } catch (const FatalStop& stop) {
    std::fprintf(stderr, "thread stopped: %s\n", stop.message().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread stopped: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "thread stopped: unknown exception\n");
  }
}

std::optional<IoError> spawn_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] { run_thread_body(body); }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return IoError::from_errno(e.code().value());
  }
}

}  // namespace kiv::sys
