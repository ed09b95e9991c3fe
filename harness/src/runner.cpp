#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/harness/digest.hpp"
#include "kiv/sys/env.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"

namespace kiv::harness {
namespace {

constexpr int kFailed = 101;

// The scenario runs on a thread of its own; a fatal stop there is its failure.
class Scenario : public testing::Test {
 public:
  void TestBody() override {
    std::string failure;
    std::thread runner([&failure] {
      try {
        harness_hosted_digest_projects_and_pushes_deltas();
      } catch (const sys::FatalStop& stop) {
        failure = stop.message();
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "the scenario stopped with an unknown exception";
      }
    });
    runner.join();
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
};

bool asks_for_help(std::string_view arg) {
  return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?" || arg == "--gtest_help";
}

// The runner only warns about an output format it does not know; we refuse it.
bool output_format_is_known(std::string_view arg) {
  constexpr std::string_view kOutput = "--gtest_output=";
  if (!arg.starts_with(kOutput)) return true;
  const std::string_view value = arg.substr(kOutput.size());
  return value == "json" || value == "xml" || value.starts_with("json:") || value.starts_with("xml:");
}

// The runner aborts when it cannot open its report file.
extern "C" void on_abort(int) { ::_exit(kFailed); }

// The runner ignores a report that fails to be written, so it writes into a file of
// ours, and we copy that file where the report was asked for, checking every step.
struct ReportCopy {
  std::filesystem::path requested;  // named as the runner would name it
  std::filesystem::path written;
};

// Where the runner would put the report of "--gtest_output=<format>[:<path>]": a file
// as given, a folder (a path ending in a separator) holding <program>.<format> or the
// first free <program>_<n>.<format>, and test_detail.<format> when no path is given.
std::filesystem::path requested_report_path(std::string_view format, bool has_path, std::string_view path,
                                            std::string_view program) {
  const std::filesystem::path here = std::filesystem::current_path();
  if (!has_path) return here / ("test_detail." + std::string(format));
  std::filesystem::path target = std::filesystem::path(std::string(path));
  if (target.is_relative()) target = here / target;
  if (!path.ends_with('/')) return target;
  const std::string base = std::filesystem::path(std::string(program)).stem().string();
  for (int n = 0;; ++n) {
    const std::string name = n == 0 ? base : base + "_" + std::to_string(n);
    std::filesystem::path candidate = target / (name + "." + std::string(format));
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) return candidate;
  }
}

// Points every report option at a file in `folder`; the last one decides, as it
// does for the runner.
std::optional<ReportCopy> redirect_report(int argc, char** argv, std::vector<std::string>& storage,
                                          const std::filesystem::path& folder) {
  constexpr std::string_view kOutput = "--gtest_output=";
  std::optional<ReportCopy> copy;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kOutput)) continue;
    const std::string_view value = arg.substr(kOutput.size());
    const std::size_t colon = value.find(':');
    const std::string_view format = value.substr(0, colon);
    const bool has_path = colon != std::string_view::npos;
    const std::string_view path = has_path ? value.substr(colon + 1) : std::string_view{};
    ReportCopy next{requested_report_path(format, has_path, path, argv[0]), folder / ("report." + std::string(format))};
    storage.push_back(std::string(kOutput) + std::string(format) + ":" + next.written.string());
    argv[i] = storage.back().data();
    copy = std::move(next);
  }
  return copy;
}

bool deliver_report(const ReportCopy& copy) {
  std::error_code ec;
  if (!std::filesystem::exists(copy.written, ec)) return true;  // the runner wrote none
  auto bytes = sys::read_file(copy.written);
  if (bytes) {
    if (auto made = sys::create_dir_all(copy.requested.parent_path()); !made) bytes = std::unexpected(made.error());
  }
  if (bytes) {
    if (auto written = sys::write_file(copy.requested, *bytes); !written) bytes = std::unexpected(written.error());
  }
  if (bytes) return true;
  std::fprintf(stderr, "error: cannot write the report to %s: %s\n", copy.requested.c_str(),
               bytes.error().to_string().c_str());
  return false;
}

}  // namespace

int harness_main(int argc, char** argv) {
  sys::ignore_sigpipe();
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    help = help || asks_for_help(argv[i]);
    if (!output_format_is_known(argv[i])) {
      std::fprintf(stderr, "error: unknown output format in '%s'\n", argv[i]);
      return kFailed;
    }
  }
  auto report_folder = sys::TempDir::create("kiv-report-");
  if (!report_folder) {
    std::fprintf(stderr, "error: no folder for the report: %s\n", report_folder.error().to_string().c_str());
    return kFailed;
  }
  std::vector<std::string> storage;
  storage.reserve(static_cast<std::size_t>(argc));  // argv points into it
  const std::optional<ReportCopy> report = redirect_report(argc, argv, storage, report_folder->path());
  testing::InitGoogleTest(&argc, argv);  // takes out the options it accepted
  if (help) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kFailed;
  if (argc > 1) {
    std::fprintf(stderr, "error: unrecognised option or argument '%s'\n", argv[1]);
    return kFailed;
  }
  testing::RegisterTest(std::string(kScenarioSuite).c_str(), std::string(kScenarioName).c_str(), nullptr, nullptr,
                        __FILE__, __LINE__, []() -> testing::Test* { return new Scenario; });
  std::signal(SIGABRT, on_abort);
  const int status = RUN_ALL_TESTS();
  // A report or listing that could not be written is a failure too.
  if (report && !deliver_report(*report)) return kFailed;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return kFailed;
  return status == 0 ? 0 : kFailed;
}

}  // namespace kiv::harness
