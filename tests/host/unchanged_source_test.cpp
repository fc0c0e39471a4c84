// A second backup of a VMDK that has not changed since the latest snapshot
// of its name: a new snapshot of the same files without reading it, through
// the command as a user runs it; and every change to the source, or to how
// it is stored, that must make a backup read it again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "jobs/backup_job.h"
#include "tests/host/command_fixture.h"
#include "tests/host/repository_support.h"

namespace grainmere_host {
namespace {

using test_support::CommandRun;
using test_support::Grainmere;
using test_support::ReadLocalFile;

constexpr const char* kUnchangedLine = "unchanged       since snapshot ";

class UnchangedSourceTest : public ::testing::Test {
 protected:
  // The disks every test reads, made once and left alone long enough for
  // their times to count as settled.
  static void SetUpTestSuite() {
    disks_ = new test_support::ScratchDir();
    for (const char* name : {"a", "copy", "touched", "resized", "rewritten"}) {
      test_support::MakeDisk(*disks_, Disk(name), *disks_ / (std::string(name) + ".map"), 6,
                             std::string(name) == "resized" ? 2 : 1);
    }
    test_support::WaitUntilSettled();
  }
  static void TearDownTestSuite() {
    delete disks_;
    disks_ = nullptr;
  }
  static std::string Disk(const std::string& name) { return *disks_ / (name + ".vmdk"); }

  // Backs `disk` up as disk.vmdk with `extra` options; fails the test on a
  // non-zero status.
  CommandRun BackUp(const std::string& disk, std::vector<std::string> extra = {}) {
    // The disks stand for one disk whose file is replaced or moved.
    std::vector<std::string> args = {"backup", disk,        "--store",    store,
                                     "--name", "disk.vmdk", "--same-disk"};
    args.insert(args.end(), extra.begin(), extra.end());
    CommandRun run = Grainmere(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run;
  }
  static bool Skipped(const CommandRun& run) {
    return run.out.find(kUnchangedLine) != std::string::npos;
  }
  // Restores snapshot `id` (0: the latest) and compares it with `expected`.
  void RestoresAs(int64_t id, const std::vector<uint8_t>& expected, const std::string& where) {
    std::vector<std::string> args = {"restore", "disk.vmdk", "--store", store, "-o", dir / "out"};
    if (id != 0) args.insert(args.end(), {"--snapshot", std::to_string(id)});
    CommandRun run = Grainmere(args);
    ASSERT_EQ(run.status, 0) << where << ": " << run.err;
    EXPECT_TRUE(ReadLocalFile(dir / "out") == expected) << where << ": snapshot " << id;
  }
  void ForgetPruneAndCheck(int64_t id) {
    CommandRun forget =
        Grainmere({"forget", "disk.vmdk", "--store", store, "--snapshot", std::to_string(id)});
    ASSERT_EQ(forget.status, 0) << forget.err;
    CommandRun prune = Grainmere({"prune", "--store", store});
    ASSERT_EQ(prune.status, 0) << prune.err;
    CommandRun check = Grainmere({"check", "--store", store, "--read-data"});
    EXPECT_EQ(check.status, 0) << "after forgetting " << id << ": " << check.out << check.err;
  }

  static test_support::ScratchDir* disks_;
  test_support::ScratchDir dir;
  std::string store = dir / "store";
};

test_support::ScratchDir* UnchangedSourceTest::disks_ = nullptr;

TEST_F(UnchangedSourceTest, UnchangedDiskGetsASnapshotOfTheSameFilesWithoutBeingRead) {
  const std::vector<uint8_t> disk = ReadLocalFile(Disk("a"));
  CommandRun first = BackUp(Disk("a"));
  EXPECT_FALSE(Skipped(first)) << first.out;
  const uint64_t packs = test_support::PackBytes(store);

  CommandRun second = BackUp(Disk("a"));
  EXPECT_NE(
      second.out.find("  snapshot        2\n  unchanged       since snapshot 1; nothing read"),
      std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("chunks          0 new, 0 already stored"), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("header and image side files"), std::string::npos) << second.out;
  EXPECT_EQ(test_support::PackBytes(store), packs);
  // The same files, content hashes and digests; one recipe per side file.
  EXPECT_EQ(test_support::QueryIndex(store, "SELECT COUNT(DISTINCT digest) FROM snapshots"), 1);
  EXPECT_EQ(test_support::QueryIndex(store, "SELECT COUNT(DISTINCT sha256) FROM files"), 2);
  EXPECT_EQ(test_support::QueryIndex(store, "SELECT COUNT(DISTINCT file_id) FROM recipes"), 2);

  // --force reads it all and is trusted in turn.
  CommandRun forced = BackUp(Disk("a"), {"--force"});
  EXPECT_FALSE(Skipped(forced)) << forced.out;
  EXPECT_NE(forced.out.find("chunks          0 new, "), std::string::npos) << forced.out;
  EXPECT_EQ(forced.out.find("0 new, 0 already stored"), std::string::npos) << forced.out;
  CommandRun fourth = BackUp(Disk("a"), {"--extents", *disks_ / "copy.map", "--write-size", "4K"});
  EXPECT_NE(fourth.out.find(std::string(kUnchangedLine) + "3;"), std::string::npos) << fourth.out;

  for (int64_t id : {1, 2, 3, 4}) RestoresAs(id, disk, "four snapshots");
  // The snapshot whose rows the later ones share goes first, then one of
  // those that share them.
  ForgetPruneAndCheck(1);
  for (int64_t id : {2, 3, 4}) RestoresAs(id, disk, "1 forgotten");
  ForgetPruneAndCheck(4);
  for (int64_t id : {2, 3}) RestoresAs(id, disk, "1 and 4 forgotten");
  ForgetPruneAndCheck(3);
  RestoresAs(2, disk, "only 2 left");
  CommandRun last = BackUp(Disk("a"));
  EXPECT_NE(last.out.find(std::string(kUnchangedLine) + "2;"), std::string::npos) << last.out;
}

TEST_F(UnchangedSourceTest, AnotherSourceOrAnotherFormIsReadAgain) {
  auto mtimeOf = [](const std::string& path) {
    struct stat facts = {};
    EXPECT_EQ(::stat(path.c_str(), &facts), 0) << path;
    return facts.st_mtim;
  };
  auto setMtime = [](const std::string& path, struct timespec mtime) {
    struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  struct {
    const char* what;
    std::string firstDisk;
    std::string secondDisk;
    std::function<void()> change;  // between the two backups
    std::vector<std::string> secondOptions;
    const char* form;  // in the second summary
  } cases[] = {
      {"an older mtime",
       Disk("touched"),
       Disk("touched"),
       [&] {
         struct timespec mtime = mtimeOf(Disk("touched"));
         mtime.tv_sec -= 3600;
         setMtime(Disk("touched"), mtime);
       },
       {},
       "side files"},
      {"rewritten in place, another size",
       Disk("resized"),
       Disk("resized"),
       [&] {
         test_support::ScratchDir other;
         test_support::MakeDisk(other, other / "big.vmdk", other / "big.map", 7, 3);
         test_support::WriteLocalFile(Disk("resized"), ReadLocalFile(other / "big.vmdk"));
       },
       {},
       "side files"},
      {"rewritten in place, same size and mtime",
       Disk("rewritten"),
       Disk("rewritten"),
       [&] {
         const struct timespec mtime = mtimeOf(Disk("rewritten"));
         test_support::ScratchDir other;
         test_support::MakeDisk(other, other / "same.vmdk", other / "same.map", 6, 4);
         test_support::WriteLocalFile(Disk("rewritten"), ReadLocalFile(other / "same.vmdk"));
         setMtime(Disk("rewritten"), mtime);
         ASSERT_EQ(ReadLocalFile(Disk("rewritten")).size(), ReadLocalFile(Disk("a")).size());
       },
       {},
       "side files"},
      {"the same bytes at another path", Disk("a"), Disk("copy"), [] {}, {}, "side files"},
      {"without the filter after it",
       Disk("a"),
       Disk("a"),
       [] {},
       {"--no-filter"},
       "without the filter"},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir scratch;
    store = scratch / "store";
    CommandRun first = BackUp(c.firstDisk);
    c.change();
    const std::vector<uint8_t> expected = ReadLocalFile(c.secondDisk);
    CommandRun second = BackUp(c.secondDisk, c.secondOptions);
    EXPECT_FALSE(Skipped(second)) << c.what << ": " << second.out;
    EXPECT_NE(second.out.find(c.form), std::string::npos) << c.what << ": " << second.out;
    if (c.secondOptions.empty()) RestoresAs(0, expected, c.what);
  }
}

TEST_F(UnchangedSourceTest, DiskWrittenJustBeforeTheBackupIsNotTrustedLater) {
  const std::string fresh = dir / "fresh.vmdk";
  test_support::MakeDisk(dir, fresh, dir / "fresh.map", 6, 5);
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), nullptr, 0), 0);  // now, as a write would
  BackUp(fresh);
  EXPECT_EQ(test_support::QueryIndex(store, "SELECT COUNT(*) FROM sources"), 0);
  // Long enough later that it would count as settled now.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kSettledNanoseconds));
  CommandRun second = BackUp(fresh);
  EXPECT_FALSE(Skipped(second)) << second.out;
  EXPECT_EQ(test_support::QueryIndex(store, "SELECT COUNT(*) FROM sources"), 1);
  EXPECT_NE(BackUp(fresh).out.find(std::string(kUnchangedLine) + "2;"), std::string::npos);
}

}  // namespace
}  // namespace grainmere_host
