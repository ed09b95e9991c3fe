#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "kiv/harness/digest.hpp"
#include "kiv/sys/env.hpp"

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
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return kFailed;
  return status == 0 ? 0 : kFailed;
}

}  // namespace kiv::harness
