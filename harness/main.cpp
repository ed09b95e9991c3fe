// The scenario program's entry.
#include <cstdio>
#include <cstdlib>

#include "kiv/harness/digest.hpp"

int main(int argc, char** argv) {
  const int status = kiv::harness::harness_main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads still run; ending here keeps them from racing static destructors.
  std::_Exit(status);
}
