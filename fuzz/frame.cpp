// libFuzzer entry: a byte stream of length-prefixed frames, read one by one.
#include "kiv/fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::run_fuzz_input(kiv::fuzz::check_frame_stream, data, size);
}
