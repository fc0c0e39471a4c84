// The store as a backup repository, through the jobs: snapshots per name,
// forget and prune (also across killed backups and killed prunes), check on
// damaged stores, end-to-end content hashes, and restores that see one
// snapshot while backups commit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "jobs/job_support.h"
#include "jobs/repository_jobs.h"
#include "jobs/store_jobs.h"
#include "store/store.h"
#include "platform/host/child_process.h"
#include "tests/host/host_test_support.h"
#include "tests/host/repository_support.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;
using test_support::ReadLocalFile;

// Four slots of 1 MiB, one for each value of k % 4. Generation copies a whole MiB to offsets up to
// 3 MiB, so a smaller disk would make that copy run past the end of the buffer.
constexpr size_t kDiskBytes = 4 << 20;

// A store with generations of a disk: generation k is a fixed base with
// the MiB at k % 4 replaced, so generations share most chunks; those from
// 10 on have a base of their own and share nothing with those below.
class RepositoryTest : public ::testing::Test {
 protected:
  // An ASSERT that fails in SetUp keeps the test body from running, so the tests can take the
  // empty store as given. The folder belongs to the fixture object, and thus each test starts with
  // a store of its own.
  void SetUp() override {
    store = dir / "store";
    std::string error;
    ASSERT_TRUE(CreateStore(store, ChunkerKind::kFixed, &error)) << error;
  }

  // Makes the VMDK on the first call and hands out the same file after that. RestoresAs compares
  // against this very file, so the comparison does not depend on qemu-img writing identical bytes
  // twice.
  std::string Generation(int k) {
    std::string path = dir / ("gen" + std::to_string(k) + ".vmdk");
    if (!fs::exists(path)) {
      // With zeroEvery 7, blocks 0, 7, 14 up to 63 of the 64 blocks in the base are zero, so the
      // image has holes as well as data. The base seed depends only on which side of 10 k lies;
      // the seed 100 + k below makes the replaced MiB differ between generations.
      std::vector<uint8_t> raw = test_support::DiskBytes(kDiskBytes, k < 10 ? 1 : 2, 7);
      std::vector<uint8_t> changed = test_support::RandomBytes(1 << 20, 100 + k);
      // Generation 1 changes the MiB at offset 1 MiB. Generations 2 and 10 both change the one at
      // 2 MiB, but over different bases and with seeds 102 and 110.
      size_t at = (static_cast<size_t>(k) % 4) << 20;
      std::copy(changed.begin(), changed.end(), raw.begin() + static_cast<std::ptrdiff_t>(at));
      test_support::MakeVmdk(path, raw);
    }
    return path;
  }

  // Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. After a
  // failed backup the test runs on and may get id 0, which Restore takes as the latest snapshot.
  // An empty `into` means the fixture's store.
  int64_t BackUp(int k, const std::string& name = "disk.vmdk", const std::string& into = "") {
    int64_t id = 0;
    std::string error = test_support::Backup(into.empty() ? store : into, Generation(k), name, &id);
    EXPECT_EQ(error, "");
    return id;
  }

  // Restores the snapshot and compares it with generation k; "" when equal.
  std::string RestoresAs(const std::string& storeDir, const std::string& name, int64_t id, int k) {
    std::string out = dir / "out.vmdk";
    std::string error = test_support::Restore(storeDir, name, id, out);
    if (!error.empty()) return error;
    // Compares the whole VMDK file, headers and grain tables included, not just the disk contents
    // inside it.
    bool same = ReadLocalFile(out) == ReadLocalFile(Generation(k));
    // The same output path serves the next restore, and some tests assert that it does not exist
    // after a refusal, so a successful restore must not leave its file behind.
    fs::remove(out);
    return same ? "" : "restored bytes differ";
  }

  test_support::ScratchDir dir;
  std::string store;
};

TEST_F(RepositoryTest, EveryBackupAddsASnapshotAndEachRestores) {
  // Taken before the first backup. Snapshot times are compared in whole seconds, so both bounds
  // further down are inclusive: a backup may start and end within the same second.
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  // A braced list is evaluated from left to right, so ids[k] is the snapshot of generation k. The
  // loops and the forget cases below rely on that.
  std::vector<int64_t> ids = {BackUp(0), BackUp(1), BackUp(2)};
  BackUp(10, "other.vmdk");
  // Ids must grow with each commit. The forget cases use the order to tell older snapshots from
  // newer ones.
  ASSERT_TRUE(ids[0] < ids[1] && ids[1] < ids[2]);

  std::vector<SnapshotInfo> snapshots;
  std::string error;
  ASSERT_TRUE(ListSnapshotsOf(store, "disk.vmdk", &snapshots, &error)) << error;
  ASSERT_EQ(snapshots.size(), 3u);
  // The list comes oldest first, so position k, id k and generation k go together. The backup of
  // other.vmdk must not show up here, although it is the newest in the store.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(snapshots[k].id, ids[k]);
    // The size is that of the VMDK as backed up, although the store keeps it as two side files.
    EXPECT_EQ(snapshots[k].size, fs::file_size(Generation(k))) << k;
    EXPECT_EQ(snapshots[k].files, 2u) << "both side files in one snapshot";
    EXPECT_GE(snapshots[k].time, before);
    EXPECT_LE(snapshots[k].time, static_cast<int64_t>(std::time(nullptr)));
    EXPECT_EQ(RestoresAs(store, "disk.vmdk", ids[k], k), "") << k;
  }
  EXPECT_EQ(RestoresAs(store, "disk.vmdk", 0, 2), "") << "the latest by default";

  // The host's view: each name once, as its latest snapshot.
  std::vector<ListedFile> files;
  ASSERT_TRUE(ListStore(store, true, GRAINMERE_TEST_MODULE_PATH, &files, &error)) << error;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "disk.vmdk");
  EXPECT_EQ(files[0].size, fs::file_size(Generation(2)));
  EXPECT_EQ(files[0].snapshots, 3u);
  EXPECT_EQ(files[0].time, snapshots[2].time);
  EXPECT_EQ(files[1].snapshots, 1u);

  // The second case passes an id that exists, but under another name: an id alone must not be
  // enough to reach a snapshot. The third passes 0, so that the refusal is about the name and not
  // about an id.
  struct {
    const char* what;
    std::string name;
    int64_t id;
    const char* message;
  } refused[] = {
      {"an id that does not exist", "disk.vmdk", ids[2] + 100, "has no snapshot"},
      {"another name's snapshot", "other.vmdk", ids[0], "has no snapshot"},
      {"a name without snapshots", "none.vmdk", 0, "no file none.vmdk"},
  };
  for (const auto& c : refused) {
    std::string out = dir / "refused.vmdk";
    std::string why = test_support::Restore(store, c.name, c.id, out);
    EXPECT_NE(why.find(c.message), std::string::npos) << c.what << ": " << why;
    // A refusal has to come before the output is made, or the partial file must be removed again;
    // a leftover could be taken for a restored disk.
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
  // For the job, a name without snapshots is an error and not an empty list.
  EXPECT_FALSE(ListSnapshotsOf(store, "none.vmdk", &snapshots, &error));
}

TEST_F(RepositoryTest, ForgetRemovesSnapshotsAtomically) {
  std::vector<int64_t> ids = {BackUp(0), BackUp(1), BackUp(2)};
  int64_t other = BackUp(10, "other.vmdk");
  std::vector<int64_t> forgotten;
  std::string error;
  // A listing that fails gives an empty list, so a name that has vanished by mistake shows up as a
  // mismatch in the comparisons below.
  auto idsOf = [&](const std::string& name) {
    std::vector<SnapshotInfo> snapshots;
    std::vector<int64_t> list;
    if (ListSnapshotsOf(store, name, &snapshots, &error))
      for (const SnapshotInfo& s : snapshots) list.push_back(s.id);
    return list;
  };

  // Refusals change nothing.
  struct {
    // Zero for both the id and the keep count is refused, so a request that names nothing cannot
    // empty the name. The first case uses a valid id of other.vmdk, which must not be forgotten by
    // way of disk.vmdk.
    const char* what;
    ForgetOptions options;
  } refused[] = {
      {"another name's snapshot", {store, "disk.vmdk", other, 0}},
      {"no such snapshot", {store, "disk.vmdk", ids[2] + 50, 0}},
      {"keep none", {store, "disk.vmdk", 0, 0}},
      {"a name without snapshots", {store, "none.vmdk", 0, 1}},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(ForgetSnapshotsOf(c.options, &forgotten, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_EQ(idsOf("disk.vmdk"), ids) << c.what;
  }

  // Keeping two of three drops the oldest. The count is per name: if the newer snapshot of
  // other.vmdk were counted too, ids[1] would go as well.
  ASSERT_TRUE(ForgetSnapshotsOf({store, "disk.vmdk", 0, 2}, &forgotten, &error)) << error;
  EXPECT_EQ(forgotten, std::vector<int64_t>{ids[0]});
  EXPECT_EQ(idsOf("disk.vmdk"), (std::vector<int64_t>{ids[1], ids[2]}));
  // Forgetting by id may take the newest snapshot. The default restore must then fall back to
  // ids[1], which holds generation 1.
  ASSERT_TRUE(ForgetSnapshotsOf({store, "disk.vmdk", ids[2], 0}, &forgotten, &error)) << error;
  EXPECT_EQ(RestoresAs(store, "disk.vmdk", 0, 1), "") << "the one left is the latest now";
  // By id even the last snapshot may go, unlike the refused request above that gave neither an id
  // nor a count.
  ASSERT_TRUE(ForgetSnapshotsOf({store, "disk.vmdk", ids[1], 0}, &forgotten, &error)) << error;

  // The last snapshot forgotten, the name is gone; the other name is kept.
  std::vector<ListedFile> files;
  ASSERT_TRUE(ListStore(store, true, GRAINMERE_TEST_MODULE_PATH, &files, &error)) << error;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "other.vmdk");
  // After its last snapshot the name gets the same refusal as one that was never backed up.
  EXPECT_NE(test_support::Restore(store, "disk.vmdk", 0, dir / "x").find("no file"), std::string::npos);
  EXPECT_EQ(RestoresAs(store, "other.vmdk", 0, 10), "");
}

// Backs up a fresh disk until killed.
int KilledBackup(const std::string& store, const std::string& vmdk, const ReportFn& report) {
  // The parent waits for this line before it starts the kill timer, so the delay counts from the
  // start of the backup and not from the start of the process.
  report("started");
  return test_support::Backup(store, vmdk, "disk.vmdk").empty() ? 0 : 4;
}

// Unused chunks come from two sources here: snapshots that were forgotten, and backups that died
// before they committed. The yardstick is a second store that has only ever seen the one
// generation that is kept.
TEST_F(RepositoryTest, PruneAfterForgetAndKilledBackupsReachesTheFreshStoreFigure) {
  BackUp(0);
  BackUp(1);
  // A fixed seed repeats the delays from run to run; where in the backup a kill lands still
  // depends on the speed of the machine.
  std::mt19937 random(20240601);
  for (int round = 0; round < 3; ++round) {
    std::string vmdk = dir / ("killed" + std::to_string(round) + ".vmdk");
    // The disk is 24 MiB, six times a generation, so the backup is likely still running when the
    // kill comes. The seed differs by round, so what one killed backup leaves cannot be reused by
    // the next.
    test_support::MakeVmdk(vmdk, test_support::DiskBytes(24 << 20, 500 + round));
    ChildProcess child;
    ASSERT_TRUE(
        child.Start([&](const ReportFn& report) { return KilledBackup(store, vmdk, report); }));
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    // The delay is in microseconds, from 5000 to 34999, that is 5 to 35 ms after the child
    // reported.
    child.KillAfter(5000 + random() % 30000);
    // The child has to be gone before the store is used again, or the next round and the prune
    // would meet a job that still has it open.
    child.Wait();
  }
  // Backs up into the store as the kills left it: leftovers must not stand in the way of a new
  // snapshot.
  int64_t latest = BackUp(2);
  std::vector<int64_t> forgotten;
  std::string error;
  ASSERT_TRUE(ForgetSnapshotsOf({store, "disk.vmdk", 0, 1}, &forgotten, &error)) << error;
  // Generations 0 and 1. If a killed backup had committed after all, it would be a third one here
  // and the test would not have covered what it is for.
  EXPECT_EQ(forgotten.size(), 2u);
  uint64_t before = test_support::PackBytes(store);

  PruneReport report;
  ASSERT_TRUE(PruneStore(store, ProgressFn(), &report, &error)) << error;
  // Holds generation 2 and nothing else, so its packs show what the kept snapshot costs without
  // any history.
  std::string fresh = dir / "fresh";
  BackUp(2, "disk.vmdk", fresh);
  uint64_t after = test_support::PackBytes(store);
  uint64_t freshBytes = test_support::PackBytes(fresh);
  std::printf("packs: %llu before prune, %llu after, %llu in a fresh store (%.3fx)\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
              static_cast<unsigned long long>(freshBytes),
              static_cast<double>(after) / static_cast<double>(freshBytes));
  EXPECT_EQ(report.packBytesBefore, before);
  EXPECT_EQ(report.packBytesAfter, after);
  // Allows a tenth more than the fresh store plus 1 MiB. If the fresh packs took 4,000,000 bytes,
  // the limit would be 4,400,000 + 1,048,576 = 5,448,576.
  EXPECT_LE(static_cast<double>(after), 1.1 * static_cast<double>(freshBytes) + (1 << 20));
  EXPECT_GT(report.chunksRemoved, 0u);
  EXPECT_EQ(RestoresAs(store, "disk.vmdk", latest, 2), "");
  EXPECT_TRUE(fs::is_empty(store + "/tmp")) << "stray maps of killed backups are gone";

  CheckReport check;
  // The value in braces sets readData, so chunks are read from the packs and not just looked up in
  // the index.
  ASSERT_TRUE(CheckStore(store, CheckOptions{true}, ProgressFn(), &check, &error)) << error;
  // gtest evaluates the streamed message only when the expectation fails, so front() is not called
  // on the empty list of a sound store.
  EXPECT_TRUE(check.Sound()) << check.problems.front().text;
  EXPECT_EQ(check.unusedChunks, 0u);

  // A second prune finds nothing left to do.
  ASSERT_TRUE(PruneStore(store, ProgressFn(), &report, &error)) << error;
  EXPECT_EQ(report.packBytesAfter, after);
  EXPECT_EQ(report.chunksMoved, 0u);
}

TEST_F(RepositoryTest, PruneKilledAnywhereLeavesEverySnapshotAndALaterPruneFinishes) {
  BackUp(0);
  int64_t kept1 = BackUp(1);
  int64_t kept2 = BackUp(2);
  BackUp(10, "other.vmdk");
  std::vector<int64_t> forgotten;
  std::string error;
  // Drops generation 0, which alone uses its replaced MiB at offset 0. Its base data at 1 MiB is
  // still used by generation 2 and that at 2 MiB by generation 1, so used and unused chunks lie
  // mixed.
  ASSERT_TRUE(ForgetSnapshotsOf({store, "disk.vmdk", 0, 2}, &forgotten, &error)) << error;
  // Keeping one of one forgets nothing and still succeeds.
  ASSERT_TRUE(ForgetSnapshotsOf({store, "other.vmdk", 0, 1}, &forgotten, &error)) << error;

  // How long an undisturbed prune takes, and what it reaches.
  std::string whole = dir / "whole";
  // The timed prune works on a copy. The original stays unpruned, so that each round below starts
  // from the same state.
  test_support::CopyFolder(store, whole);
  PruneReport report;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(PruneStore(whole, ProgressFn(), &report, &error)) << error;
  // This time sets the range for the kill delays, so they adapt to the machine instead of relying
  // on a fixed figure.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count();
  // With no chunks to move, the kills below would not interrupt any copying and the test would
  // prove little.
  ASSERT_GT(report.chunksMoved, 0u) << "the prune has packs to rewrite";
  uint64_t finished = report.packBytesAfter;

  std::mt19937 random(77);
  int killed = 0;
  for (int round = 0; round < 4; ++round) {
    std::string work = dir / ("work" + std::to_string(round));
    test_support::CopyFolder(store, work);
    ChildProcess child;
    // The child is a process of its own, so what prune writes into `ignored` does not reach the
    // parent; the exit status is all it learns. The parameter `report` hides the PruneReport of
    // the same name outside.
    ASSERT_TRUE(child.Start([&](const ReportFn& report) {
      report("started");
      PruneReport ignored;
      std::string why;
      return PruneStore(work, ProgressFn(), &ignored, &why) ? 0 : 4;
    }));
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    // Any delay from 0 up to the measured time. With 20,000 microseconds measured, the kill comes
    // between 0 and 20,000 after the child's line.
    child.KillAfter(static_cast<unsigned>(random() % (micros + 1)));
    int status = child.Wait();
    // 137, that is 128 + 9, stands for death by SIGKILL. Zero is accepted too, since a prune may
    // finish just before its kill.
    EXPECT_TRUE(status == 0 || status == 128 + 9) << "round " << round << ": " << status;
    killed += status == 128 + 9;

    // The restores come before any second prune: the store must be usable right after the kill,
    // with no repair step in between.
    EXPECT_EQ(RestoresAs(work, "disk.vmdk", kept1, 1), "") << "round " << round;
    EXPECT_EQ(RestoresAs(work, "disk.vmdk", kept2, 2), "") << "round " << round;
    EXPECT_EQ(RestoresAs(work, "other.vmdk", 0, 10), "") << "round " << round;
    ASSERT_TRUE(PruneStore(work, ProgressFn(), &report, &error)) << "round " << round << error;
    // Byte for byte the figure of the undisturbed prune, so neither packs half written by the
    // killed run nor old ones it had yet to delete may remain.
    EXPECT_EQ(report.packBytesAfter, finished) << "round " << round;
    CheckReport check;
    ASSERT_TRUE(CheckStore(work, CheckOptions{true}, ProgressFn(), &check, &error)) << error;
    EXPECT_TRUE(check.Sound()) << "round " << round << ": " << check.problems.front().text;
    // Restored once more, since the second prune has moved or deleted packs after the first round
    // of restores.
    EXPECT_EQ(RestoresAs(work, "disk.vmdk", kept2, 2), "") << "round " << round;
  }
  // If all four prunes had finished in time, the rounds would have passed without testing an
  // interruption.
  EXPECT_GE(killed, 1) << "the prunes were killed before they finished";
}

TEST_F(RepositoryTest, PruneRefusesWhileAnotherJobHasTheStoreOpen) {
  BackUp(0);
  std::string error;
  // Opened with default options and left idle: merely having the store open is enough to keep a
  // prune out.
  std::unique_ptr<Store> open = Store::Open(store, StoreOptions(), &error);
  ASSERT_TRUE(open) << error;
  PruneReport report;
  EXPECT_FALSE(PruneStore(store, ProgressFn(), &report, &error));
  EXPECT_NE(error.find("in use by another grainmere job"), std::string::npos) << error;
  // Dropping the object gives up its hold on the store. The prune that follows has nothing to
  // remove and still counts as a success.
  open.reset();
  EXPECT_TRUE(PruneStore(store, ProgressFn(), &report, &error)) << error;

  // And while a prune has the store, the other jobs are told so.
  StoreOptions exclusive;
  // Exclusive access is what the other jobs take as a prune in progress; no prune has to run for
  // them to be refused. `pruning` stays alive to the end of the test so that both calls below meet
  // it.
  exclusive.access = StoreAccess::kExclusive;
  std::unique_ptr<Store> pruning = Store::Open(store, exclusive, &error);
  ASSERT_TRUE(pruning) << error;
  EXPECT_NE(test_support::Backup(store, Generation(1), "disk.vmdk").find("is being pruned"),
            std::string::npos);
  // Restores are refused as well as backups, because a prune moves and deletes the packs they read
  // from.
  EXPECT_NE(test_support::Restore(store, "disk.vmdk", 0, dir / "x").find("is being pruned"),
            std::string::npos);
}

TEST_F(RepositoryTest, PruneRefusesToCopyADamagedChunkAndChangesNothing) {
  BackUp(0);
  int64_t kept = BackUp(1);
  std::vector<int64_t> forgotten;
  std::string error;
  ASSERT_TRUE(ForgetSnapshotsOf({store, "disk.vmdk", 0, 1}, &forgotten, &error)) << error;
  // A chunk of pack 1 that the kept snapshot uses; pack 1 is mostly unused
  // now, so prune would copy it.
  int64_t offset = test_support::QueryIndex(
      store,
      "SELECT c.offset FROM chunks c JOIN recipes r ON r.chunk_id=c.id JOIN files f ON"
      " f.id=r.file_id WHERE c.pack=1 AND c.raw_size>4096 AND f.snapshot_id=" +
          std::to_string(kept) + " ORDER BY c.offset DESC LIMIT 1");
  std::string pack = store + "/packs/00000001.pack";
  std::vector<uint8_t> bytes = ReadLocalFile(pack);
  // Skips the entry header and flips one bit in the stored data behind it. Offsets and lengths
  // stay right, so nothing but a check of the chunk's content can notice.
  bytes[static_cast<size_t>(offset) + kPackEntryHeaderBytes + 3] ^= 0x01;
  test_support::WriteLocalFile(pack, bytes);
  // Names with sizes: a pack that is added, deleted, cut or extended changes the map.
  auto listing = [&]() {
    std::map<std::string, uintmax_t> packs;
    for (const auto& entry : fs::directory_iterator(store + "/packs"))
      packs[entry.path().filename().string()] = entry.file_size();
    return packs;
  };
  auto before = listing();
  // Counted before and after, to show that the failed prune left the index alone as well as the
  // packs.
  int64_t rows = test_support::QueryIndex(store, "SELECT COUNT(*) FROM chunks");

  PruneReport report;
  EXPECT_FALSE(PruneStore(store, ProgressFn(), &report, &error));
  EXPECT_NE(error.find("cannot be copied"), std::string::npos) << error;
  EXPECT_EQ(listing(), before) << "no pack made, none deleted";
  EXPECT_EQ(test_support::QueryIndex(store, "SELECT COUNT(*) FROM chunks"), rows);

  // The store object whose prune failed goes on writing into packs that
  // are there, not into the new one the prune deleted again.
  StoreOptions exclusive;
  exclusive.access = StoreAccess::kExclusive;
  // Goes to the store object itself, because the job gives no way to go on using the object whose
  // prune failed. This prune fails over the same chunk.
  std::unique_ptr<Store> open = Store::Open(store, exclusive, &error);
  ASSERT_TRUE(open) << error;
  EXPECT_FALSE(open->Prune(ProgressFn(), &report, &error));
  // Fresh random data that no stored chunk matches, so it has to be written into a pack and cannot
  // be met by chunks already there.
  std::vector<uint8_t> after = test_support::RandomBytes(1 << 20, 9);
  ASSERT_EQ(test_support::WriteWhole(open.get(), "after.bin", after), 0u);
  // Closed in a step of its own. In a plain assignment the new store would be opened while the old
  // object still held exclusive access. Reopening also makes the read come from what is on disk
  // and not from the writer's memory.
  open.reset();
  open = test_support::OpenStore(store);
  uint32_t result = 0;
  EXPECT_TRUE(test_support::ReadWhole(open.get(), "after.bin", &result) == after);
  EXPECT_EQ(result, 0u);
}

// A store object opened for prune may also have written files: the pack it
// appends to is as much a pack to rewrite or delete as any other, and the
// chunks of the files it dropped may go with their packs.
TEST_F(RepositoryTest, PruneAfterWritesThroughTheSameStoreObjectKeepsEveryFile) {
  StoreOptions exclusive;
  exclusive.access = StoreAccess::kExclusive;
  std::string error;
  std::unique_ptr<Store> open = Store::Open(store, exclusive, &error);
  ASSERT_TRUE(open) << error;
  // 1 MiB stays in use, while the 3 MiB forgotten next and the 1 MiB of the dropped batch do not.
  // That leaves most of the pack unused, but not all of it, so it is rewritten and not simply
  // deleted.
  std::vector<uint8_t> kept = test_support::RandomBytes(1 << 20, 1);
  std::vector<uint8_t> dropped = test_support::RandomBytes(1 << 20, 2);
  ASSERT_EQ(test_support::WriteWhole(open.get(), "kept.bin", kept), 0u);
  ASSERT_EQ(test_support::WriteWhole(open.get(), "gone.bin", test_support::RandomBytes(3 << 20, 3)),
            0u);
  std::vector<SnapshotInfo> gone;
  ASSERT_TRUE(open->ListSnapshots("gone.bin", &gone, &error)) << error;
  ASSERT_EQ(gone.size(), 1u);
  ASSERT_TRUE(open->ForgetSnapshots("gone.bin", {gone[0].id}, &error)) << error;
  // Within a batch a write that succeeds is not yet committed. Its chunks have no committed file
  // that uses them, so a prune at this point would take them for unused; it is refused until the
  // batch ends.
  open->BeginBatch();
  ASSERT_EQ(test_support::WriteWhole(open.get(), "dropped.bin", dropped), 0u);
  PruneReport report;
  EXPECT_FALSE(open->Prune(ProgressFn(), &report, &error)) << "a file waits in the batch";
  open->AbortBatch();

  ASSERT_TRUE(open->Prune(ProgressFn(), &report, &error)) << error;
  EXPECT_EQ(report.packsRewritten, 1u);
  // The dropped file's chunks went with the pack; written again, they are
  // stored again.
  ASSERT_EQ(test_support::WriteWhole(open.get(), "again.bin", dropped), 0u);
  open.reset();

  std::unique_ptr<Store> reopened = test_support::OpenStore(store);
  for (const auto& file :
       {std::make_pair("kept.bin", &kept), std::make_pair("again.bin", &dropped)}) {
    uint32_t result = 0;
    EXPECT_TRUE(test_support::ReadWhole(reopened.get(), file.first, &result) == *file.second)
        << file.first;
    EXPECT_EQ(result, 0u) << file.first;
  }
  reopened.reset();
  CheckReport check;
  ASSERT_TRUE(CheckStore(store, CheckOptions{true}, ProgressFn(), &check, &error)) << error;
  EXPECT_TRUE(check.Sound()) << check.problems.front().text;
}

// Damage that check must find, naming the snapshots it affects; no damage
// may give a wrong restore that reports success.
TEST_F(RepositoryTest, CheckFindsDamageAndNamesTheSnapshots) {
  int64_t first = BackUp(0);
  int64_t second = BackUp(1);
  int64_t other = BackUp(10, "other.vmdk");
  std::string error;
  CheckReport report;
  // A clean result first, so that what the later checks report can be put down to the damage. The
  // equal counts show that reading data covers all chunks.
  ASSERT_TRUE(CheckStore(store, CheckOptions{true}, ProgressFn(), &report, &error)) << error;
  ASSERT_TRUE(report.Sound()) << report.problems.front().text;
  EXPECT_EQ(report.snapshots, 3u);
  EXPECT_EQ(report.chunksRead, report.chunks);

  std::string pack = store + "/packs/00000001.pack";
  // The image side file of the first snapshot, and a chunk it uses.
  int64_t imageFile = test_support::QueryIndex(
      store,
      "SELECT id FROM files WHERE name='disk.vmdk.img' AND snapshot_id=" + std::to_string(first));
  // Position 40 of the recipe lies inside the image, not at its start. The damage below is done to
  // pack 1, so the chunk is expected there.
  int64_t chunkOffset = test_support::QueryIndex(
      store, "SELECT c.offset FROM recipes r JOIN chunks c ON c.id=r.chunk_id WHERE r.file_id=" +
                 std::to_string(imageFile) + " AND r.seq=40");
  // The snapshots whose files use the chunks that `where` selects (c is
  // the chunk row, f the file).
  auto using_ = [&](const std::string& where) {
    return test_support::QueryIndexColumn(
        store,
        "SELECT DISTINCT f.snapshot_id FROM files f JOIN recipes r ON r.file_id=f.id JOIN chunks c"
        " ON c.id=r.chunk_id WHERE " +
            where + " ORDER BY f.snapshot_id");
  };
  const std::string file = std::to_string(imageFile);
  // For the truncated pack, a chunk is lost if its entry ends beyond 1 MiB. One at offset
  // 1,048,000 with 1,000 stored bytes ends at 1,048,000 + 44 + 1,000 = 1,049,044, past 1,048,576,
  // and counts as damaged. The 44 takes the place that kPackEntryHeaderBytes has in the byte
  // flips, so the two must agree.
  struct {
    const char* what;
    std::function<void(const std::string& storeDir)> damage;
    // False does not demand that the quick check misses the damage; its findings are then simply
    // not looked at.
    bool foundWithoutReadData;
    std::vector<int64_t> affected;  // exactly the snapshots check must name
  } cases[] = {
      {"a flipped byte in a chunk's compressed frame",
       [&](const std::string& at) {
         std::vector<uint8_t> bytes = ReadLocalFile(at + "/packs/00000001.pack");
         // The file keeps its length and the index still fits it, so the damage shows when the
         // chunk is read.
         bytes[static_cast<size_t>(chunkOffset) + kPackEntryHeaderBytes + 5] ^= 0x10;
         test_support::WriteLocalFile(at + "/packs/00000001.pack", bytes);
       },
       false, using_("c.pack=1 AND c.offset=" + std::to_string(chunkOffset))},
      {"a truncated pack",
       [&](const std::string& at) { fs::resize_file(at + "/packs/00000001.pack", 1 << 20); }, true,
       using_("c.pack=1 AND c.offset+44+c.stored_size>1048576")},
      {"a missing pack", [&](const std::string& at) { fs::remove(at + "/packs/00000001.pack"); },
       true, using_("c.pack=1")},
      {"flipped bytes of a content hash in the index",
       [&](const std::string& at) {
         // All chunks stay sound and shared ones still serve the second snapshot, so only the
         // first may be named.
         test_support::ExecOnIndex(at, "UPDATE files SET sha256=randomblob(32) WHERE id=" + file);
       },
       false,
       {first}},
      {"a side file's row gone from a snapshot",
       [&](const std::string& at) {
         // The recipe rows go first, so none is left that refers to a file row already gone. The
         // snapshot itself stays, with one of its two side files missing.
         test_support::ExecOnIndex(at, "DELETE FROM recipes WHERE file_id=" + file +
                                      "; DELETE FROM files WHERE id=" + file);
       },
       true,
       {first}},
      {"a recipe that names another chunk of the same length",
       [&](const std::string& at) {
         // Puts another chunk of the same file, with the same raw size, at position 3. The lengths
         // still add up and the chunk itself is sound, so neither sizes nor chunk checks can show
         // that the bytes are wrong.
         test_support::ExecOnIndex(
             at,
             "UPDATE recipes SET chunk_id=(SELECT r2.chunk_id FROM recipes r2 JOIN chunks c2"
             " ON c2.id=r2.chunk_id WHERE r2.file_id=" +
                 file +
                 " AND c2.raw_size=(SELECT c.raw_size FROM recipes r JOIN chunks c ON"
                 " c.id=r.chunk_id WHERE r.file_id=" +
                 file +
                 " AND r.seq=3) AND r2.chunk_id<>(SELECT chunk_id FROM recipes WHERE"
                 " file_id=" +
                 file + " AND seq=3) LIMIT 1) WHERE file_id=" + file + " AND seq=3");
       },
       false,
       {first}},
  };
  // The cases name this pack by its fixed path; without it the damage would not be done where the
  // affected snapshots were computed.
  ASSERT_TRUE(fs::exists(pack));
  int round = 0;
  for (const auto& c : cases) {
    // With nothing affected, the case would demand problems and at the same time expect no
    // snapshot to be named.
    ASSERT_FALSE(c.affected.empty()) << c.what;
    // Each case damages a copy of its own, so damages do not add up.
    std::string damaged = dir / ("damaged" + std::to_string(round++));
    test_support::CopyFolder(store, damaged);
    c.damage(damaged);
    for (bool readData : {false, true}) {
      // Success means that the check ran to its end; damage is told in the report and not as an
      // error, even with a pack missing.
      ASSERT_TRUE(CheckStore(damaged, CheckOptions{readData}, ProgressFn(), &report, &error)) << c.what;
      if (!readData && !c.foundWithoutReadData) continue;
      ASSERT_FALSE(report.Sound()) << c.what << (readData ? " (reading data)" : "");
      std::set<int64_t> named;
      for (const CheckProblem& problem : report.problems) {
        // A snapshot id of 0 would be a problem tied to no snapshot, which tells the user nothing
        // about which backups are lost.
        EXPECT_NE(problem.snapshotId, 0) << c.what << ": " << problem.text;
        named.insert(problem.snapshotId);
        std::string expected = problem.snapshotId == other ? "other.vmdk" : "disk.vmdk";
        EXPECT_EQ(problem.name, expected) << c.what;
      }
      // Sets, since one snapshot may have many problems. Equality catches both a snapshot that was
      // missed and a sound one that was blamed.
      EXPECT_EQ(named, std::set<int64_t>(c.affected.begin(), c.affected.end())) << c.what;
    }
    // Each affected snapshot fails to restore, leaving no output; the
    // others restore whole.
    for (int64_t id : {first, second, other}) {
      std::string name = id == other ? "other.vmdk" : "disk.vmdk";
      int generation = id == first ? 0 : id == second ? 1 : 10;
      std::string out = dir / "out.vmdk";
      bool affected = std::find(c.affected.begin(), c.affected.end(), id) != c.affected.end();
      if (affected) {
        EXPECT_FALSE(test_support::Restore(damaged, name, id, out).empty())
            << c.what << ": snapshot " << id << " restored";
        EXPECT_FALSE(fs::exists(out)) << c.what;
      } else {
        EXPECT_EQ(RestoresAs(damaged, name, id, generation), "") << c.what << ": " << id;
      }
    }
  }
}

TEST_F(RepositoryTest, NoFlippedIndexByteGivesAWrongRestore) {
  std::vector<int64_t> ids = {BackUp(0), BackUp(1)};
  std::vector<uint8_t> index = ReadLocalFile(store + "/index.sqlite");
  ASSERT_GT(index.size(), 4096u);
  std::mt19937 random(4242);
  int failedRestores = 0;
  constexpr int kFlips = 30;
  for (int round = 0; round < kFlips; ++round) {
    std::string damaged = dir / ("flip" + std::to_string(round));
    test_support::CopyFolder(store, damaged);
    std::vector<uint8_t> flipped = index;
    size_t at = random() % flipped.size();
    // Starts from the clean index in each round, so exactly one bit differs from a sound store.
    flipped[at] ^= static_cast<uint8_t>(1u << (random() % 8));
    test_support::WriteLocalFile(damaged + "/index.sqlite", flipped);
    bool anyFailed = false;
    for (int k = 0; k < 2; ++k) {
      std::string out = dir / "out.vmdk";
      std::string why = test_support::Restore(damaged, "disk.vmdk", ids[k], out);
      // Two outcomes are allowed: the right bytes, or an error without an output file. A flip in
      // unused space of the index does no harm, so success is no fault in itself, and the number
      // of failures is printed but not asserted.
      if (why.empty()) {
        EXPECT_TRUE(ReadLocalFile(out) == ReadLocalFile(Generation(k)))
            << "byte " << at << " flipped: snapshot " << ids[k] << " restored wrong bytes";
      } else {
        anyFailed = true;
        EXPECT_FALSE(fs::exists(out));
      }
      // std::filesystem::remove just returns false for a missing file, so this also works after a
      // restore that failed.
      fs::remove(out);
    }
    failedRestores += anyFailed;
    // What breaks a restore, check finds (or the store no longer opens).
    if (anyFailed) {
      CheckReport report;
      std::string error;
      // A false return means the check could not even run on the store, which counts as having
      // found the damage.
      bool ran = CheckStore(damaged, CheckOptions{true}, ProgressFn(), &report, &error);
      EXPECT_TRUE(!ran || !report.Sound()) << "byte " << at << " flipped";
    }
    fs::remove_all(damaged);
  }
  std::printf("%d of %d single-bit index flips made a restore fail; none restored wrong bytes\n",
              failedRestores, kFlips);
}

// The restore's first read of the image side file comes after a backup of
// the same name committed: it still reads the snapshot it opened.
TEST_F(RepositoryTest, AReadOpenSeesOneSnapshotWhileABackupCommits) {
  BackUp(0);
  std::string error;
  JobStore reading;
  // The restore path taken by hand, so that a backup can be put between the open and the first
  // read, which the restore job leaves no room for.
  ASSERT_TRUE(reading.Open(store, true, GRAINMERE_TEST_MODULE_PATH, &error)) << error;
  IProtocolManager* filter = reading.manager();
  WideString name = test_support::W("disk.vmdk");
  uint32_t handle = 0;
  FileInfoRecord record;
  ASSERT_EQ(filter->Create(name.c_str(), 0, 0, 0, 0, 1, 0, 0, nullptr, &handle, nullptr, &record),
            0u);
  // The size belongs to the snapshot at the open. It also sizes the buffer below, so it must not
  // follow the backup that commits next.
  EXPECT_EQ(record.Size(), fs::file_size(Generation(0)));

  BackUp(1);  // commits from another store object between the open and the reads

  std::vector<uint8_t> data(static_cast<size_t>(record.Size()));
  uint64_t offset = 0;
  while (offset < data.size()) {
    uint32_t count = 0;
    ASSERT_EQ(filter->Read(handle, static_cast<uint32_t>(offset), 0, 1 << 20, data.data() + offset,
                           &count),
              0u);
    // A read that succeeds with no bytes would otherwise keep the loop running forever.
    ASSERT_GT(count, 0u);
    offset += count;
  }
  // Ends the hold on the old snapshot. The read below goes through the same manager, so it shows
  // that the hold goes with the handle and not with the manager.
  EXPECT_EQ(filter->Close(handle, 0), 0u);
  EXPECT_TRUE(data == ReadLocalFile(Generation(0))) << "header and image of one snapshot";

  // Once nothing of it is open, a new open reads the latest snapshot.
  uint32_t result = 0;
  EXPECT_TRUE(test_support::ReadWhole(filter, "disk.vmdk", &result) == ReadLocalFile(Generation(1)));
  EXPECT_EQ(result, 0u);
}

// A file's row binds what reads of it deliver. Chunks swapped in its
// recipe (each still a sound chunk) are refused at the open, as is a size
// its chunks do not cover, and a row given another file's recipe and
// recipe hash (the snapshot's list covers the recipe hash). Such a row
// with its snapshot sealed again (an index damaged with care),
// reads one byte different from what it recorded: it delivers up to the
// end and fails its content hash there, and check --read-data names it.
TEST_F(RepositoryTest, InterfaceReadsCheckTheRecipeAtTheOpenAndTheContentHashAtTheEnd) {
  std::unique_ptr<Store> plain = test_support::OpenStore(store);
  const std::vector<uint8_t> data = test_support::RandomBytes(100000, 9);
  std::vector<uint8_t> flipped = data;
  flipped[54321] ^= 0x10;
  // Four files with the same content, each committed by itself, so that the rows differ only in
  // the damage done to them below.
  for (const char* name : {"swapped", "short", "rebound", "file"})
    ASSERT_EQ(test_support::WriteWhole(plain.get(), name, data), 0u) << name;
  ASSERT_EQ(test_support::WriteWhole(plain.get(), "flipped", flipped), 0u);
  // Closed before the index is edited directly, so the edits meet no open store and the next open
  // reads them anew.
  plain.reset();
  std::string swapped =
      std::to_string(test_support::QueryIndex(store, "SELECT id FROM files WHERE name='swapped'"));
  std::string first = std::to_string(test_support::QueryIndex(
      store, "SELECT chunk_id FROM recipes WHERE seq=0 AND file_id=" + swapped));
  // Both chunk ids are fetched before the update, since the first half of the swap overwrites the
  // id that the second half needs.
  std::string second = std::to_string(test_support::QueryIndex(
      store, "SELECT chunk_id FROM recipes WHERE seq=1 AND file_id=" + swapped));
  test_support::ExecOnIndex(
      store, "UPDATE recipes SET chunk_id=" + second + " WHERE seq=0 AND file_id=" + swapped +
                 "; UPDATE recipes SET chunk_id=" + first + " WHERE seq=1 AND file_id=" + swapped);
  // The chunks still hold 100,000 bytes while the row now says 99,999.
  test_support::ExecOnIndex(store, "UPDATE files SET size=size-1 WHERE name='short'");
  // Points both rows at the recipe of `flipped`. The first 16 bytes of the hash column stay and
  // the rest comes from `flipped`, so the recipe hash fits the borrowed recipe while the content
  // hash is still that of the original data.
  for (const char* name : {"rebound", "file"})
    test_support::ExecOnIndex(
        store, std::string("UPDATE files SET recipe_of=(SELECT id FROM files WHERE name='flipped'),"
                           " sha256=substr(sha256, 1, 16) || (SELECT substr(sha256, 17) FROM files"
                           " WHERE name='flipped') WHERE name='") + name + "'");
  // Of the two rows changed alike, only this one gets a matching snapshot digest. That is why
  // `rebound` is refused at the open and `file` gets through it.
  test_support::ResealLatestSnapshot(store, "file");

  uint32_t handle = 0;
  // Run with one thread and with three, since the results must not depend on how many threads
  // read.
  for (unsigned threads : {1u, 3u}) {
    StoreOptions options;
    options.threads = threads;
    std::string error;
    plain = Store::Open(store, options, &error);
    ASSERT_TRUE(plain) << error;
    for (const char* refused : {"swapped", "short", "rebound"}) {
      WideString name = test_support::W(refused);
      EXPECT_EQ(
          plain->Create(name.c_str(), 0, 0, 0, 0, 1, 0, 0, nullptr, &handle, nullptr, nullptr),
          gm_result::kCrcError)
          << refused << ", " << threads << " threads";
    }
    // Reads of 30,000 bytes take four steps, the last one of 10,000; the other size takes the file
    // in one. The wrong byte, 54321, lies in the second of the four steps, yet the error is due at
    // the end, where the hash is complete.
    for (size_t readSize : {size_t{30000}, data.size()}) {
      uint32_t result = 0;
      test_support::ReadWhole(plain.get(), "file", &result, readSize);
      EXPECT_EQ(result, gm_result::kCrcError) << threads << " threads, " << readSize;
    }
    // Reads that stop short of the end deliver, unchecked as yet.
    WideString name = test_support::W("file");
    // The open succeeds here, unlike for the three names above, because row, recipe and snapshot
    // digest agree with one another.
    ASSERT_EQ(plain->Create(name.c_str(), 0, 0, 0, 0, 1, 0, 0, nullptr, &handle, nullptr, nullptr),
              0u);
    std::vector<uint8_t> buffer(1000);
    uint32_t count = 0;
    EXPECT_EQ(plain->Read(handle, 0, 0, 1000, buffer.data(), &count), 0u) << threads;
    EXPECT_EQ(count, 1000u);
    plain->Close(handle, 0);
  }
  plain.reset();

  // A recipe bound again with its snapshot resealed holds sound chunks in
  // a consistent index: only the content hash, read through the recipe,
  // tells it from the bytes that were written.
  for (bool contentHashes : {false, true}) {
    CheckOptions options;
    options.readData = true;
    options.contentHashes = contentHashes;
    CheckReport check;
    std::string error;
    ASSERT_TRUE(CheckStore(store, options, ProgressFn(), &check, &error)) << error;
    std::string problems;
    for (const CheckProblem& problem : check.problems) problems += problem.text + "\n";
    // These two are expected with content hashes on or off, because the recipe and the sizes alone
    // give them away.
    for (const char* expected :
         {"swapped: its chunks are not those its snapshot was committed with",
          "short: its chunks hold 100000 bytes, but its size is 99999"})
      EXPECT_NE(problems.find(expected), std::string::npos) << expected << " in\n" << problems;
    // An equality and not two cases: the message must be there when content hashes are checked and
    // must be absent when they are not.
    EXPECT_EQ(problems.find("file: its content does not match the hash recorded with it") !=
                  std::string::npos,
              contentHashes)
        << problems;
    // Its own row was not touched; other rows borrowing its recipe must not bring it under
    // suspicion.
    EXPECT_EQ(problems.find("flipped"), std::string::npos) << problems;
  }
}

// Side files written through the interface one handle each: one closed
// while the other is open for writing waits, and both make one snapshot;
// one of them dropped drops the other; one committed alone takes the
// other side file of the latest snapshot along.
TEST_F(RepositoryTest, SideFilesClosedTogetherMakeOneSnapshot) {
  std::unique_ptr<Store> plain = test_support::OpenStore(store);
  // Leaves the handle open for the caller to close, which is what the test is about. A failed
  // ASSERT in here leaves the lambda only, not the test.
  auto write = [&](const std::string& name, uint64_t seed, uint32_t* handle) {
    WideString wide = test_support::W(name);
    std::vector<uint8_t> data = test_support::RandomBytes(name == "x.vmdk.hdr" ? 4096 : 50000, seed);
    uint32_t count = 0;
    ASSERT_EQ(plain->Create(wide.c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, handle, nullptr, nullptr),
              0u);
    ASSERT_EQ(plain->Write(*handle, 0, 0, static_cast<uint32_t>(data.size()), data.data(), &count),
              0u);
  };
  // Asks for x.vmdk, the name that both side files share without their endings. Unlike the listing
  // job, the store gives success and an empty list when there are no snapshots yet.
  auto snapshots = [&]() {
    std::vector<SnapshotInfo> list;
    std::string error;
    EXPECT_TRUE(plain->ListSnapshots("x.vmdk", &list, &error)) << error;
    return list;
  };
  auto contents = [&](const std::string& name) {
    uint32_t result = 0;
    std::vector<uint8_t> data = test_support::ReadWhole(plain.get(), name, &result);
    EXPECT_EQ(result, 0u) << name;
    return data;
  };
  uint32_t hdr = 0, img = 0;
  // Both handles are opened before either is closed; otherwise the first close would find no
  // partner to wait for and would commit alone.
  write("x.vmdk.hdr", 1, &hdr);
  write("x.vmdk.img", 2, &img);
  // The close reports success although nothing is committed yet.
  ASSERT_EQ(plain->Close(img, 0), 0u);
  EXPECT_TRUE(snapshots().empty()) << "the image waits for the header";
  ASSERT_EQ(plain->Close(hdr, 0), 0u);
  std::vector<SnapshotInfo> list = snapshots();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].files, 2u);
  EXPECT_EQ(list[0].size, 4096u + 50000u);

  write("x.vmdk.hdr", 3, &hdr);
  write("x.vmdk.img", 4, &img);
  ASSERT_EQ(plain->Close(img, 0), 0u);
  // The image was already closed with success and is dropped all the same: committing it would
  // pair a new image with the header of the older snapshot.
  ASSERT_EQ(plain->Close(hdr, kCloseDiscard), 0u);
  EXPECT_EQ(snapshots().size(), 1u) << "the waiting image went with the dropped header";

  write("x.vmdk.hdr", 5, &hdr);
  write("x.vmdk.img", 6, &img);
  // The other way round: the image is discarded while the header is still open. Nothing is waiting
  // at that moment, so the header goes on and commits by itself.
  ASSERT_EQ(plain->Close(img, kCloseDiscard), 0u);
  ASSERT_EQ(plain->Close(hdr, 0), 0u);
  list = snapshots();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].files, 2u);
  EXPECT_TRUE(contents("x.vmdk.hdr") == test_support::RandomBytes(4096, 5));
  // Seed 2 is the image of the first snapshot. Seeds 4 and 6 were both discarded and must not turn
  // up here.
  EXPECT_TRUE(contents("x.vmdk.img") == test_support::RandomBytes(50000, 2)) << "carried along";
}

TEST_F(RepositoryTest, AStoreOfAnotherFormatIsRefusedByName) {
  BackUp(0);
  // Changes nothing but the recorded format; the rest of the store stays readable, so a refusal
  // can come from this value alone.
  test_support::ExecOnIndex(store, "UPDATE meta SET value='grainmere-store 1' WHERE key='format'");
  std::string error;
  std::vector<ListedFile> files;
  EXPECT_FALSE(ListStore(store, true, GRAINMERE_TEST_MODULE_PATH, &files, &error));
  // Listing, backup and restore must all name the format they found, so the user can tell an
  // unsupported store from a damaged one.
  EXPECT_NE(error.find("format 1"), std::string::npos) << error;
  EXPECT_NE(test_support::Backup(store, Generation(1), "disk.vmdk").find("format 1"), std::string::npos);
  EXPECT_NE(test_support::Restore(store, "disk.vmdk", 0, dir / "x").find("format 1"), std::string::npos);
}

}  // namespace
}  // namespace grainmere_host
