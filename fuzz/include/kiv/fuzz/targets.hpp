// The fuzz targets: one check per decoder that feeds it one input and tests what
// it promises, shared by the libFuzzer programs and the replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kiv/fuzz/findings.hpp"
#include "kiv/fuzz/growth.hpp"

namespace kiv::fuzz {

using Check = Findings (*)(std::string_view input);

struct Target {
  std::string_view name;  // also the name of its corpus and regression folders
  Check check;
  std::optional<Pieces> grows;  // what its growth markers count, for the targets that read JSON
};

// A stream of frames read one by one until the first error.
Findings check_frame_stream(std::string_view input);
// One frame body: the envelope, each payload record, the handshake and one request served.
Findings check_frame_body(std::string_view input);
// One transcript line through parse_record and parse_context.
Findings check_transcript_line(std::string_view input);
// A digest.log through the daemon's log path.
Findings check_digest_log(std::string_view input);
// A digest read from JSON and its glance.
Findings check_glance(std::string_view input);
// A manifest.toml through parsing and validation, and its shipped profiles.
Findings check_manifest(std::string_view input);
// A manifest and a profile, split at a line "%%" (the profile alone over a
// built-in manifest when there is none), through apply_profile.
Findings check_profile(std::string_view input);
// A record.toml through the registry's reader.
Findings check_record_toml(std::string_view input);
// An info.json through read_info.
Findings check_info_json(std::string_view input);
// A sessions.log through the sessions reader and the session chain.
Findings check_sessions_log(std::string_view input);

std::span<const Target> all_targets();
const Target* find_target(std::string_view name);
// The target of a fuzz program; stops the process when there is none of that name.
const Target& fuzz_target(std::string_view name);

// The target's check of the input as it grows.
Findings check_input(const Target& target, std::string_view input);

// The body of LLVMFuzzerTestOneInput: runs check_input, and stops the process after
// printing what broke, so that the fuzzer keeps the input.
int run_fuzz_input(const Target& target, const std::uint8_t* data, std::size_t size);

}  // namespace kiv::fuzz
