// Snapshots whose files share the recipes of an earlier snapshot's files
// (backups of an unchanged VMDK) through their whole life: forgetting the
// owner and its sharers in every order and together, chains of repeats,
// two names backed up from one source, prune and check after each, damage
// seen in every snapshot that reads it, and the figures of stats.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>

#include "jobs/backup_job.h"
#include "jobs/repository_jobs.h"
#include "jobs/store_jobs.h"
#include "tests/host/host_test_support.h"
#include "tests/host/repository_support.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;
using test_support::QueryIndex;
using test_support::QueryIndexColumn;
using test_support::ReadLocalFile;

constexpr size_t kDiskBytes = 4 << 20;

class SharedRecipeTest : public ::testing::Test {
 protected:
  // Two disks that share half their chunks, made once and left alone long
  // enough for their times to count as settled.
  static void SetUpTestSuite() {
    disks_ = new test_support::ScratchDir();
    std::vector<uint8_t> raw = test_support::DiskBytes(kDiskBytes, 41, 5);
    test_support::MakeVmdk(Disk("a"), raw);
    std::vector<uint8_t> half = test_support::RandomBytes(kDiskBytes / 2, 42);
    std::copy(half.begin(), half.end(), raw.begin());
    test_support::MakeVmdk(Disk("b"), raw);
    test_support::WaitUntilSettled();
  }
  static void TearDownTestSuite() {
    delete disks_;
    disks_ = nullptr;
  }
  static std::string Disk(const std::string& name) { return *disks_ / (name + ".vmdk"); }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(CreateStore(store, ChunkerKind::kCdc, &error)) << error;
  }

  // Backs `disk` up as `name`; the new snapshot's id, and in *since the
  // snapshot whose files it shares (0 when the disk was read).
  int64_t BackUp(const std::string& disk, const std::string& name, bool force = false,
                 int64_t* since = nullptr, const std::string& into = "") {
    BackupOptions options;
    options.storeDir = into.empty() ? store : into;
    options.vmdkPath = Disk(disk);
    options.nameInStore = name;
    options.modulePath = GRAINMERE_TEST_MODULE_PATH;
    options.writeSize = 256 << 10;
    options.force = force;
    // The disks stand for generations of one disk.
    options.sameDisk = true;
    BackupReport report;
    std::string error;
    EXPECT_TRUE(BackupVmdk(options, &report, &error)) << error;
    if (since != nullptr) *since = report.unchangedSince;
    return report.snapshotId;
  }

  // Disk "a" backed up three times as disk.vmdk: read, then repeated
  // twice, each repeat sharing the files of the snapshot before it. The
  // three snapshots' ids.
  std::array<int64_t, 3> BackUpAndRepeatTwice() {
    int64_t since = 0;
    const int64_t s1 = BackUp("a", "disk.vmdk");
    const int64_t s2 = BackUp("a", "disk.vmdk", false, &since);
    EXPECT_EQ(since, s1);
    const int64_t s3 = BackUp("a", "disk.vmdk", false, &since);
    EXPECT_EQ(since, s2);
    return {s1, s2, s3};
  }

  // "" when snapshot `id` of `name` in `storeDir` restores as `disk`.
  std::string RestoresAs(const std::string& name, int64_t id, const std::string& disk,
                         const std::string& storeDir = "") {
    std::string out = dir / "out.vmdk";
    std::string error = test_support::Restore(storeDir.empty() ? store : storeDir, name, id, out);
    if (!error.empty()) return error;
    bool same = ReadLocalFile(out) == ReadLocalFile(Disk(disk));
    fs::remove(out);
    return same ? "" : "restored bytes differ";
  }

  // Prunes, then checks every byte: "" when sound with nothing unused.
  std::string PruneAndCheck(const std::string& storeDir = "") {
    const std::string at = storeDir.empty() ? store : storeDir;
    PruneReport prune;
    std::string error;
    if (!PruneStore(at, ProgressFn(), &prune, &error)) return "prune: " + error;
    CheckReport check;
    if (!CheckStore(at, CheckOptions{true}, ProgressFn(), &check, &error)) return "check: " + error;
    if (!check.Sound()) return "check: " + check.problems.front().text;
    if (check.unusedChunks != 0) return "check: " + std::to_string(check.unusedChunks) + " unused";
    return "";
  }

  // Recipe keys that no file row reads, and file rows that read no recipe
  // although they have bytes: both must stay 0.
  void ExpectRecipesMatchFiles(const std::string& where) {
    EXPECT_EQ(QueryIndex(store,
                         "SELECT COUNT(DISTINCT file_id) FROM recipes WHERE file_id NOT IN"
                         " (SELECT COALESCE(recipe_of, id) FROM files)"),
              0)
        << where;
    EXPECT_EQ(QueryIndex(store,
                         "SELECT COUNT(*) FROM files f WHERE f.size>0 AND NOT EXISTS (SELECT 1"
                         " FROM recipes r WHERE r.file_id=COALESCE(f.recipe_of, f.id))"),
              0)
        << where;
  }

  static test_support::ScratchDir* disks_;
  test_support::ScratchDir dir;
  std::string store = dir / "store";
};

test_support::ScratchDir* SharedRecipeTest::disks_ = nullptr;

// A chain of repeats reads the first snapshot's recipes, not those of the
// snapshot it repeats; forgetting every snapshot but the newest in one
// transaction (the owner of one recipe with its sharers, and the owner of
// another without its sharer) leaves exactly the recipes that are read.
TEST_F(SharedRecipeTest, ForgettingAllButTheLatestKeepsTheRecipesItReads) {
  const std::array<int64_t, 3> chain = BackUpAndRepeatTwice();
  const int64_t s1 = chain[0], s2 = chain[1], s3 = chain[2];
  int64_t since = 0;
  const int64_t s4 = BackUp("a", "disk.vmdk", true, &since);
  EXPECT_EQ(since, 0) << "forced";
  const int64_t s5 = BackUp("a", "disk.vmdk", false, &since);
  EXPECT_EQ(since, s4);
  // The same source under another name is read for that name.
  const int64_t o1 = BackUp("a", "other.vmdk", false, &since);
  EXPECT_EQ(since, 0);
  const int64_t o2 = BackUp("a", "other.vmdk", false, &since);
  EXPECT_EQ(since, o1);

  const std::string ownersOf =
      "SELECT DISTINCT COALESCE(recipe_of, id) FROM files WHERE snapshot_id=";
  const std::vector<int64_t> firstRecipes = QueryIndexColumn(store, ownersOf + std::to_string(s1));
  EXPECT_EQ(QueryIndexColumn(store, ownersOf + std::to_string(s3)), firstRecipes) << "flat chain";
  EXPECT_EQ(QueryIndex(store,
                       "SELECT COUNT(*) FROM files WHERE recipe_of IN (SELECT id FROM files"
                       " WHERE recipe_of IS NOT NULL)"),
            0)
      << "no row names a row that shares";
  EXPECT_EQ(QueryIndex(store,
                       "SELECT COUNT(*) FROM files f JOIN files g ON g.id=f.recipe_of"
                       " WHERE (SELECT name FROM snapshots WHERE id=f.snapshot_id) <>"
                       " (SELECT name FROM snapshots WHERE id=g.snapshot_id)"),
            0)
      << "no row shares across names";

  // stats: each latest file counts the chunks of the recipe it reads.
  StoreStats before;
  std::string error;
  ASSERT_TRUE(ReadStoreStats(store, &before, &error)) << error;
  ASSERT_EQ(before.files.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    const FileStats& disk = before.files[i];
    const FileStats& other = before.files[i + 2];
    EXPECT_GT(disk.chunks, 0u) << disk.name;
    EXPECT_EQ(disk.chunks, other.chunks) << disk.name;
    EXPECT_EQ(disk.distinctBytes, other.distinctBytes) << disk.name;
    EXPECT_EQ(disk.storedBytes, other.storedBytes) << disk.name;
  }
  EXPECT_EQ(before.logicalBytes, 7 * fs::file_size(Disk("a"))) << "every snapshot's files";

  std::vector<int64_t> forgotten;
  ASSERT_TRUE(ForgetSnapshotsOf({store, "disk.vmdk", 0, 1}, &forgotten, &error)) << error;
  EXPECT_EQ(forgotten, (std::vector<int64_t>{s1, s2, s3, s4}));
  ExpectRecipesMatchFiles("all but the latest forgotten");
  EXPECT_EQ(QueryIndex(store, "SELECT COUNT(DISTINCT file_id) FROM recipes"), 4)
      << "the recipes of s4 and o1";
  EXPECT_EQ(PruneAndCheck(), "");
  EXPECT_EQ(RestoresAs("disk.vmdk", s5, "a"), "");
  EXPECT_EQ(RestoresAs("other.vmdk", o2, "a"), "");
  EXPECT_EQ(RestoresAs("other.vmdk", o1, "a"), "");
  StoreStats after;
  ASSERT_TRUE(ReadStoreStats(store, &after, &error)) << error;
  ASSERT_EQ(after.files.size(), 4u);
  for (size_t i = 0; i < after.files.size(); ++i) {
    EXPECT_EQ(after.files[i].chunks, before.files[i].chunks) << after.files[i].name;
    EXPECT_EQ(after.files[i].storedBytes, before.files[i].storedBytes) << after.files[i].name;
  }

  // The owner of other.vmdk's recipes goes while its sharer stays; a new
  // repeat then shares a recipe whose owner row is gone, and outlives the
  // sharer it repeated.
  ASSERT_TRUE(ForgetSnapshotsOf({store, "other.vmdk", o1, 0}, &forgotten, &error)) << error;
  ExpectRecipesMatchFiles("owner forgotten");
  EXPECT_EQ(PruneAndCheck(), "");
  const int64_t o3 = BackUp("a", "other.vmdk", false, &since);
  EXPECT_EQ(since, o2);
  ASSERT_TRUE(ForgetSnapshotsOf({store, "other.vmdk", o2, 0}, &forgotten, &error)) << error;
  ExpectRecipesMatchFiles("the sharer repeated forgotten");
  EXPECT_EQ(PruneAndCheck(), "");
  EXPECT_EQ(RestoresAs("other.vmdk", o3, "a"), "");
  EXPECT_EQ(RestoresAs("disk.vmdk", s5, "a"), "");

  // The last reader of a recipe forgotten: its recipe and chunks go, the
  // other name's stay.
  ASSERT_TRUE(ForgetSnapshotsOf({store, "other.vmdk", o3, 0}, &forgotten, &error)) << error;
  ExpectRecipesMatchFiles("every snapshot of other.vmdk forgotten");
  EXPECT_EQ(QueryIndex(store, "SELECT COUNT(DISTINCT file_id) FROM recipes"), 2);
  EXPECT_EQ(PruneAndCheck(), "");
  EXPECT_EQ(RestoresAs("disk.vmdk", s5, "a"), "");
}

// A chunk that a shared recipe names, damaged: check tells every snapshot
// that reads it, and a restore of each refuses.
TEST_F(SharedRecipeTest, ADamagedChunkOfASharedRecipeIsReportedForEverySnapshotThatReadsIt) {
  const std::array<int64_t, 3> chain = BackUpAndRepeatTwice();
  const int64_t s1 = chain[0], s2 = chain[1], s3 = chain[2];
  // A byte flipped in a chunk of the image side file that s1 owns.
  const std::string image =
      "(SELECT id FROM files WHERE snapshot_id=" + std::to_string(s1) + " AND name LIKE '%.img')";
  const int64_t pack = QueryIndex(store,
                                  "SELECT c.pack FROM recipes r JOIN chunks c ON"
                                  " c.id=r.chunk_id WHERE r.seq=3 AND r.file_id=" +
                                      image);
  const int64_t offset = QueryIndex(store,
                                    "SELECT c.offset FROM recipes r JOIN chunks c ON"
                                    " c.id=r.chunk_id WHERE r.seq=3 AND r.file_id=" +
                                        image);
  char packName[32];
  std::snprintf(packName, sizeof packName, "/packs/%08lld.pack", static_cast<long long>(pack));
  std::vector<uint8_t> bytes = ReadLocalFile(store + packName);
  ASSERT_GT(bytes.size(), static_cast<size_t>(offset) + kPackEntryHeaderBytes + 3);
  bytes[static_cast<size_t>(offset) + kPackEntryHeaderBytes + 3] ^= 0x01;
  test_support::WriteLocalFile(store + packName, bytes);
  CheckReport check;
  std::string error;
  ASSERT_TRUE(CheckStore(store, CheckOptions{true}, ProgressFn(), &check, &error)) << error;
  std::map<int64_t, int> perSnapshot;
  for (const CheckProblem& problem : check.problems) ++perSnapshot[problem.snapshotId];
  for (int64_t id : {s1, s2, s3}) {
    EXPECT_EQ(perSnapshot[id], 1) << "snapshot " << id;
    EXPECT_NE(RestoresAs("disk.vmdk", id, "a"), "") << "snapshot " << id;
  }
}

}  // namespace
}  // namespace grainmere_host
