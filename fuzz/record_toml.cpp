// libFuzzer entry: a record.toml through the registry's reader.
#include "kiv/fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::run_fuzz_input(kiv::fuzz::check_record_toml, data, size);
}
