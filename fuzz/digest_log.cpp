// libFuzzer entry: a digest.log through the daemon's log path.
#include "kiv/fuzz/targets.hpp"

namespace {
const kiv::fuzz::Target& target = kiv::fuzz::fuzz_target("digest_log");
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::run_fuzz_input(target, data, size);
}

// Rarely grows a JSON string or a run of elements to one of the sizes that matter.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return kiv::fuzz::mutate_with_growth(*target.grows, data, size, max_size, seed);
}
