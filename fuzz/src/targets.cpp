#include "kiv/fuzz/targets.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "kiv/sys/fd.hpp"

namespace kiv::fuzz {
namespace {

constexpr std::array kTargets{
    Target{"frame", check_frame_stream},
    Target{"frame_body", check_frame_body},
    Target{"transcript_line", check_transcript_line},
    Target{"digest_log", check_digest_log},
    Target{"manifest", check_manifest},
    Target{"profile", check_profile},
    Target{"record_toml", check_record_toml},
    Target{"info_json", check_info_json},
    Target{"sessions_log", check_sessions_log},
    Target{"glance", check_glance},
};

}  // namespace

std::span<const Target> all_targets() { return kTargets; }

const Target* find_target(std::string_view name) {
  for (const Target& target : kTargets) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

int run_fuzz_input(Check check, const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Findings findings = check(input);
  if (findings.clean()) return 0;
  std::string report;
  for (const std::string& broken : findings.broken()) report += "kiv fuzz: broken invariant: " + broken + "\n";
  (void)sys::write_all(STDERR_FILENO, report);
  std::abort();
}

}  // namespace kiv::fuzz
