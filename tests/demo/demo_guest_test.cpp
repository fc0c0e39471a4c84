// The demonstration's guest: reproducible, and the second generation
// differs from the first exactly where the plan says.
#include "demo/demo_guest.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "tests/scan/scan_test_tools.h"

namespace grainmere {
namespace demo {
namespace {

using scan::test_support::ReadFileBytes;
using scan::test_support::ScratchDir;

// The plan is made twice from the same argument to prove it repeats; then both generations are
// written out and matched path by path, so the checks rest on real bytes and not on the plan's own
// word.
TEST(DemoGuest, GenerationsDifferOnlyWhereThePlanSays) {
  const GuestPlan plan = PlanGuest(5);
  const GuestPlan again = PlanGuest(5);
  ASSERT_EQ(plan.second.size(), again.second.size());
  for (size_t i = 0; i < plan.second.size(); ++i) {
    EXPECT_EQ(plan.second[i].path, again.second[i].path);
    EXPECT_EQ(plan.second[i].seed, again.second[i].seed);
  }
  EXPECT_GT(plan.changed, 0u);
  EXPECT_GT(plan.added, 0u);
  EXPECT_GT(plan.deleted, 0u);
  // Only additions and deletions move the count: 10 files with 2 deleted and 3 added must give 11.
  EXPECT_EQ(plan.first.size() - plan.deleted + plan.added, plan.second.size());

  ScratchDir scratch;
  std::string error;
  ASSERT_TRUE(WriteGuestTree(plan.first, scratch / "one", &error)) << error;
  ASSERT_TRUE(WriteGuestTree(plan.second, scratch / "two", &error)) << error;
  // Has to follow the first write to "one", as it is the existing tree that makes this call fail.
  EXPECT_FALSE(WriteGuestTree(plan.first, scratch / "one", &error)) << "exists already";

  // The pointers lead into plan.first, which must stay unchanged while the map is in use.
  std::map<std::string, const GuestFile*> first;
  for (const GuestFile& file : plan.first) first[file.path] = &file;
  size_t kept = 0;
  for (const GuestFile& file : plan.second) {
    SCOPED_TRACE(file.path);
    const std::string now = ReadFileBytes(scratch / ("two/" + file.path));
    EXPECT_EQ(now.size(), GuestFileSize(file));
    const auto before = first.find(file.path);
    // An added file has no older bytes, so it leaves here, before the iterator is dereferenced and
    // before it could count as kept.
    if (file.change == FileChange::kAdded) {
      EXPECT_EQ(before, first.end());
      continue;
    }
    ASSERT_NE(before, first.end());
    ++kept;
    const std::string was = ReadFileBytes(scratch / ("one/" + file.path));
    switch (file.change) {
      case FileChange::kNone:
        EXPECT_EQ(now, was);
        break;
      // Equal sizes, different bytes and an equal start put the change at byte 100 or later, so a
      // rewritten file must be longer than 100 bytes.
      case FileChange::kRewritten:
        EXPECT_EQ(now.size(), was.size());
        EXPECT_NE(now, was);
        EXPECT_EQ(now.substr(0, 100), was.substr(0, 100));
        break;
      case FileChange::kGrown:
        EXPECT_GT(now.size(), was.size());
        EXPECT_EQ(now.substr(0, was.size()), was);
        break;
      case FileChange::kAdded:
        break;
    }
  }
  // Deleted files never come up in the loop; this count is what catches a wrong number of them.
  EXPECT_EQ(kept, plan.first.size() - plan.deleted);
}

// A Windows guest's second generation made in place (saves by new file and
// rename, deletions, additions) holds exactly the files a fresh tree of it
// holds, and nothing else: no temporary file is left.
TEST(DemoGuest, ResavingInPlaceGivesTheSecondGeneration) {
  namespace fs = std::filesystem;
  const GuestPlan plan = PlanGuest(5, GuestStyle::kWindows);
  EXPECT_GT(plan.resaved, plan.changed) << "unchanged files are saved again too";
  // rfind with position 0 matches at the start only. "Program" has no slash, so both "Program
  // Files/" and "ProgramData/" would pass.
  for (const GuestFile& file : plan.first) {
    EXPECT_TRUE(file.path.rfind("Windows/", 0) == 0 || file.path.rfind("Users/", 0) == 0 ||
                file.path.rfind("Program", 0) == 0)
        << file.path;
  }
  ScratchDir scratch;
  std::string error;
  ASSERT_TRUE(WriteGuestTree(plan.first, scratch / "in-place", &error)) << error;
  ASSERT_TRUE(ResaveGuestTree(plan.first, plan.second, scratch / "in-place", &error)) << error;
  ASSERT_TRUE(WriteGuestTree(plan.second, scratch / "fresh", &error)) << error;
  size_t files = 0;
  // A leftover file would differ from its absent twin under "fresh" or push the count too high; a
  // missing file makes the count too low.
  for (const auto& entry : fs::recursive_directory_iterator(scratch / "in-place")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string relative = fs::relative(entry.path(), scratch / "in-place").string();
    SCOPED_TRACE(relative);
    EXPECT_EQ(ReadFileBytes(entry.path().string()), ReadFileBytes(scratch / ("fresh/" + relative)));
  }
  EXPECT_EQ(files, plan.second.size());
}

}  // namespace
}  // namespace demo
}  // namespace grainmere
