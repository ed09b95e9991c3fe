// How the manifest paths grow with their input: each benchmark takes n elements
// (string pointers, profile keys, hooks) from 10^3 to 10^5 and reports items per
// second, which stays flat (within a factor of 2) when the cost is linear in n.
// Compare the rates of one benchmark across its n.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "kiv/records/toml.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/profile.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The [adapter] table each generated manifest starts with: it holds the three keys the Adapter
// schema requires, and kind falls back to its default, so the text parses.
const std::string kAdapter = "[adapter]\nname = \"bench\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n";

// The dotted path of a table nested `depth` levels below [strings].
std::string strings_table(std::size_t depth) {
  std::string path = "strings";
  // Each level appends one ".d", so depth 2 gives "strings.d.d" and depth 0 leaves plain
  // "strings".
  for (std::size_t level = 0; level < depth; ++level) path += ".d";
  return path;
}

// A manifest whose strings table (at the given depth) holds n pointers to one file.
std::string manifest_with_pointers(std::size_t n, std::size_t depth = 0) {
  std::string text = kAdapter + "[" + strings_table(depth) + "]\n";
  // Keys k0 to k(n-1) all name greeting.txt, so n grows the table while the benchmarks that touch
  // disk need only that one file.
  for (std::size_t i = 0; i < n; ++i) text += "k" + std::to_string(i) + " = { file = \"greeting.txt\" }\n";
  return text;
}

// A table of n texts under the given key path, as a profile overlay.
toml::table overlay_with_keys(std::size_t n, std::size_t depth = 0) {
  toml::table keys;
  for (std::size_t i = 0; i < n; ++i) keys.insert("o" + std::to_string(i), "text");
  // Wraps the flat table from the inside out, so depth 2 puts o0 at strings.d.d.o0, the table
  // strings_table(2) names; its keys start with o, so none equals a manifest key.
  for (std::size_t level = 0; level < depth; ++level) {
    toml::table outer;
    outer.insert("d", std::move(keys));
    keys = std::move(outer);
  }
  toml::table overlay;
  overlay.insert("strings", std::move(keys));
  return overlay;
}

kiv::runtime::Manifest parsed(const std::string& text, benchmark::State& state) {
  auto manifest = kiv::runtime::parse_manifest(text);
  // Called before the timed loop, SkipWithError makes Google Benchmark skip that loop; the empty
  // Manifest only gives the caller a value.
  if (!manifest) state.SkipWithError("manifest does not parse");
  return manifest ? std::move(*manifest) : kiv::runtime::Manifest{};
}

std::size_t elements(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void finish(benchmark::State& state) {
  // Counts n items per iteration, so items per second is elements per second: n = 1000 over 500
  // iterations reports 500000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(elements(state)) * state.iterations());
}

void BM_ParseManifest(benchmark::State& state) {
  const std::string text = manifest_with_pointers(elements(state));
  // Only parsing is timed; DoNotOptimize keeps the unused result from letting the compiler drop
  // the call.
  for (auto _ : state) benchmark::DoNotOptimize(kiv::runtime::parse_manifest(text));
  finish(state);
}

void BM_ValidateStringPointers(benchmark::State& state) {
  auto dir = kiv::sys::TempDir::create("kiv-bench-");
  // greeting.txt is written because every pointer names it, and its folder is what
  // validate_string_pointers receives.
  if (!dir || !kiv::sys::write_file(dir->path() / "greeting.txt", "hi")) state.SkipWithError("no folder");
  // range(1) is the nesting depth, 0 or kDeep, so each count runs once flat and once 120 tables
  // deep.
  const auto manifest = parsed(manifest_with_pointers(elements(state), static_cast<std::size_t>(state.range(1))), state);
  for (auto _ : state) {
    if (!kiv::runtime::validate_string_pointers(manifest.strings, dir->path())) state.SkipWithError("refused");
  }
  finish(state);
}

void BM_MergeToml(benchmark::State& state) {
  const auto manifest = parsed(manifest_with_pointers(elements(state)), state);
  // The base and the overlay are built once, so only merge_toml sits inside the loop.
  const auto base = kiv::records::to_toml_table(manifest);
  const toml::table overlay = overlay_with_keys(elements(state));
  for (auto _ : state) benchmark::DoNotOptimize(kiv::runtime::merge_toml(*base, overlay));
  finish(state);
}

void BM_ApplyProfile(benchmark::State& state) {
  // One depth feeds both builders, so the overlay's keys land in the table that holds the
  // manifest's pointers.
  const auto depth = static_cast<std::size_t>(state.range(1));
  const auto manifest = parsed(manifest_with_pointers(elements(state), depth), state);
  const toml::table overlay = overlay_with_keys(elements(state), depth);
  for (auto _ : state) {
    if (!kiv::runtime::apply_profile(manifest, overlay)) state.SkipWithError("refused");
  }
  finish(state);
}

void BM_ApplyShippedProfileAmongMany(benchmark::State& state) {
  std::string text = kAdapter;
  for (std::size_t i = 0; i < elements(state); ++i) {
    // Each profile p0 to p(n-1) gets its own strings table with one pointer.
    text += "[profiles.p" + std::to_string(i) + ".strings]\ng = { file = \"greeting.txt\" }\n";
  }
  const auto manifest = parsed(text, state);
  for (auto _ : state) {
    // Only p0 is applied, so n counts the profiles held rather than the work asked for.
    if (!kiv::runtime::apply_shipped_profile(manifest, "p0")) state.SkipWithError("refused");
  }
  finish(state);
}

void BM_RegisterAdapter(benchmark::State& state) {
  auto dir = kiv::sys::TempDir::create("kiv-bench-");
  // When the folder could not be made, source is left empty instead of going through a null dir.
  const fs::path source = dir ? dir->path() / "src" : fs::path();
  // Lays out src/strings/greeting.txt and src/manifest.toml; the || chain stops at the first step
  // that fails.
  if (!dir || !kiv::sys::create_dir_all(source / "strings") ||
      !kiv::sys::write_file(source / "strings" / "greeting.txt", "hi") ||
      !kiv::sys::write_file(source / "manifest.toml", manifest_with_pointers(elements(state)))) {
    state.SkipWithError("no source folder");
  }
  for (auto _ : state) {
    // Every iteration registers the same source into the adapters folder under dir.
    if (!kiv::runtime::register_adapter(dir->path() / "adapters", source, 1)) state.SkipWithError("refused");
  }
  finish(state);
}

// 120 levels: deep, but within the nesting limit.
constexpr int kDeep = 120;

// RangeMultiplier(10) with Range(1000, 100000) runs n = 1000, 10000 and 100000.
BENCHMARK(BM_ParseManifest)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
// ArgsProduct crosses three counts with two depths, six runs in all.
BENCHMARK(BM_ValidateStringPointers)->ArgsProduct({{1000, 10000, 100000}, {0, kDeep}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeToml)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyProfile)->ArgsProduct({{1000, 10000, 100000}, {0, kDeep}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyShippedProfileAmongMany)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterAdapter)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

}  // namespace
