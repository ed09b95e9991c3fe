// Starts a program with Child::spawn under a PATH the caller chooses and prints what
// the start met: "started", or the kind of its error.
//
//   start_in_path PATH PROGRAM
//
// The tests run it so that a program named without a folder is looked for where they
// decide, not in the PATH of whoever runs them. It sets PATH before it has any other
// thread; a test process may have threads reading its environment, so it keeps its own.
#include <cstdio>
#include <string>

#include "kiv/sys/env.hpp"
#include "kiv/sys/process.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: start_in_path PATH PROGRAM\n", stderr);
    return 2;
  }
  kiv::sys::set_env_var("PATH", argv[1]);
  const auto child = kiv::sys::Child::spawn(argv[2], {}, false);
  const std::string met = child ? "started" : std::string(kiv::sys::kind_name(child.error().kind));
  std::fputs(met.c_str(), stdout);
  return 0;
}
