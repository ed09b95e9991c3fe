// Runs a command with run_command under a PATH the caller chooses and prints what the
// run met: "ran", the kind of its I/O error, or the debug text of another error.
//
//   run_in_path PATH COMMAND
//
// The runner's tests start it so that a program named without a folder is looked for
// where they decide, not in the PATH of whoever runs them. It sets PATH before it has
// any other thread; a test process may have threads reading its environment, so it
// keeps its own.
#include <cstdio>
#include <string>

#include "kiv/records/debug.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/sys/env.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: run_in_path PATH COMMAND\n", stderr);
    return 2;
  }
  kiv::sys::set_env_var("PATH", argv[1]);
  const auto output =
      kiv::runtime::run_command(argv[2], {}, kiv::runtime::Duration::from_secs(60), std::nullopt, std::nullopt);
  const std::string met = output                 ? "ran"
                          : output.error().io() ? std::string(kiv::sys::kind_name(output.error().io()->kind))
                                                 : kiv::records::debug_text(output.error());
  std::fputs(met.c_str(), stdout);
  return 0;
}
