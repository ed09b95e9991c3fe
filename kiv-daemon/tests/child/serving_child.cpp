// A daemon of its own for the tests that measure what serving keeps resident: it
// serves two sessions whose digests are built in memory, on the endpoint it is
// given, until it is killed. "big" is the same at every build; "changing" is the
// same but for its last turn, which says how many builds came before, so that every
// build of it publishes a change to its subscribers.
//   kiv_daemon_serving_child ENDPOINT TURNS TURN_BYTES
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "kiv/daemon/digesthub.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ENDPOINT TURNS TURN_BYTES\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1];
  const long turns = std::strtol(argv[2], nullptr, 10);
  const long turn_bytes = std::strtol(argv[3], nullptr, 10);
  // Shared, not copied: every connection's thread holds a copy of the builder.
  auto digest = std::make_shared<kiv::term::Digest>();
  for (long i = 0; i < turns; ++i) {
    digest->turns.push_back(kiv::term::Turn{std::to_string(i), {kiv::term::DigestEntry::agent(std::string(turn_bytes, 'x'))}});
  }
  auto builds = std::make_shared<std::atomic<long>>(0);
  auto hub = std::make_shared<kiv::daemon::DigestHub>();
  const kiv::daemon::DigestBuilder build = [digest, builds](const std::string& id,
                                                            const kiv::daemon::DigestOverride&) {
    if (id == "big") return std::optional<kiv::term::Digest>(*digest);
    if (id != "changing") return std::optional<kiv::term::Digest>();
    std::optional<kiv::term::Digest> changed(*digest);
    changed->turns.push_back(kiv::term::Turn{"build", {kiv::term::DigestEntry::agent(std::to_string(++*builds))}});
    return changed;
  };
  const kiv::sys::IoError error = kiv::daemon::serve(endpoint, hub, build);
  std::fprintf(stderr, "serve: %s\n", error.to_string().c_str());
  return 1;
}
