// A home folder for the session digest tests: KIV_HOME pointed at a fresh folder,
// session folders with their files, registered mock adapters whose extractor is a
// small shell script that records its runs, and standard error caught in a file.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/records/debug.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/sys/env.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"
#include "kiv/sys/text.hpp"
#include "kiv/term/projection.hpp"

namespace session_test {

namespace fs = std::filesystem;

inline void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  auto written = kiv::sys::write_file(path, bytes);
  ASSERT_TRUE(written) << path << ": " << written.error().to_string();
}

// Restores an environment variable as it was when the guard was made.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name), previous_(kiv::sys::env_var(name)) {}
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    if (previous_) {
      kiv::sys::set_env_var(name_, *previous_);
    } else {
      kiv::sys::remove_env_var(name_);
    }
  }

 private:
  const char* name_;
  std::expected<std::string, kiv::sys::EnvError> previous_;
};

// KIV_HOME points at a fresh folder while the home lives. Made on the test's own
// thread before the test starts any other, so no thread reads the environment
// while it changes.
class Home {
 public:
  Home() { kiv::sys::set_env_var("KIV_HOME", dir_.path().string()); }

  const fs::path& path() const { return dir_.path(); }

  // The session's folder, created.
  fs::path session(const std::string& id) const {
    auto folder = kiv::store::session_dir(id);
    EXPECT_TRUE(folder) << folder.error().to_string();
    fs::create_directories(*folder);
    return *folder;
  }

  // A session folder with an info.json naming the agent session and the adapter.
  fs::path session_with_info(const std::string& id, const std::string& session_id,
                             std::optional<std::string> adapter) const {
    const fs::path folder = session(id);
    auto info = kiv::store::InfoJson::make_new(id, "0", 1, session_id, "live_agent");
    info.adapter = std::move(adapter);
    EXPECT_TRUE(kiv::store::write_info(folder, info));
    return folder;
  }

  // Registers an adapter whose manifest has `sections` after its [adapter] table.
  void register_adapter(const std::string& name, const std::string& sections) const {
    const fs::path source = path() / "srcs" / name;
    put(source / "manifest.toml", "[adapter]\nname = \"" + name +
                                      "\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n\n" +
                                      sections);
    auto root = kiv::store::adapters_dir();
    ASSERT_TRUE(root);
    auto registered = kiv::runtime::register_adapter(*root, source, 1000);
    ASSERT_TRUE(registered) << kiv::records::debug_text(registered.error());
  }

  // The transcript the script extractor reads for an agent session.
  fs::path transcript(const std::string& session_id) const { return path() / "transcripts" / (session_id + ".jsonl"); }

  // A [digest] section whose extractor is a shell script: it notes "id session_id"
  // of every run, fails for agent sessions whose id starts with "fail", and prints
  // the transcript of the agent session.
  std::string script_digest_section(const std::string& extra = "") const {
    const fs::path script = path() / "extract.sh";
    put(script, "printf '%s %s\\n' \"$1\" \"$2\" >> '" + runs_file().string() +
                    "'\ncase \"$2\" in fail*) exit 3;; esac\ncat \"$3\"\n");
    return "[digest]\nextractor = 'sh " + script.string() + " {id} {session_id} {source}'\nsource = '" +
           (path() / "transcripts" / "{session_id}.jsonl").string() + "'\n" + extra;
  }

  // The [digest] section of script_digest_section as a manifest reads it.
  kiv::runtime::manifest::Digest script_digest() const {
    auto manifest = kiv::runtime::parse_manifest(
        "[adapter]\nname = \"x\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n" + script_digest_section());
    EXPECT_TRUE(manifest && manifest->digest);
    return manifest && manifest->digest ? *manifest->digest : kiv::runtime::manifest::Digest{};
  }

  // "id session_id" of each run of the script extractor, in order.
  std::vector<std::string> runs() const {
    auto text = kiv::sys::read_file(runs_file());
    std::vector<std::string> lines;
    if (!text) return lines;
    for (std::string_view line : kiv::sys::split_lines(*text)) lines.emplace_back(line);
    return lines;
  }

 private:
  fs::path runs_file() const { return path() / "runs.txt"; }

  EnvGuard restore_{"KIV_HOME"};
  kiv::sys::TempDir dir_ = std::move(kiv::sys::TempDir::create("kiv-session-").value());
};

// Standard error goes to a file while the capture lives.
class StderrCapture {
 public:
  StderrCapture() {
    file_ = dir_.path() / "stderr";
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { restore(); }

  // What was written so far; the capture ends.
  std::string text() {
    restore();
    auto bytes = kiv::sys::read_file(file_);
    return bytes ? *bytes : "<unreadable>";
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  kiv::sys::TempDir dir_ = std::move(kiv::sys::TempDir::create("kiv-stderr-").value());
  fs::path file_;
  int saved_ = -1;
};

// Transcript lines.
inline std::string input_line(const std::string& text) { return R"({"role":"input","text":")" + text + R"("})"; }
inline std::string input_line(const std::string& text, const std::string& ts) {
  return R"({"role":"input","text":")" + text + R"(","ts":")" + ts + R"("})";
}
inline std::string context_line(const std::string& kind, const std::string& body) {
  return R"({"context_kind":")" + kind + R"(","body":")" + body + R"("})";
}
inline std::string session_line(const std::string& ts, const std::string& session_id, const std::string& trigger) {
  return R"({"ts":")" + ts + R"(","session_id":")" + session_id + R"(","trigger":")" + trigger + R"("})";
}

// Short labels of transcript items: r:text@ts, c:kind=body@ts, b:kind@ts.
inline std::string label(const kiv::term::TranscriptItem& item) {
  using kiv::term::TranscriptItem;
  std::string out;
  if (const auto* r = std::get_if<TranscriptItem::Record>(&item.value)) {
    out = "r:" + r->record.text;
  } else if (const auto* c = std::get_if<TranscriptItem::ContextLine>(&item.value)) {
    out = "c:" + c->context.context_kind + "=" + c->context.body;
  } else {
    out = "b:" + std::get<TranscriptItem::SessionBoundary>(item.value).kind;
  }
  if (item.ts()) out += "@" + *item.ts();
  return out;
}

inline std::vector<std::string> labels(const std::vector<kiv::term::TranscriptItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(label(item));
  return out;
}

}  // namespace session_test
