// libFuzzer entry: one frame body: envelope, payload records, handshake, one request served.
#include "kiv/fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::run_fuzz_input(kiv::fuzz::check_frame_body, data, size);
}
