// libFuzzer entry: an info.json through read_info.
#include "kiv/fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::run_fuzz_input(kiv::fuzz::check_info_json, data, size);
}
