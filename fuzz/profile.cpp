// libFuzzer entry of the profile target.
#include "kiv/fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::run_fuzz_input(kiv::fuzz::check_profile, data, size);
}
