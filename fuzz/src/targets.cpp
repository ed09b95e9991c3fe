/*
 * Lists every fuzz target by name, each with its check and an optional way of regrowing the input
 * into pieces before the check runs. run_fuzz_input is the per-input entry point: it views the raw
 * bytes as text, runs the chosen check and returns 0 when no invariant broke. Otherwise it writes
 * one line per broken invariant to standard error and aborts. An unknown name given to fuzz_target
 * also aborts.
 */
#include "kiv/fuzz/targets.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "kiv/sys/fd.hpp"

namespace kiv::fuzz {
namespace {

// Targets with std::nullopt get the input exactly as given. The others have it reshaped by grown
// into frames, lines or one whole piece.
constexpr std::array kTargets{
    Target{"frame", check_frame_stream, Pieces::Frames},
    Target{"frame_body", check_frame_body, Pieces::Whole},
    Target{"transcript_line", check_transcript_line, Pieces::Whole},
    Target{"digest_log", check_digest_log, Pieces::Lines},
    Target{"manifest", check_manifest, std::nullopt},
    Target{"profile", check_profile, std::nullopt},
    Target{"record_toml", check_record_toml, std::nullopt},
    Target{"info_json", check_info_json, Pieces::Whole},
    Target{"sessions_log", check_sessions_log, Pieces::Lines},
    Target{"glance", check_glance, Pieces::Whole},
};

}  // namespace

std::span<const Target> all_targets() { return kTargets; }

// A linear scan that returns the first target with a matching name, or null when none matches.
const Target* find_target(std::string_view name) {
  for (const Target& target : kTargets) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

// Unlike find_target, an unknown name here ends the process.
const Target& fuzz_target(std::string_view name) {
  if (const Target* target = find_target(name)) return *target;
  (void)sys::write_all(STDERR_FILENO, "kiv fuzz: no target " + std::string(name) + "\n");
  std::abort();
}

Findings check_input(const Target& target, std::string_view input) {
  // grows is std::optional, so the dereference below happens only when a piece mode is set.
  if (!target.grows) return target.check(input);
  return target.check(grown(input, *target.grows));
}

int run_fuzz_input(const Target& target, const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Findings findings = check_input(target, input);
  // A run with no broken invariants returns 0 and writes nothing.
  if (findings.clean()) return 0;
  std::string report;
  // All broken invariants are collected into one write before aborting, so none of them is lost.
  for (const std::string& broken : findings.broken()) report += "kiv fuzz: broken invariant: " + broken + "\n";
  (void)sys::write_all(STDERR_FILENO, report);
  std::abort();
}

}  // namespace kiv::fuzz
