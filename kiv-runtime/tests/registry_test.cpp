// The adapter registry end to end: registration in copy and pointer mode, registering
// again, the order of registration failures, loading with shipped and user profiles,
// and every error that loading gives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiv/records/debug.hpp"
#include "kiv/records/toml.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/sys/stand_in_files.hpp"
#include "registry_files.hpp"

namespace {

namespace fs = std::filesystem;
using registry_files::must_be_relative;
using kiv::records::debug_text;
using kiv::runtime::AdapterRecord;
using kiv::runtime::AdapterSpec;
using kiv::runtime::InstalledAdapter;
using kiv::runtime::Manifest;
using kiv::runtime::RecordMode;
using kiv::runtime::RegistryError;
using kiv::runtime::RegistryResult;
using kiv::runtime::manifest::AdapterKind;
using registry_files::contents;
using registry_files::entries;
using registry_files::put;
using Names = std::vector<std::string>;

// The three [update] avenues. With no table, or with file_pull, registration uses copy mode;
// delegated and gh_release use pointer mode, as TheUpdateAvenueChoosesTheMode shows.
const std::string kDelegated = "[update]\navenue = \"delegated\"\ncommand = \"update-me\"\n";
const std::string kGhRelease = "[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\n";
const std::string kFilePull = "[update]\navenue = \"file_pull\"\nrepo = \"u/r\"\nsigning_key = \"k\"\n";

// The name goes through toml_basic_string, so quotes, newlines and NUL bytes in it reach the
// manifest as escapes. rest follows the [adapter] keys, so it must open its own tables.
std::string manifest_text(std::string_view name, std::string_view rest = "", std::string_view version = "1.0") {
  return "[adapter]\nname = " + kiv::records::toml_basic_string(name) + "\nversion = \"" + std::string(version) +
         "\"\nmin_kiv_core_version = \"0.1\"\n" + std::string(rest);
}

// A comparable summary of an outcome: the adapter's version, or the error's variant
// with what identifies it.
template <class T>
std::string outcome(const RegistryResult<T>& result) {
  // A successful registration or load of an InstalledAdapter is summed up as its version; success
  // of any other result type is just "ok".
  if (result) {
    if constexpr (std::is_same_v<T, InstalledAdapter>) return "version " + result->manifest.adapter.version;
    return "ok";
  }
  const RegistryError& error = result.error();
  // An Io error is reduced to its kind's name, for example "Io NotFound".
  if (const auto* io = error.io_error()) return "Io " + std::string(kiv::sys::kind_name(io->kind));
  if (const auto* manifest = error.manifest_error()) {
    if (const auto* message = manifest->validation_message()) return "Manifest Validation: " + *message;
    // Any other manifest error keeps only its variant: its debug text, such as Parse(Error(...)),
    // is cut at the first parenthesis to give "Manifest Parse".
    return "Manifest " + debug_text(*manifest).substr(0, debug_text(*manifest).find('('));
  }
  return debug_text(error);
}

// Builds the debug form of an error variant holding one string, for example
// quoted("NotRegistered", "mock").
std::string quoted(std::string_view tag, std::string_view text) {
  return std::string(tag) + "(" + kiv::sys::debug_quote(text) + ")";
}

// A registry root (not created beforehand) and a source folder for the adapter "mock".
class Registry : public ::testing::Test {
 protected:
  RegistryResult<InstalledAdapter> install(const fs::path& source, std::uint64_t at = 1000) {
    return kiv::runtime::register_adapter(root, source, at);
  }

  InstalledAdapter installed(const fs::path& source, std::uint64_t at = 1000) {
    auto result = install(source, at);
    EXPECT_TRUE(result) << debug_text(result.error());
    // On failure the test is marked failed and a default adapter is returned, so the case can go
    // on.
    return result ? std::move(*result) : InstalledAdapter{};
  }

  RegistryResult<InstalledAdapter> load(std::string_view reference) { return kiv::runtime::load_adapter(root, reference); }

  // Each test gets its own temporary folder with root and src inside it; registration is left to
  // create root.
  kiv::sys::TempDir dir = registry_files::temp_dir("kiv-registry-");
  fs::path root = dir.path() / "adapters";
  fs::path src = dir.path() / "src";
};

// The manifest, with CRLF endings and a comment, must be copied byte for byte. The strings tree is
// copied with its nesting, and the symlink becomes a regular file holding its target's contents.
TEST_F(Registry, CopyModeKeepsTheManifestBytesAndTheStringsTree) {
  const std::string text =
      "# the manifest as written\r\n[adapter]\r\nname = \"mock\"\r\nversion = \"1.0\"\r\n"
      "min_kiv_core_version = \"0.1\"\r\n[strings]\r\ngreet = { file = \"greeting.txt\" }\r\n"
      "more = { deep = { file = \"nested/deep.txt\" } }\r\n";
  put(src / "manifest.toml", text);
  put(src / "strings" / "greeting.txt", "hi");
  put(src / "strings" / "nested" / "deep.txt", "deep");
  fs::create_symlink("greeting.txt", src / "strings" / "link.txt");

  const InstalledAdapter adapter = installed(src);
  const AdapterRecord expected{"mock", AdapterKind::Harness, RecordMode::Copy, src.string(), 1000, true};
  EXPECT_EQ(adapter.record, expected);
  EXPECT_EQ(adapter.manifest, *kiv::runtime::parse_manifest(text));

  const fs::path folder = root / "mock";
  EXPECT_EQ(entries(folder), (Names{"manifest.toml", "record.toml", "strings"}));
  EXPECT_EQ(contents(folder / "manifest.toml"), text);
  EXPECT_EQ(entries(folder / "strings"), (Names{"greeting.txt", "link.txt", "nested"}));
  EXPECT_EQ(contents(folder / "strings" / "nested" / "deep.txt"), "deep");
  EXPECT_FALSE(fs::is_symlink(folder / "strings" / "link.txt"));
  EXPECT_EQ(contents(folder / "strings" / "link.txt"), "hi");

  // A copy-mode entry no longer needs its source.
  fs::remove_all(src);
  // With src gone, the copy-mode entry still loads equal to what registration returned.
  const auto loaded = load("mock");
  ASSERT_TRUE(loaded) << debug_text(loaded.error());
  EXPECT_EQ(*loaded, adapter);
}

TEST_F(Registry, TheUpdateAvenueChoosesTheMode) {
  struct Case {
    std::string update;
    RecordMode mode;
    Names files;
  };
  const Case cases[] = {
      {"", RecordMode::Copy, {"manifest.toml", "record.toml", "strings"}},
      {kFilePull, RecordMode::Copy, {"manifest.toml", "record.toml", "strings"}},
      {kDelegated, RecordMode::Pointer, {"record.toml"}},
      {kGhRelease, RecordMode::Pointer, {"record.toml"}},
  };
  put(src / "strings" / "greeting.txt", "hi");
  // Each case registers under its own name, so the folders of earlier cases do not mix with later
  // ones.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    const std::string name = "mock" + std::to_string(n++);
    put(src / "manifest.toml", manifest_text(name, c.update + "[strings]\ng = { file = 'greeting.txt' }\n"));
    const InstalledAdapter adapter = installed(src);
    EXPECT_EQ(adapter.record.mode, c.mode);
    // Pointer mode keeps only record.toml; copy mode also holds the manifest and strings.
    EXPECT_EQ(entries(root / name), c.files);
    const auto loaded = load(name);
    ASSERT_TRUE(loaded) << debug_text(loaded.error());
    EXPECT_EQ(*loaded, adapter);
  }
}

// Given a file, registration reads that file, stores its folder as source_dir, and copies it in as
// manifest.toml. The sibling manifest.toml naming "other" is ignored.
TEST_F(Registry, AManifestFileRegistersThatFile) {
  const std::string text = manifest_text("mock", "", "7.0");
  put(src / "custom.toml", text);
  put(src / "manifest.toml", manifest_text("other"));
  const InstalledAdapter adapter = installed(src / "custom.toml");
  EXPECT_EQ(adapter.record.name, "mock");
  EXPECT_EQ(adapter.record.source_dir, src.string());
  EXPECT_EQ(contents(root / "mock" / "manifest.toml"), text);
}

TEST_F(Registry, PointerModeReadsTheSourceFolderAndWaitsForIt) {
  // The record keeps only the folder: loading looks for manifest.toml there.
  put(src / "other.toml", manifest_text("mock", kDelegated));
  const InstalledAdapter adapter = installed(src / "other.toml");
  // Although it was registered from other.toml, the pointer record keeps only src.
  EXPECT_EQ(adapter.record, (AdapterRecord{"mock", AdapterKind::Harness, RecordMode::Pointer, src.string(), 1000, true}));
  const std::string deferred = "DeferredManifest { adapter: \"mock\", dir: " + kiv::sys::debug_quote(src.string()) + " }";
  // With no manifest.toml in src, the load is a DeferredManifest naming the adapter and the
  // folder, not an Io error.
  EXPECT_EQ(outcome(load("mock")), deferred);

  put(src / "manifest.toml", manifest_text("mock", kDelegated, "2.0"));
  EXPECT_EQ(outcome(load("mock")), "version 2.0");

  fs::remove_all(src);
  // Even a deleted source folder is deferred, and a manifest written later loads with its current
  // version.
  EXPECT_EQ(outcome(load("mock")), deferred);
  put(src / "manifest.toml", manifest_text("mock", kDelegated, "3.0"));
  EXPECT_EQ(outcome(load("mock")), "version 3.0");

  put(src / "manifest.toml", "[adapter]\nname = \"caf\xE9\"\n");
  // A manifest that exists but has bytes the reader refuses is an Io InvalidData error, not
  // deferred.
  EXPECT_EQ(outcome(load("mock")), "Io InvalidData");

  // A manifest linked to a file not written yet is waited for as a missing one is.
  fs::remove(src / "manifest.toml");
  fs::create_symlink("later.toml", src / "manifest.toml");
  // A symlink whose target does not exist yet counts as missing; once the target is written, its
  // version loads.
  EXPECT_EQ(outcome(load("mock")), deferred);
  put(src / "later.toml", manifest_text("mock", kDelegated, "4.0"));
  EXPECT_EQ(outcome(load("mock")), "version 4.0");
}

TEST_F(Registry, CopyModeNeedsNoStringsFolder) {
  // Whether there is no strings folder or strings is a plain file, the copy holds only the
  // manifest and the record.
  put(src / "manifest.toml", manifest_text("no-strings"));
  installed(src);
  EXPECT_EQ(entries(root / "no-strings"), (Names{"manifest.toml", "record.toml"}));

  put(src / "manifest.toml", manifest_text("strings-file"));
  put(src / "strings", "a file, not a folder");
  installed(src);
  EXPECT_EQ(entries(root / "strings-file"), (Names{"manifest.toml", "record.toml"}));
}

TEST_F(Registry, ProfilesWithoutAStringsTableArePassedOver) {
  // Profiles whose value is not a table, or whose strings is not a table, are passed over by the
  // pointer checks, so their '../x' is not refused. q's pointer names sub, an existing folder
  // under strings, and registration succeeds.
  put(src / "manifest.toml",
      manifest_text("mock", "[profiles]\nn = 5\nl = [{ strings = { s = { file = '../x' } } }]\n"
                            "[profiles.p]\nstrings = '../x'\n[profiles.q.strings]\nok = { file = 'sub' }\n"));
  fs::create_directories(src / "strings" / "sub");
  EXPECT_EQ(outcome(install(src)), "version 1.0");
}

// Registering again rewrites record and manifest but copies the strings tree over the old one.
// a.txt, removed from the source, stays; b.txt gets its new text; the user profile u survives.
TEST_F(Registry, RegisteringAgainReplacesRecordAndManifestAndKeepsTheRest) {
  put(src / "manifest.toml", manifest_text("mock"));
  put(src / "strings" / "a.txt", "1");
  put(src / "strings" / "b.txt", "old");
  const InstalledAdapter first = installed(src, 1000);
  put(root / "mock" / "profiles" / "u.toml", "[adapter]\nversion = \"5.0\"\n");

  fs::remove(src / "strings" / "a.txt");
  put(src / "strings" / "b.txt", "new");
  const std::string second_text = manifest_text("mock", "", "1.1");
  put(src / "manifest.toml", second_text);
  const InstalledAdapter second = installed(src, 2000);
  AdapterRecord expected = first.record;
  // Only registered_at_ms differs from the first record.
  expected.registered_at_ms = 2000;
  EXPECT_EQ(second.record, expected);
  EXPECT_EQ(entries(root), Names{"mock"});
  EXPECT_EQ(contents(root / "mock" / "manifest.toml"), second_text);
  EXPECT_EQ(contents(root / "mock" / "strings" / "a.txt"), "1");
  EXPECT_EQ(contents(root / "mock" / "strings" / "b.txt"), "new");
  EXPECT_EQ(outcome(load("mock:u")), "version 5.0");

  // Copy to pointer: the old copy stays where loading no longer reads it.
  put(src / "manifest.toml", manifest_text("mock", kDelegated, "3.0"));
  // After the switch to pointer mode, the old manifest copy stays in the folder, yet loads read
  // the source's 3.0, and user profiles still apply over it.
  EXPECT_EQ(installed(src, 3000).record.mode, RecordMode::Pointer);
  EXPECT_EQ(contents(root / "mock" / "manifest.toml"), second_text);
  EXPECT_EQ(outcome(load("mock")), "version 3.0");
  EXPECT_EQ(outcome(load("mock:u")), "version 5.0");
}

TEST_F(Registry, RegistrationFailsInTheOrderOfItsStepsAndCreatesNothing) {
  struct Case {
    std::optional<std::string> manifest;  // none: no manifest file
    std::string outcome;
  };
  const std::string bad_strings = "[strings]\na = { file = '../x' }\n";
  // The rows follow the order of the checks: reading the manifest file, parsing, validation,
  // string pointers, then the folder name. A version of one space counts as empty, and pointers
  // are checked in pointer mode too. The manifest's own [strings] is reported before any
  // profile's, and profile a before b even though b is written first. A bad pointer wins over an
  // unusable name such as "a/b". The name check refuses slash, backslash, colon, ".", ".." and
  // NUL.
  const Case cases[] = {
      {std::nullopt, "Io NotFound"},
      {"[adapter]\nname = \"caf\xE9\"\n", "Io InvalidData"},
      {"[adapter\n", "Manifest Parse"},
      {manifest_text("mock", "", " "), "Manifest Validation: adapter 'mock': version must not be empty"},
      {manifest_text("mock", bad_strings), quoted("BadStringPointer", must_be_relative("../x"))},
      {manifest_text("mock", kDelegated + bad_strings), quoted("BadStringPointer", must_be_relative("../x"))},
      {manifest_text("mock", "[strings]\nm = { file = 'missing.txt' }\n"),
       quoted("BadStringPointer", "pointer 'missing.txt' names a file that does not exist at " +
                                      (src / "strings" / "missing.txt").string())},
      {manifest_text("mock", "[profiles.p.strings]\ns = { file = '/etc/passwd' }\n"),
       quoted("BadStringPointer", must_be_relative("/etc/passwd"))},
      {manifest_text("mock", "[strings]\nz = { file = '../m' }\n[profiles.a.strings]\ns = { file = '../p' }\n"),
       quoted("BadStringPointer", must_be_relative("../m"))},
      {manifest_text("mock", "[profiles.b.strings]\ns = { file = '../b' }\n[profiles.a.strings]\ns = { file = '../a' }\n"),
       quoted("BadStringPointer", must_be_relative("../a"))},
      {manifest_text("a/b", bad_strings), quoted("BadStringPointer", must_be_relative("../x"))},
      {manifest_text("a/b"), "Io InvalidInput"},
      {manifest_text("a\\b"), "Io InvalidInput"},
      {manifest_text("a:b"), "Io InvalidInput"},
      {manifest_text("."), "Io InvalidInput"},
      {manifest_text(".."), "Io InvalidInput"},
      {manifest_text(std::string("a\0b", 3)), "Io InvalidInput"},
  };
  put(src / "strings" / "greeting.txt", "hi");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest.value_or("<no manifest>"));
    fs::remove(src / "manifest.toml");
    if (c.manifest) put(src / "manifest.toml", *c.manifest);
    EXPECT_EQ(outcome(install(src)), c.outcome);
    // Every one of these failures comes before anything is written, so root is never created.
    EXPECT_FALSE(fs::exists(root));
  }
}

TEST_F(Registry, AnUnusableNameIsAnInvalidInputError) {
  put(src / "manifest.toml", manifest_text("../escape"));
  const auto result = install(src);
  ASSERT_FALSE(result);
  // The name check's Io error carries the quoted name, and the temporary folder still holds only
  // src.
  EXPECT_EQ(result.error(), RegistryError::io(kiv::sys::IoError::custom(
                                kiv::sys::IoErrorKind::InvalidInput,
                                "adapter name \"../escape\" is not usable as a folder name")));
  EXPECT_EQ(entries(dir.path()), Names{"src"});
}

TEST_F(Registry, ALateFailureLeavesNoNewRecord) {
  put(src / "manifest.toml", manifest_text("mock"));
  put(src / "strings" / "a.txt", "1");
  // A FIFO among the strings makes the tree copy fail.
  ASSERT_EQ(::mkfifo((src / "strings" / "pipe").c_str(), 0600), 0);

  // The strings copy fails after the folder and the manifest copy were made.
  EXPECT_EQ(outcome(install(src)).substr(0, 2), "Io");
  // The manifest copy made before the failure remains, but without a record.toml the adapter reads
  // as not registered.
  EXPECT_TRUE(fs::exists(root / "mock" / "manifest.toml"));
  EXPECT_EQ(outcome(load("mock")), quoted("NotRegistered", "mock"));

  fs::remove(src / "strings" / "pipe");
  ASSERT_TRUE(install(src, 1000));
  ASSERT_EQ(::mkfifo((src / "strings" / "pipe").c_str(), 0600), 0);
  const std::string newer = manifest_text("mock", "", "2.0");
  put(src / "manifest.toml", newer);
  EXPECT_EQ(outcome(install(src, 2000)).substr(0, 2), "Io");
  // A failed re-registration keeps the old record time of 1000, while the manifest copy is already
  // the newer one.
  EXPECT_EQ(kiv::runtime::read_record(root, "mock")->registered_at_ms, 1000u);
  EXPECT_EQ(contents(root / "mock" / "manifest.toml"), newer);

  fs::remove(src / "strings" / "pipe");
  // A time one past the largest signed 64-bit value cannot be written to the record, so it gives
  // BadRecord and the previous record stays.
  EXPECT_EQ(outcome(install(src, 9223372036854775808ULL)),
            quoted("BadRecord", "mock: integer 9223372036854775808 is out of range for a TOML integer"));
  EXPECT_EQ(kiv::runtime::read_record(root, "mock")->registered_at_ms, 1000u);
}

// A FIFO that nobody writes, a link to an endless device, a socket or a link to an
// endless kernel file, in place of any file the registry reads (the source manifest,
// a string file copied in copy mode, record.toml, the copied or the pointed-to
// manifest, a user profile) or of a string file's copy it writes, is a file that
// cannot be read or written: the same Io error at once, never a deferred manifest,
// and a registration that meets one leaves no record.
TEST_F(Registry, WhatIsNoRegularFileIsAnIoErrorAtOnce) {
  // Each manifest points to g.txt, so the string files are read during registration.
  const std::string strings = "[strings]\ng = { file = 'g.txt' }\n";
  // The outcome with the Io error's own words.
  const auto told = [](const auto& result) {
    // Appends the Io error's own message, giving for example "Io InvalidInput: not a regular
    // file".
    const kiv::sys::IoError* io = result ? nullptr : result.error().io_error();
    return outcome(result) + (io ? ": " + io->to_string() : "");
  };
  // root and src are captured by copy, so the stored std::function does not refer back to the
  // fixture.
  const auto registering = [root = root, src = src, told] { return told(kiv::runtime::register_adapter(root, src, 1000)); };
  // Gives a fresh callable for each reference, and that callable loads the reference.
  const auto loading = [root = root, told](std::string reference) {
    return [root, reference, told] { return told(kiv::runtime::load_adapter(root, reference)); };
  };
  const struct {
    const char* what;
    std::string update;  // the manifest's [update] table, which chooses the mode
    bool registered;     // before the file is replaced
    fs::path file;
    std::function<std::string()> act;
  } cases[] = {
      {"the source manifest", "", false, src / "manifest.toml", registering},
      {"a string file", "", false, src / "strings" / "g.txt", registering},
      {"a nested string file", "", false, src / "strings" / "nested" / "deep.txt", registering},
      {"a string file's copy", "", true, root / "mock" / "strings" / "g.txt", registering},
      {"record.toml", "", true, root / "mock" / "record.toml", loading("mock")},
      {"the copied manifest", "", true, root / "mock" / "manifest.toml", loading("mock")},
      {"the pointed-to manifest", kDelegated, true, src / "manifest.toml", loading("mock")},
      {"a user profile", "", true, root / "mock" / "profiles" / "p.toml", loading("mock:p")},
  };
  for (const auto& c : cases) {
    // Each entry of kStandIns replaces the case's file in turn, and root and src are rebuilt first
    // so that runs share no state.
    for (const kiv::sys::StandIn stand_in : kiv::sys::kStandIns) {
      SCOPED_TRACE(std::string(c.what) + " is " + std::string(describe(stand_in)));
      fs::remove_all(root);
      fs::remove_all(src);
      put(src / "manifest.toml", manifest_text("mock", c.update + strings));
      put(src / "strings" / "g.txt", "hi");
      put(src / "strings" / "nested" / "deep.txt", "deep");
      // For files that exist only after registration, the adapter is registered first and user
      // profile p is shown to load, so any later failure comes from the replaced file.
      if (c.registered) {
        installed(src);
        put(root / "mock" / "profiles" / "p.toml", "[adapter]\nversion = \"2.0\"\n");
        ASSERT_EQ(outcome(load("mock:p")), "version 2.0");
      }
      ASSERT_TRUE(put_stand_in(c.file, stand_in));
      // The call runs under returns_within, and the assertion fails if it never returns.
      const auto acted = kiv::sys::returns_within(c.act);
      ASSERT_TRUE(acted) << "the call never returned";
      EXPECT_EQ(*acted, "Io InvalidInput: not a regular file");
      if (!c.registered) {
        // A registration that met the replaced file must leave no record behind.
        EXPECT_EQ(outcome(load("mock")), quoted("NotRegistered", "mock"));
      }
    }
  }
}

TEST_F(Registry, NamesAreKeptAsWritten) {
  // Names with spaces, a quote, a newline, non-ASCII bytes, "..." or a dot are all usable: each
  // becomes a folder name as written and loads back equal.
  for (const std::string name : {" spaced name ", "quo\"te", "new\nline", "caf\xC3\xA9", "...", "a.b"}) {
    SCOPED_TRACE(name);
    put(src / "manifest.toml", manifest_text(name));
    const InstalledAdapter adapter = installed(src);
    EXPECT_EQ(adapter.record.name, name);
    EXPECT_TRUE(fs::is_directory(root / name));
    const auto loaded = load(name);
    ASSERT_TRUE(loaded) << debug_text(loaded.error());
    EXPECT_EQ(*loaded, adapter);
  }
}

TEST_F(Registry, ARelativeSourceGivesARelativeSourceDir) {
  put(src / "manifest.toml", manifest_text("mock", "[strings]\ng = { file = 'greeting.txt' }\n"));
  put(src / "strings" / "greeting.txt", "hi");
  const fs::path before = fs::current_path();
  fs::current_path(src);
  const auto bare = install("manifest.toml");
  const auto dot = install(".");
  // The working directory is restored before any assertion, because a failing ASSERT returns and
  // would leave it changed.
  fs::current_path(before);
  ASSERT_TRUE(bare) << debug_text(bare.error());
  ASSERT_TRUE(dot) << debug_text(dot.error());
  // source_dir is the given path's folder as written: a bare file name has an empty parent, while
  // "." is kept as ".".
  EXPECT_EQ(bare->record.source_dir, "");
  EXPECT_EQ(dot->record.source_dir, ".");
  EXPECT_EQ(contents(root / "mock" / "strings" / "greeting.txt"), "hi");
}

TEST(AdapterSpec, SplitsAtTheFirstColon) {
  struct Case {
    std::string_view reference;
    AdapterSpec spec;
  };
  // Only the first colon splits the reference, and the profile keeps any later colons. "mock:"
  // gives an empty profile, which is not the same as none.
  const Case cases[] = {
      {"mock", {"mock", std::nullopt}},
      {"mock:", {"mock", ""}},
      {"mock:p", {"mock", "p"}},
      {"a:b:c", {"a", "b:c"}},
      {":p", {"", "p"}},
      {"", {"", std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kiv::runtime::split_adapter_spec(c.reference), c.spec) << c.reference;
  }
}

TEST_F(Registry, ProfilesComeFromTheManifestFirstThenFromFiles) {
  put(src / "manifest.toml", manifest_text("mock",
                                           "[profiles.p.adapter]\nversion = \"2.0\"\n"
                                           "[profiles.\"\".adapter]\nversion = \"0.5\"\n"
                                           "[profiles.broken.adapter]\nversion = \"\"\n"));
  // The shipped profiles p, the empty name and broken sit in the manifest itself.
  const InstalledAdapter adapter = installed(src);
  put(dir.path() / "plain-src" / "manifest.toml", manifest_text("plain"));
  installed(dir.path() / "plain-src");

  const fs::path profiles = root / "mock" / "profiles";
  // p's shipped profile is found before this file, so "mock:p" gives 2.0, not 9.0.
  put(profiles / "p.toml", "[adapter]\nversion = \"9.0\"\n");
  put(profiles / "q.toml", "[adapter]\nversion = \"3.0\"\n");
  put(profiles / "b:c.toml", "[adapter]\nversion = \"3.1\"\n");
  put(root / "mock" / "q.toml", "[adapter]\nversion = \"3.2\"\n");
  // x has no .toml suffix, so "mock:x\0" must not reach it by being cut at the NUL.
  put(profiles / "x", "[adapter]\nversion = \"3.3\"\n");
  put(profiles / "bad.toml", "not toml at all = = x");
  put(profiles / "latin1.toml", "[adapter]\nversion = \"caf\xE9\"\n");
  put(profiles / "invalid.toml", "[adapter]\nversion = \" \"\n");
  fs::create_directories(profiles / "folder.toml");

  struct Case {
    std::string reference;
    std::string outcome;
  };
  // A profile name with a colon, one leaving profiles/ like ../q, a differently cased Q and an
  // unknown name are all ProfileNotFound. A file that does not parse is BadRecord with its
  // profiles/ path. The shipped profile broken fails validation only when applied at load.
  const Case cases[] = {
      {"mock", "version 1.0"},
      {"mock:p", "version 2.0"},
      {"mock:", "version 0.5"},
      {"plain:", quoted("ProfileNotFound", "")},
      {"mock:q", "version 3.0"},
      {"mock:b:c", quoted("ProfileNotFound", "b:c")},
      {"mock:../q", quoted("ProfileNotFound", "../q")},
      {std::string("mock:x\0", 7), quoted("ProfileNotFound", std::string("x\0", 2))},
      {"mock:zz", quoted("ProfileNotFound", "zz")},
      {"mock:Q", quoted("ProfileNotFound", "Q")},
      {"mock:bad", quoted("BadRecord", "profiles/bad")},
      {"mock:latin1", "Io InvalidData"},
      {"mock:folder", "Io IsADirectory"},
      {"mock:invalid", "Manifest Validation: adapter 'mock': version must not be empty"},
      {"mock:broken", "Manifest Validation: adapter 'mock': version must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    const auto loaded = load(c.reference);
    EXPECT_EQ(outcome(loaded), c.outcome);
    if (loaded) {
      EXPECT_EQ(loaded->record, adapter.record);
      // Any applied profile, from the manifest or a file, leaves the result with no shipped
      // profiles; a plain load keeps them.
      if (c.reference != "mock") {
        EXPECT_TRUE(loaded->manifest.profiles.empty());
      }
    }
  }
  // After all these loads, a plain load still equals the registered adapter.
  EXPECT_EQ(*load("mock"), adapter);
}

TEST_F(Registry, UserProfilesAreHeldToTheConsentFloors) {
  put(src / "manifest.toml",
      manifest_text("sh", "[shell]\nspawn = \"sh\"\nrequire_approval = \"always\"\n[profiles.lax.shell]\nover_cap = \"approve\"\n")
          .replace(std::string("[adapter]\n").size(), 0, "kind = \"shell\"\n"));
  installed(src);
  put(root / "sh" / "profiles" / "loose.toml", "[shell]\nrequire_approval = \"none\"\n");
  put(root / "sh" / "profiles" / "strict.toml", "[shell]\nover_cap = \"reject\"\n");
  // User profile files are held to the consent floors just as shipped ones are. lax loosens
  // over_cap from its default Reject, while strict's reject passes.
  EXPECT_EQ(outcome(load("sh:loose")),
            "Manifest Validation: profile loosens a consent floor: require_approval None is laxer than parent Always "
            "(tighten-only)");
  EXPECT_EQ(outcome(load("sh:lax")),
            "Manifest Validation: profile loosens a consent floor: over_cap Approve is laxer than parent Reject "
            "(tighten-only)");
  EXPECT_EQ(outcome(load("sh:strict")), "version 1.0");
}

TEST_F(Registry, ReferencesWhoseNameIsUnusableAreNotRegistered) {
  // An adapter beside the root and one named "a": a name that were joined as it
  // is would reach them.
  put(src / "manifest.toml", manifest_text("x"));
  // With dir itself as root, adapter x sits beside the real root, and a is then registered inside
  // the real root.
  ASSERT_TRUE(kiv::runtime::register_adapter(dir.path(), src, 1));
  put(src / "manifest.toml", manifest_text("a"));
  installed(src);
  // Each reference could reach x or a only if it were joined as written. Every one is
  // NotRegistered under the name split_adapter_spec gives.
  for (const std::string& reference :
       {std::string("../x"), std::string("a\\b"), std::string(""), std::string("."), std::string(".."),
        std::string("a/b:p"), std::string(":p"), std::string("a\0b", 3), (dir.path() / "x").string()}) {
    SCOPED_TRACE(reference);
    const std::string name = kiv::runtime::split_adapter_spec(reference).name;
    EXPECT_EQ(outcome(load(reference)), quoted("NotRegistered", name));
  }
  EXPECT_EQ(outcome(load("absent")), quoted("NotRegistered", "absent"));
}

// The system would end a path at its NUL and reach another file or folder: every
// path holding one is refused or names nothing, never cut.
TEST_F(Registry, PathsAndNamesHoldingANulReachNoOtherFile) {
  const std::string nul("\0x", 2);
  put(src / "manifest.toml", manifest_text("mock"));
  put(src / "strings" / "greeting.txt", "hi");
  installed(src);
  put(root / "mock" / "profiles" / "p", "[adapter]\nversion = \"9.0\"\n");  // what "p\0x.toml" is cut to
  const fs::path copy = dir.path() / "copy";
  const fs::path elsewhere = dir.path() / "elsewhere";
  // The pointer's file name holds an escaped NUL. It is reported whole as missing and is not cut
  // to greeting.txt.
  put(elsewhere / "manifest.toml", manifest_text("mock", "[strings]\ng = { file = \"greeting.txt\\u0000x\" }\n"));
  put(elsewhere / "strings" / "greeting.txt", "hi");
  // Reduces copy_dir_recursive's result to "ok" or to its Io kind.
  const auto io_outcome = [](const kiv::sys::IoResult<void>& result) {
    return result ? std::string("ok") : "Io " + std::string(kiv::sys::kind_name(result.error().kind));
  };
  // A pointer record whose source_dir ends in a NUL and x.
  const AdapterRecord pointer{"mock", AdapterKind::Harness, RecordMode::Pointer, src.string() + nul, 1, true};

  struct Case {
    std::string what;
    std::function<std::string()> outcome;
    std::string expected;
  };
  const Case cases[] = {
      {"register from a folder", [&] { return outcome(install(src.string() + nul)); }, "Io InvalidInput"},
      {"register a manifest file", [&] { return outcome(install((src / "manifest.toml").string() + nul)); },
       "Io InvalidInput"},
      {"register a string pointer",
       [&] { return outcome(install(elsewhere)); },
       quoted("BadStringPointer", "pointer 'greeting.txt\\0x' names a file that does not exist at " +
                                      (elsewhere / "strings" / "greeting.txt").string() + "\\0x")},
      {"read a record", [&] { return outcome(kiv::runtime::read_record(root, "mock" + nul)); },
       quoted("NotRegistered", "mock" + nul)},
      {"load a reference", [&] { return outcome(load("mock" + nul)); }, quoted("NotRegistered", "mock" + nul)},
      {"load a profile", [&] { return outcome(load("mock:p" + nul)); }, quoted("ProfileNotFound", "p" + nul)},
      {"read a user profile", [&] { return outcome(kiv::runtime::read_user_profile(root, "mock", "p" + nul)); },
       quoted("ProfileNotFound", "p" + nul)},
      {"load from a source folder", [&] { return outcome(kiv::runtime::load_manifest(root, pointer)); },
       "Io InvalidInput"},
      {"copy a folder", [&] { return io_outcome(kiv::runtime::copy_dir_recursive(src.string() + "/strings" + nul, copy)); },
       "Io InvalidInput"},
      {"copy into a folder",
       [&] { return io_outcome(kiv::runtime::copy_dir_recursive(src / "strings", copy.string() + nul)); },
       "Io InvalidInput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.outcome(), c.expected);
    // After each case no copy folder exists and root still holds only mock, so no path was cut
    // short to reach another.
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(entries(root), Names{"mock"});
  }
}

TEST_F(Registry, LoadingRefusesInactiveBrokenAndIncompleteEntries) {
  put(src / "manifest.toml", manifest_text("mock"));
  AdapterRecord record = installed(src).record;

  fs::remove(root / "mock" / "manifest.toml");
  // In copy mode a missing manifest gives Io NotFound, not a deferred manifest.
  EXPECT_EQ(outcome(load("mock")), "Io NotFound");

  // An inactive record is refused before its manifest is looked for.
  record.active = false;
  ASSERT_TRUE(kiv::runtime::write_record(root, record));
  // The manifest is still gone, yet the load is NotRegistered, so the inactive record is refused
  // first.
  EXPECT_EQ(outcome(load("mock")), quoted("NotRegistered", "mock"));

  put(root / "mock" / "manifest.toml", manifest_text("mock"));
  put(root / "mock" / "record.toml", "name = \"mock\"\n");
  // A record.toml holding only a name gives BadRecord, even with a manifest present.
  EXPECT_EQ(outcome(load("mock")), quoted("BadRecord", "mock"));

  record.active = true;
  ASSERT_TRUE(kiv::runtime::write_record(root, record));
  put(root / "mock" / "manifest.toml", "[adapter]\nname = \"mock\"\n");
  // A manifest that gives only the adapter's name is a parse error.
  EXPECT_EQ(outcome(load("mock")), "Manifest Parse");
}

TEST_F(Registry, CopyModeLoadingReadsTheManifestOfTheRecordsOwnName) {
  fs::create_directories(root / "y");
  ASSERT_TRUE(kiv::runtime::write_record(root, AdapterRecord{"y", AdapterKind::Harness, RecordMode::Copy, "/s", 1, true}));
  // The record for y is moved into folder x, and a fresh manifest for y is put under y. Loading x
  // follows the record's name to root/y/manifest.toml and gets 4.0.
  fs::rename(root / "y", root / "x");
  put(root / "y" / "manifest.toml", manifest_text("y", "", "4.0"));
  const auto loaded = load("x");
  ASSERT_TRUE(loaded) << debug_text(loaded.error());
  EXPECT_EQ(loaded->record.name, "y");
  EXPECT_EQ(loaded->manifest.adapter.version, "4.0");
}

TEST(RegistryErrorText, NamesTheVariantAndItsPayload) {
  using kiv::runtime::ManifestError;
  // DeferredManifest prints named fields, and each variant holding one string prints it quoted.
  // Manifest and Io nest their own debug texts.
  const std::pair<RegistryError, std::string> cases[] = {
      {RegistryError::not_registered("x"), "NotRegistered(\"x\")"},
      {RegistryError::bad_record("profiles/p"), "BadRecord(\"profiles/p\")"},
      {RegistryError::profile_not_found(""), "ProfileNotFound(\"\")"},
      {RegistryError::bad_string_pointer("m"), "BadStringPointer(\"m\")"},
      {RegistryError::deferred_manifest("x", "/src"), "DeferredManifest { adapter: \"x\", dir: \"/src\" }"},
      {RegistryError::manifest(ManifestError::validation("adapter.name must not be empty")),
       "Manifest(Validation(\"adapter.name must not be empty\"))"},
      {RegistryError::io(kiv::sys::IoError::custom(kiv::sys::IoErrorKind::InvalidInput, "no")),
       "Io(Custom { kind: InvalidInput, error: \"no\" })"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(debug_text(error), text);
}

}  // namespace
