// libFuzzer entry: a sessions.log through the sessions reader and the session chain.
#include "kiv/fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::run_fuzz_input(kiv::fuzz::check_sessions_log, data, size);
}
