// libFuzzer entry: a record.toml through the registry's reader.
#include "kiv/fuzz/targets.hpp"

namespace {
const kiv::fuzz::Target& target = kiv::fuzz::fuzz_target("record_toml");
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::run_fuzz_input(target, data, size);
}
