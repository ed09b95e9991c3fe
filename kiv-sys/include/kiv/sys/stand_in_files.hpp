// What may stand where a reader expects a regular file (a FIFO that nobody writes, a
// link to an endless device, a socket, a link to a kernel file that says it is
// regular but has no end), and a bounded wait for a call that, meeting one, might
// never return; for the tests of the readers that must refuse them.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "kiv/sys/fd.hpp"

namespace kiv::sys {

enum class StandIn { Fifo, EndlessDevice, Socket, EndlessKernelFile };

inline constexpr StandIn kStandIns[] = {StandIn::Fifo, StandIn::EndlessDevice, StandIn::Socket,
                                        StandIn::EndlessKernelFile};

inline std::string_view describe(StandIn stand_in) {
  switch (stand_in) {
    case StandIn::Fifo: return "a FIFO that nobody writes";
    case StandIn::EndlessDevice: return "a link to /dev/zero";
    case StandIn::Socket: return "a socket";
    case StandIn::EndlessKernelFile: return "a link to /proc/self/pagemap";
  }
  return "";
}

// A socket's file at the path, left when the socket is closed. Bound through its
// folder's descriptor, so that a long path still fits in a socket's address.
inline bool put_socket_file(const std::filesystem::path& path) {
  const OwnedFd folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const OwnedFd endpoint(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!folder.valid() || !endpoint.valid()) return false;
  const std::string name = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  return ::bind(endpoint.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Puts the stand-in at the path, replacing a file there; its folder must exist.
// True when it stands there.
inline bool put_stand_in(const std::filesystem::path& path, StandIn stand_in) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return false;
  switch (stand_in) {
    case StandIn::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case StandIn::EndlessDevice: std::filesystem::create_symlink("/dev/zero", path, ec); return !ec;
    case StandIn::Socket: return put_socket_file(path);
    case StandIn::EndlessKernelFile:
      // Regular by type with a size of 0, it gives 8 bytes for every page of the
      // reader's address space: more than any memory.
      std::filesystem::create_symlink("/proc/self/pagemap", path, ec);
      return !ec;
  }
  return false;
}

// Long enough for any correct call on a machine however busy; a call still running
// then waits for something that will not come.
inline constexpr std::chrono::seconds kHangLimit{60};

// f() run on a thread of its own: its result when it returns within `limit`, none
// when it does not. The thread is then left running, detached, holding f and what f
// refers to, so f should hold copies of what it needs; the caller has failed by then.
template <class F>
std::optional<std::invoke_result_t<F&>> returns_within(F f, std::chrono::seconds limit = kHangLimit) {
  using Result = std::invoke_result_t<F&>;
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result> result;
  };
  auto state = std::make_shared<State>();
  std::thread runner([state, f = std::move(f)]() mutable {
    Result result = f();
    std::lock_guard lock(state->mutex);
    state->result.emplace(std::move(result));
    state->done.notify_all();
  });
  std::unique_lock lock(state->mutex);
  if (!state->done.wait_for(lock, limit, [&] { return state->result.has_value(); })) {
    runner.detach();
    return std::nullopt;
  }
  std::optional<Result> result = std::move(state->result);
  lock.unlock();
  runner.join();
  return result;
}

}  // namespace kiv::sys
