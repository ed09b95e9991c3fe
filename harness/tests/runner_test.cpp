/*
 * Runs the built scenario program as a child process and checks its exit code and output for each
 * way of calling it. The cases are a plain run, a filter, a listing, help, bad options, JSON and
 * XML reports in a file or a folder, reports and listings that cannot be written, and a run whose
 * extractor cannot be found. Code 0 stands for success and 101 for every failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kiv/runtime/runtime.hpp"
#include "kiv/sys/env.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/temp_dir.hpp"

namespace {

using namespace kiv;

struct ProgramRun {
  // Left empty when the command could not be run at all, so a comparison with any exit code fails.
  std::optional<int> code;
  std::string out;
  std::string err;
};

ProgramRun run(const std::string& command) {
  // Each child gets up to 120 seconds.
  auto output = runtime::run_command(command, {}, runtime::Duration::from_secs(120), std::nullopt, std::nullopt);
  if (!output) {
    ADD_FAILURE() << command << ": " << records::debug_text(output.error());
    return {};
  }
  return ProgramRun{output->code, output->stdout, output->stderr};
}

// Runs the scenario program as a child with the given words after its path.
ProgramRun run_program(const std::string& arguments) { return run("\"" KIV_HARNESS_PROGRAM "\" " + arguments); }

TEST(ScenarioProgram, ExitStatusForEachWayOfCallingIt) {
  auto temp = sys::TempDir::create();
  ASSERT_TRUE(temp);
  // The "report" folder does not exist yet, so the program must create it before it copies the
  // report there.
  const std::string report = (temp->path() / "report" / "r.json").string();
  const std::string xml_report = (temp->path() / "r.xml").string();
  struct Case {
    std::string arguments;
    int code;
    const char* on_stdout;  // a text the report must hold, or nullptr
  };
  for (const Case& c : {
           Case{"", 0, "[  PASSED  ] 1 test."},
           Case{"--gtest_filter=nothing*", 0, "Running 0 tests"},
           Case{"--gtest_list_tests", 0, "harness.\n  harness_hosted_digest_projects_and_pushes_deltas"},
           Case{"--gtest_output=json:" + report, 0, nullptr},
           Case{"--help", 0, "--gtest_filter"},
           Case{"--bogus", 101, nullptr},
           Case{"--gtest_repeat=abc", 101, nullptr},
           Case{"stray", 101, nullptr},
           Case{"--gtest_output=yaml:x", 101, nullptr},
           Case{"--gtest_output=xml:" + xml_report, 0, nullptr},
           Case{"--gtest_output=json:/proc/kiv-nowhere/r.json", 101, nullptr},
           Case{"--gtest_output=json:/dev/full", 101, nullptr},
           Case{"--gtest_output=xml:/dev/full", 101, nullptr},
       }) {
    const ProgramRun result = run_program(c.arguments);
    EXPECT_EQ(result.code, std::optional<int>(c.code)) << c.arguments << "\n" << result.out << result.err;
    if (c.on_stdout != nullptr) {
      EXPECT_NE(result.out.find(c.on_stdout), std::string::npos) << c.arguments << "\n" << result.out;
    }
  }
  // The report files are read only after every case has run, since the cases above wrote them.
  const auto written = sys::read_file(report);
  ASSERT_TRUE(written) << report;
  EXPECT_NE(written->find("harness_hosted_digest_projects_and_pushes_deltas"), std::string::npos);
  const auto xml = sys::read_file(xml_report);
  ASSERT_TRUE(xml) << xml_report;
  EXPECT_NE(xml->find("<testcase name=\"harness_hosted_digest_projects_and_pushes_deltas\""), std::string::npos) << *xml;
}

TEST(ScenarioProgram, AReportInAFolderIsNamedAfterTheProgram) {
  auto temp = sys::TempDir::create();
  ASSERT_TRUE(temp);
  const std::string folder = (temp->path() / "reports").string() + "/";
  // Both runs write into the same folder: the first takes kiv-harness.json, and the second finds
  // that name taken and moves on to kiv-harness_1.json.
  for (int i = 0; i < 2; ++i) {
    const ProgramRun result = run_program("--gtest_filter=nothing* --gtest_output=json:" + folder);
    EXPECT_EQ(result.code, std::optional<int>(0)) << result.out << result.err;
  }
  EXPECT_TRUE(std::filesystem::exists(folder + "kiv-harness.json"));
  EXPECT_TRUE(std::filesystem::exists(folder + "kiv-harness_1.json"));
}

TEST(ScenarioProgram, AListingThatCannotBeWrittenFails) {
  // The shell passes the program path as $0 and sends its standard output to /dev/full, so the
  // listing's final flush fails.
  const ProgramRun listed = run("sh -c \"exec $0 --gtest_list_tests >/dev/full\" \"" KIV_HARNESS_PROGRAM "\"");
  EXPECT_EQ(listed.code, std::optional<int>(101)) << listed.out << listed.err;
}

TEST(ScenarioProgram, FailsWithItsCheckWhenTheExtractorCannotBeFound) {
  const std::string path = sys::env_var("PATH").value_or("");
  // With an empty PATH the extractor command cannot be found, so the scenario fails inside its own
  // check.
  sys::set_env_var("PATH", "");
  const ProgramRun result = run_program("");
  // Restored before the checks, so a failed expectation cannot leave later tests without a PATH.
  sys::set_env_var("PATH", path);
  EXPECT_EQ(result.code, std::optional<int>(101)) << result.out << result.err;
  EXPECT_NE(result.out.find("a digest projects for the harness-hosted endpoint"), std::string::npos) << result.out;
}

}  // namespace
