// The README's quick start, exactly as it is printed there, run by the
// command that scripts/install puts under a fresh prefix, from a folder
// that is neither the source nor the build tree: the install is whole and
// the command finds its module without a build tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/host/child_process.h"
#include "tests/host/command_fixture.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;

// The shell lines of the README between its quick-start markers, without
// the code fence; empty when the markers or the fence are missing.
std::string QuickStartFromReadme() {
  std::ifstream readme(std::string(GRAINMERE_TEST_SOURCE_DIR) + "/README.md");
  std::string line;
  std::string block;
  bool inside = false;
  bool fenced = false;
  while (std::getline(readme, line)) {
    if (line == "<!-- quick-start -->") {
      inside = true;
    } else if (line == "<!-- /quick-start -->") {
      return fenced ? block : std::string();
    } else if (inside && line.rfind("```", 0) == 0) {
      fenced = true;
    } else if (inside) {
      block += line + "\n";
    }
  }
  return std::string();
}

// Runs argv with `environment` over this process's; its status, and its
// output (stdout, then stderr) in *output.
int RunWith(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        std::string* output) {
  ProgramOptions options;
  options.environment = environment;
  options.environment.push_back(test_support::QuietLeakOptions());
  RunningProgram program;
  if (!program.Start(argv, options)) return -1;
  int status = program.Wait();
  *output = program.out() + program.err();
  return status;
}

TEST(QuickStartTest, TheReadmeQuickStartRunsAsPrintedWithTheInstalledCommand) {
  const std::string quickStart = QuickStartFromReadme();
  ASSERT_NE(quickStart.find("grainmere init"), std::string::npos)
      << "README.md has no quick start between its markers";

  test_support::ScratchDir prefix;
  test_support::ScratchDir work;
  std::string output;
  ASSERT_EQ(RunWith({std::string(GRAINMERE_TEST_SOURCE_DIR) + "/scripts/install", prefix.path()},
                {std::string("GRAINMERE_INSTALL_TREE=") + GRAINMERE_TEST_BUILD_DIR}, &output),
            0)
      << output;
  const std::string installed = prefix / "bin/grainmere";
  const std::string module = prefix / "lib/grainmere/libgrainmere.so";
  ASSERT_TRUE(fs::is_regular_file(installed)) << output;
  ASSERT_TRUE(fs::is_regular_file(module)) << output;

  // The installed command takes the installed module, not the build's.
  ASSERT_EQ(RunWith({installed, "version"}, {}, &output), 0) << output;
  EXPECT_NE(output.find("module: " + module + ", build "), std::string::npos) << output;

  // The quick start in a folder of its own, with the installed command
  // first on PATH and no store from this process.
  const std::string script = work / "quick-start.sh";
  std::ofstream(script) << "cd '" << work.path() << "'\n" << quickStart;
  const std::vector<std::string> environment = {
      "PATH=" + prefix / "bin" + ":/usr/sbin:/usr/bin:/sbin:/bin", "GRAINMERE_STORE="};
  int status = RunWith({"/bin/sh", "-e", "-x", script}, environment, &output);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("restored byte for byte"), std::string::npos) << output;
  EXPECT_NE(output.find("chunks          0 new"), std::string::npos)
      << "the second backup stores nothing new: " << output;
  EXPECT_NE(output.find("is sound: 1 snapshot, "), std::string::npos) << output;
  EXPECT_TRUE(fs::is_regular_file(work / "store/index.sqlite"))
      << "the store is where GRAINMERE_STORE named it";
}

}  // namespace
}  // namespace grainmere_host
