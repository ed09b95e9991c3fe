// libFuzzer entry: a manifest and a profile through apply_profile.
#include "kiv/fuzz/targets.hpp"

namespace {
const kiv::fuzz::Target& target = kiv::fuzz::fuzz_target("profile");
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::run_fuzz_input(target, data, size);
}
