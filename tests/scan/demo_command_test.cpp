// grainmere demo, run as a program: it finishes, prints the table with the
// four ways and the filter's gain, and leaves nothing behind.
#include <filesystem>

#include <gtest/gtest.h>

#include "scan/external_tool.h"
#include "tests/scan/scan_test_tools.h"

namespace grainmere {
namespace scan {
namespace {

using testing::ScratchDir;

TEST(DemoCommand, RunsEveryWayAndCleansUp) {
  ScratchDir scratch;
  std::string output;
  ASSERT_EQ(RunTool({GM_CLI, "demo", "--scratch", scratch.Path(), "--seed", "3"}, &output), 0)
      << output;
  for (const char* expected :
       {"fixed, no filter", "fixed, with filter", "cdc, no filter", "cdc, with filter",
        "restored both byte for byte", "filter's gain"}) {
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.Path())) << output;

  // A scratch parent that cannot hold a folder: one line, non-zero exit.
  EXPECT_EQ(RunTool({GM_CLI, "demo", "--scratch", scratch / "missing/deeper"}, &output), 1);
  EXPECT_EQ(output.find("grainmere: demo: cannot create"), 0u) << output;
  EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
}

}  // namespace
}  // namespace scan
}  // namespace grainmere
