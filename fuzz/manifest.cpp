// libFuzzer entry: a manifest.toml through parsing, validation and its shipped profiles.
#include "kiv/fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::run_fuzz_input(kiv::fuzz::check_manifest, data, size);
}
