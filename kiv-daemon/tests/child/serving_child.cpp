// A daemon of its own for the tests that measure what serving keeps resident: it
// serves sessions whose digests are built in memory, on the endpoint it is given,
// until it is killed.
//   "big"      TURNS turns of TURN_BYTES bytes of agent text, the same at every build;
//   "huge"     three times the turns of "big";
//   "small"    the first 100 turns of "big" (or all of them, when it has fewer);
//   "changing" and "small-changing": "big" and "small", each with a last turn that
//              says how many builds of it came before, so that every build
//              publishes a change to its subscribers;
//   "held-big" "big", whose build holds its copy until "release" has been asked for;
//   "release"  "small", and lets every build of "held-big" go on, now and later.
// With "own-accept-loop" it accepts in a loop of its own and hands each connection
// to `connection_thread`, as a program that does not call `serve` would.
//   kiv_daemon_serving_child ENDPOINT TURNS TURN_BYTES [own-accept-loop]
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kiv/daemon/digesthub.hpp"
#include "kiv/daemon/transport.hpp"
#include "kiv/sys/fatal.hpp"

namespace {

using kiv::term::Digest;

struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

std::optional<Digest> with_build_count(const Digest& digest, std::atomic<long>& builds) {
  std::optional<Digest> changed(digest);
  changed->turns.push_back(kiv::term::Turn{"build", {kiv::term::DigestEntry::agent(std::to_string(++builds))}});
  return changed;
}

}  // namespace

int main(int argc, char** argv) {
  const bool own_accept_loop = argc == 5 && std::string(argv[4]) == "own-accept-loop";
  if (argc != 4 && !own_accept_loop) {
    std::fprintf(stderr, "usage: %s ENDPOINT TURNS TURN_BYTES [own-accept-loop]\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1];
  const long turns = std::strtol(argv[2], nullptr, 10);
  const long turn_bytes = std::strtol(argv[3], nullptr, 10);
  // Shared, not copied: every connection's thread holds a copy of the builder.
  auto big = std::make_shared<Digest>();
  for (long i = 0; i < turns; ++i) {
    big->turns.push_back(kiv::term::Turn{std::to_string(i), {kiv::term::DigestEntry::agent(std::string(turn_bytes, 'x'))}});
  }
  auto small = std::make_shared<Digest>();
  small->turns.assign(big->turns.begin(), big->turns.begin() + std::min<long>(turns, 100));
  auto builds = std::make_shared<std::atomic<long>>(0);
  auto small_builds = std::make_shared<std::atomic<long>>(0);
  auto gate = std::make_shared<Gate>();
  auto hub = std::make_shared<kiv::daemon::DigestHub>();
  const kiv::daemon::DigestBuilder build = [big, small, builds, small_builds, gate](const std::string& id,
                                                                                    const kiv::daemon::DigestOverride&) {
    if (id == "big") return std::optional<Digest>(*big);
    if (id == "held-big") {
      std::optional<Digest> copy(*big);
      std::unique_lock lock(gate->mutex);
      gate->opened.wait(lock, [&] { return gate->open; });
      return copy;
    }
    if (id == "release") {
      {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
      }
      gate->opened.notify_all();
      return std::optional<Digest>(*small);
    }
    if (id == "small") return std::optional<Digest>(*small);
    if (id == "changing") return with_build_count(*big, *builds);
    if (id == "small-changing") return with_build_count(*small, *small_builds);
    if (id != "huge") return std::optional<Digest>();
    std::optional<Digest> huge(std::in_place);
    huge->turns.reserve(3 * big->turns.size());
    for (int copy = 0; copy < 3; ++copy) huge->turns.insert(huge->turns.end(), big->turns.begin(), big->turns.end());
    return huge;
  };
  if (!own_accept_loop) {
    const kiv::sys::IoError error = kiv::daemon::serve(endpoint, hub, build);
    std::fprintf(stderr, "serve: %s\n", error.to_string().c_str());
    return 1;
  }
  auto listener = kiv::daemon::listen(endpoint);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().to_string().c_str());
    return 1;
  }
  for (;;) {
    auto accepted = listener->accept();
    if (!accepted) {
      std::fprintf(stderr, "accept: %s\n", accepted.error().to_string().c_str());
      return 1;
    }
    auto stream = std::make_shared<kiv::sys::LocalStream>(std::move(*accepted));
    (void)kiv::sys::spawn_detached([stream, hub, build] { kiv::daemon::connection_thread(std::move(*stream), hub, build); });
  }
}
