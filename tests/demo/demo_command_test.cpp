// grainmere demo, run as a program: it finishes, prints the table with the
// four ways and the filter's gain, and leaves nothing behind; and the
// figures of the Windows and LVM2 guests, run in this process: what the
// second generation adds to the store with the filter against without it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "demo/demo_run.h"
#include "platform/host/external_tool.h"
#include "tests/scan/guest_disk_tools.h"
#include "tests/scan/scan_test_tools.h"

namespace grainmere {
namespace scan {
using grainmere_host::RunTool;
namespace {

using test_support::ScratchDir;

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

  // An unknown guest is refused as an unusable argument.
  EXPECT_EQ(RunTool({GM_CLI, "demo", "--guest", "fat32", "--scratch", scratch.Path()}, &output),
            2)
      << output;
}

// Sets GRAINMERE_SETTINGS to a file with the minimum segment size for as
// long as it lives, then restores the variable.
class MinSegmentSetting final {
 public:
  MinSegmentSetting(const std::string& folder, const char* value) {
    const char* was = std::getenv("GRAINMERE_SETTINGS");
    had_ = was != nullptr;
    if (had_) previous_ = was;
    if (value == nullptr) return;
    const std::string path = folder + "/settings.conf";
    test_support::WriteFileBytes(path, std::string("FilterMinSegmentSize = ") + value + "\n");
    ::setenv("GRAINMERE_SETTINGS", path.c_str(), 1);
  }
  ~MinSegmentSetting() {
    if (had_) {
      ::setenv("GRAINMERE_SETTINGS", previous_.c_str(), 1);
    } else {
      ::unsetenv("GRAINMERE_SETTINGS");
    }
  }
  MinSegmentSetting(const MinSegmentSetting&) = delete;
  MinSegmentSetting& operator=(const MinSegmentSetting&) = delete;

 private:
  bool had_ = false;
  std::string previous_;
};

// Runs the demonstration with its table going nowhere; a failed run fails
// the test with the run's error line.
void RunQuietly(const demo::DemoOptions& options, demo::DemoResult* result) {
  std::string error;
  std::FILE* out = std::fopen("/dev/null", "w");
  ASSERT_NE(out, nullptr);
  const bool ran = demo::RunDemo(options, out, result, &error);
  std::fclose(out);
  ASSERT_TRUE(ran) << error;
}

// With fixed chunks, the second generation of a guest whose files moved
// adds far less to the store with the filter and the map than without;
// every backup restores byte for byte (RunDemo fails otherwise).
TEST(DemoFigures, GuestsWhoseFilesMoveDeduplicateWithTheFilter) {
  struct Case {
    demo::GuestKind guest;
    const char* minSegment;  // FilterMinSegmentSize, or null for the default
    double leastGain;        // generation 2's bytes, without over with
  } cases[] = {
      {demo::GuestKind::kExt4OnLvm, nullptr, 3.0},
      // NTFS places many one- to four-cluster files side by side; the
      // default minimum segment size keeps some large files that follow
      // them from starting a segment of their own.
      {demo::GuestKind::kNtfs, nullptr, 2.0},
      {demo::GuestKind::kNtfs, "0", 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(demo::GuestKindName(c.guest)) + " minimum segment " +
                 (c.minSegment != nullptr ? c.minSegment : "default"));
    std::string why = test_support::WhyNoLoopDevices({"losetup", "mkntfs", "lvcreate", "qemu-img"});
    if (why.empty() && c.guest == demo::GuestKind::kNtfs) why = test_support::WhyNoFuse();
    if (!why.empty()) GTEST_SKIP() << why;

    ScratchDir scratch;
    MinSegmentSetting setting(scratch.Path(), c.minSegment);
    demo::DemoOptions options;
    options.scratchParent = scratch.Path();
    options.guest = c.guest;
    options.modulePath = GM_MODULE;
    demo::DemoResult result;
    ASSERT_NO_FATAL_FAILURE(RunQuietly(options, &result));
    ASSERT_EQ(result.ways.size(), 4u);
    const demo::DemoWay& plain = result.ways[0];
    const demo::DemoWay& filtered = result.ways[1];
    ASSERT_TRUE(plain.fixedChunker && !plain.filter && filtered.fixedChunker && filtered.filter);
    EXPECT_GT(result.movedFiles * 2, result.unchangedFiles) << "most unchanged files moved";
    ASSERT_GT(filtered.secondAdded, 0u);
    const double gain =
        static_cast<double>(plain.secondAdded) / static_cast<double>(filtered.secondAdded);
    std::printf("%s, minimum segment %s: generation 2 added %llu bytes without the filter, "
                "%llu with it (%.2fx)\n",
                demo::GuestKindName(c.guest), c.minSegment != nullptr ? c.minSegment : "default",
                static_cast<unsigned long long>(plain.secondAdded),
                static_cast<unsigned long long>(filtered.secondAdded), gain);
    EXPECT_GE(gain, c.leastGain);
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path())) {
      EXPECT_NE(entry.path().filename().string().rfind("grainmere-demo-", 0), 0u)
          << "left behind: " << entry.path();
    }
  }
}

// Where the VMDK skips grains (NTFS leaves free clusters between files, and
// qemu-img stores no grain of zeros), segments still end where the guest's
// extents change, however the backup cuts its writes: 1 MiB writes, whose
// staged stretches cross many skipped grains, store generation 2 in no
// more than 64 KiB writes do, give or take a tenth.
TEST(DemoFigures, SegmentEndsDoNotDependOnTheWriteSizeWhereGrainsAreSkipped) {
  std::string why = test_support::WhyNoLoopDevices({"losetup", "mkntfs", "qemu-img"});
  if (why.empty()) why = test_support::WhyNoFuse();
  if (!why.empty()) GTEST_SKIP() << why;
  uint64_t added[2] = {0, 0};  // generation 2's bytes with the filter, fixed chunks
  const uint32_t writeSizes[2] = {1u << 20, 1u << 16};
  for (int i = 0; i < 2; ++i) {
    ScratchDir scratch;
    MinSegmentSetting setting(scratch.Path(), "4096");
    demo::DemoOptions options;
    options.scratchParent = scratch.Path();
    options.guest = demo::GuestKind::kNtfs;
    options.modulePath = GM_MODULE;
    options.writeSize = writeSizes[i];
    demo::DemoResult result;
    ASSERT_NO_FATAL_FAILURE(RunQuietly(options, &result));
    ASSERT_TRUE(result.ways[1].fixedChunker && result.ways[1].filter);
    added[i] = result.ways[1].secondAdded;
    if (i == 0) {
      // And the filter's gain at these settings.
      EXPECT_GE(static_cast<double>(result.ways[0].secondAdded),
                3.0 * static_cast<double>(added[0]));
    }
  }
  std::printf("ntfs, minimum segment 4096: generation 2 added %llu bytes in 1 MiB writes, "
              "%llu in 64 KiB writes\n",
              static_cast<unsigned long long>(added[0]), static_cast<unsigned long long>(added[1]));
  EXPECT_LE(static_cast<double>(added[0]), 1.1 * static_cast<double>(added[1]));
}

}  // namespace
}  // namespace scan
}  // namespace grainmere
