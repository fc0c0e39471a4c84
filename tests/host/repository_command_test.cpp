// The repository commands as a user runs them: snapshots, restore of one
// snapshot, forget, prune and check with their outputs and exit statuses;
// and the reading commands on a store that cannot be written (a read-only
// mount, a full disk, a user who may only read it).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "store/store.h"
#include "platform/host/environment.h"
#include "tests/host/command_fixture.h"
#include "tests/host/repository_support.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;
using test_support::CommandRun;
using test_support::Grainmere;
using test_support::GrainmereWith;
using test_support::ReadLocalFile;

class RepositoryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < 2; ++k) {
      // Index k stays generation k; the tests rely on this when they compare snapshot k + 1 with
      // vmdks[k].
      vmdks.push_back(dir / ("gen" + std::to_string(k) + ".vmdk"));
      test_support::MakeDisk(dir, vmdks[k], dir / ("gen" + std::to_string(k) + ".map"), 6, 10 + k);
    }
    // A path and nothing more: no store is made here, so the first BackUp has to create it.
    store = dir / "store";
  }

  // Backs generation k up as disk.vmdk through the command.
  void BackUp(const std::string& storeDir, int k) {
    CommandRun run = Grainmere({"backup", vmdks[k], "--store", storeDir, "--name", "disk.vmdk",
                                "--same-disk", "--extents", dir / ("gen" + std::to_string(k) + ".map")});
    ASSERT_EQ(run.status, 0) << run.err;
  }

  // The commands that only read, each expected to end with status 0, run
  // with `options`; restores go to `outDir`.
  void ReadingCommandsWork(const std::string& storeDir, const std::string& outDir,
                           const ProgramOptions& options, const std::string& where) {
    // The caller must have backed up generation 0 and then 1 into this store, and `outDir` must be
    // writable even though the store is not.
    struct {
      std::vector<std::string> args;
      const char* expect;  // in stdout
    } cases[] = {
        {{"ls", "--store", storeDir}, "disk.vmdk"},
        {{"snapshots", "disk.vmdk", "--store", storeDir}, "Z"},
        {{"stats", "--store", storeDir}, "total"},
        {{"check", "--store", storeDir, "--read-data"}, "is sound"},
        {{"restore", "disk.vmdk", "--store", storeDir, "-o", outDir + "/out.vmdk", "--snapshot",
          "1"},
         "restored"},
    };
    for (const auto& c : cases) {
      CommandRun run = GrainmereWith(c.args, options);
      EXPECT_EQ(run.status, 0) << where << ", " << c.args[0] << ": " << run.err;
      EXPECT_NE(run.out.find(c.expect), std::string::npos) << where << ", " << c.args[0];
    }
    // Snapshot 1 is the older of the two, so equality with vmdks[0] also shows that --snapshot was
    // obeyed and the latest not taken instead.
    EXPECT_TRUE(ReadLocalFile(outDir + "/out.vmdk") == ReadLocalFile(vmdks[0])) << where;
    // Callers use the same `outDir` again, and a file left here could pass for the next run's
    // restore.
    fs::remove(outDir + "/out.vmdk");
    // The counterpart of the reads: if this backup succeeded, the store could be written after all
    // and the runs above would have shown nothing.
    CommandRun backup = GrainmereWith({"backup", vmdks[1], "--store", storeDir}, options);
    EXPECT_EQ(backup.status, 1) << where;
  }

  test_support::ScratchDir dir;
  std::vector<std::string> vmdks;
  std::string store;
};

TEST_F(RepositoryCommandTest, SnapshotsRestoreForgetPruneAndCheck) {
  BackUp(store, 0);
  BackUp(store, 1);

  CommandRun list = Grainmere({"snapshots", "disk.vmdk", "--store", store});
  ASSERT_EQ(list.status, 0) << list.err;
  std::regex row(R"( +(\d+)  (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) +(\d+)  (.+))");
  std::istringstream lines(list.out);
  std::string line;
  std::getline(lines, line);  // the header
  std::vector<std::string> ids;
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, row)) << line;
    ids.push_back(match[1]);
    EXPECT_EQ(std::stoull(match[3]), fs::file_size(vmdks[ids.size() - 1]));
    EXPECT_EQ(match[4], MachineName() + ":" + fs::canonical(vmdks[ids.size() - 1]).string());
  }
  ASSERT_EQ(ids, (std::vector<std::string>{"1", "2"})) << list.out;

  CommandRun json = Grainmere({"snapshots", "disk.vmdk", "--store", store, "--json"});
  test_support::Json snapshots;
  ASSERT_TRUE(test_support::JsonReader::Parse(json.out, &snapshots)) << json.out;
  ASSERT_EQ(snapshots.items.size(), 2u);
  EXPECT_EQ(snapshots.items[0]["id"].number, 1);
  EXPECT_TRUE(std::regex_match(snapshots.items[1]["time"].text,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(snapshots.items[1]["size"].number, static_cast<double>(fs::file_size(vmdks[1])));

  for (int k = 0; k < 2; ++k) {
    CommandRun restore = Grainmere(
        {"restore", "disk.vmdk", "--store", store, "-o", dir / "out.vmdk", "--snapshot", ids[k]});
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_NE(restore.out.find("(snapshot " + ids[k] + ")"), std::string::npos) << restore.out;
    EXPECT_TRUE(ReadLocalFile(dir / "out.vmdk") == ReadLocalFile(vmdks[k])) << k;
  }
  CommandRun ls = Grainmere({"ls", "--store", store});
  EXPECT_NE(ls.out.find("          2  disk.vmdk"), std::string::npos) << ls.out;

  struct {
    std::vector<std::string> args;
    int status;
    const char* message;  // in stderr
  } refused[] = {
      {{"forget", "disk.vmdk", "--store", store}, 2, "give --snapshot ID or a rule"},
      {{"forget", "disk.vmdk", "--store", store, "--snapshot", "1", "--keep-last", "1"}, 2, ""},
      {{"forget", "disk.vmdk", "--store", store, "--snapshot", "9"}, 1, "has no snapshot 9"},
      {{"restore", "disk.vmdk", "--store", store, "-o", dir / "x", "--snapshot", "9"},
       1,
       "has no snapshot 9"},
      {{"snapshots", "nothing.vmdk", "--store", store}, 1, "no snapshots of nothing.vmdk"},
      {{"snapshots", "", "--store", store}, 1, "\"\" cannot be a name"},
      // Ids and counts start at 1; past the largest id is no id either.
      {{"forget", "disk.vmdk", "--store", store, "--keep-last", "0"},
       2,
       "--keep-last: must be a whole number from 1 to 9223372036854775807, not 0"},
      {{"forget", "disk.vmdk", "--store", store, "--snapshot", "-1"},
       2,
       "--snapshot: must be a whole number from 1"},
      {{"restore", "disk.vmdk", "--store", store, "-o", dir / "x", "--snapshot",
        "99999999999999999999"},
       2,
       "--snapshot: must be a whole number from 1"},
      // A side file's snapshots are the whole disk's: its name is refused
      // and the disk's is named instead.
      {{"forget", "disk.vmdk.img", "--store", store, "--keep-last", "1"},
       1,
       "disk.vmdk.img is a side file of disk.vmdk: name disk.vmdk to forget the disk"},
      {{"forget", "disk.vmdk.hdr", "--store", store, "--snapshot", "1"},
       1,
       "disk.vmdk.hdr is a side file of disk.vmdk: name disk.vmdk to forget the disk"},
      {{"restore", "disk.vmdk.hdr", "--store", store, "-o", dir / "x"},
       1,
       "disk.vmdk.hdr is a side file of disk.vmdk: name disk.vmdk to restore the disk"},
  };
  for (const auto& c : refused) {
    CommandRun run = Grainmere(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
  // As the store holds it, a side file is restored by its own name.
  CommandRun side =
      Grainmere({"restore", "disk.vmdk.hdr", "--store", store, "-o", dir / "x", "--no-filter"});
  ASSERT_EQ(side.status, 0) << side.err;
  CommandRun none = Grainmere({"forget", "disk.vmdk", "--store", store, "--keep-last", "5"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "forgot no snapshot of disk.vmdk: the rules keep all 2\n");
  CommandRun forget = Grainmere({"forget", "disk.vmdk", "--store", store, "--keep-last", "1"});
  ASSERT_EQ(forget.status, 0) << forget.err;
  EXPECT_NE(forget.out.find("forgot 1 snapshot of disk.vmdk (1)"), std::string::npos) << forget.out;
  {
    // Prune needs the store to itself.
    std::string error;
    std::unique_ptr<Store> open = Store::Open(store, StoreOptions(), &error);
    ASSERT_TRUE(open) << error;
    CommandRun busy = Grainmere({"prune", "--store", store});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("in use by another grainmere job"), std::string::npos) << busy.err;
  }
  CommandRun prune = Grainmere({"prune", "--store", store});
  ASSERT_EQ(prune.status, 0) << prune.err;
  EXPECT_NE(prune.out.find("pruned "), std::string::npos) << prune.out;
  CommandRun check = Grainmere({"check", "--store", store, "--read-data"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("is sound: 1 snapshot, 2 files, "), std::string::npos) << check.out;
  // Reading all data reads each pack byte at most once, and no file again
  // through its recipe unless its content hash is asked for.
  for (const char* mode : {"--read-data", "--content-hashes"}) {
    CommandRun json = Grainmere({"check", "--store", store, mode, "--json"});
    EXPECT_EQ(json.status, 0) << mode << json.err;
    test_support::Json figures;
    ASSERT_TRUE(test_support::JsonReader::Parse(json.out, &figures)) << json.out;
    EXPECT_GT(figures["pack_bytes_read"].number, 0) << mode;
    EXPECT_LE(figures["pack_bytes_read"].number, figures["pack_bytes"].number) << mode;
    EXPECT_EQ(figures["file_bytes_hashed"].number > 0, std::string(mode) == "--content-hashes")
        << mode;
  }

  for (const auto& entry : fs::directory_iterator(store + "/packs"))
    fs::resize_file(entry.path(), fs::file_size(entry.path()) / 2);
  // A damaged pack: one line for the pack, naming the snapshots it hurts.
  check = Grainmere({"check", "--store", store});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out.rfind("pack 00000002.pack: ", 0), 0u) << check.out;
  EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 1) << check.out;
  EXPECT_NE(check.out.find("damaged chunks, in snapshot 2 of disk.vmdk ("), std::string::npos)
      << check.out;
  EXPECT_NE(check.err.find("found in"), std::string::npos) << check.err;
  CommandRun checkJson = Grainmere({"check", "--store", store, "--json"});
  EXPECT_EQ(checkJson.status, 1);
  test_support::Json report;
  ASSERT_TRUE(test_support::JsonReader::Parse(checkJson.out, &report)) << checkJson.out;
  EXPECT_FALSE(report["sound"].boolean);
  ASSERT_FALSE(report["problems"].items.empty());
  EXPECT_EQ(report["problems"].items[0]["snapshot"].number, 2);
  EXPECT_EQ(report["problems"].items[0]["name"].text, "disk.vmdk");
  CommandRun restore = Grainmere({"restore", "disk.vmdk", "--store", store, "-o", dir / "bad"});
  EXPECT_EQ(restore.status, 1);
  EXPECT_FALSE(fs::exists(dir / "bad"));
}

// One flipped byte in a pack: check (or a restore) finds it and records
// the chunk as damaged, so that backing the same disk up again stores it
// anew and every snapshot that names it restores again, byte for byte.
TEST_F(RepositoryCommandTest, ABackupAfterDamageIsFoundHealsIt) {
  // A disk settled before its backup is trusted unchanged later, unless a
  // chunk of its snapshot is damaged.
  test_support::WaitUntilSettled();
  for (const bool byCheck : {true, false}) {
    const std::string at = dir / (byCheck ? "checked" : "restored");
    BackUp(at, 0);
    const std::string pack = at + "/packs/00000001.pack";
    {
      std::fstream bytes(pack, std::ios::in | std::ios::out | std::ios::binary);
      bytes.seekg(static_cast<std::streamoff>(fs::file_size(pack) / 2));
      char c = 0;
      bytes.read(&c, 1);
      bytes.seekp(static_cast<std::streamoff>(fs::file_size(pack) / 2));
      c = static_cast<char>(c ^ 0x10);
      bytes.write(&c, 1);
    }
    if (byCheck) {
      CommandRun check = Grainmere({"check", "--store", at, "--read-data"});
      EXPECT_EQ(check.status, 1);
      EXPECT_EQ(
          check.out.rfind("pack 00000001.pack: 1 damaged chunk, in snapshot 1 of disk.vmdk (", 0),
          0u)
          << check.out;
      EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 1) << check.out;
      EXPECT_NE(check.err.find("1 chunk recorded as damaged"), std::string::npos) << check.err;
    }
    CommandRun broken = Grainmere({"restore", "disk.vmdk", "--store", at, "-o", dir / "broken"});
    EXPECT_EQ(broken.status, 1) << byCheck;

    // The disk is unchanged since its backup, and is read again.
    BackUp(at, 0);
    for (const char* snapshot : {"1", "2"}) {
      const std::string out = dir / ("out" + std::string(snapshot) + ".vmdk");
      CommandRun restore =
          Grainmere({"restore", "disk.vmdk", "--store", at, "-o", out, "--snapshot", snapshot});
      ASSERT_EQ(restore.status, 0) << byCheck << " " << snapshot << ": " << restore.err;
      EXPECT_TRUE(ReadLocalFile(out) == ReadLocalFile(vmdks[0])) << byCheck << " " << snapshot;
      fs::remove(out);
    }
    CommandRun check = Grainmere({"check", "--store", at, "--read-data"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("is sound: 2 snapshots"), std::string::npos) << check.out;
  }
}

// Damage that no backup has healed: --repair removes what no snapshot uses
// and says which bytes of which files stay damaged.
TEST_F(RepositoryCommandTest, RepairNamesTheBytesThatStayDamaged) {
  BackUp(store, 0);
  BackUp(store, 1);
  CommandRun forget = Grainmere({"forget", "disk.vmdk", "--store", store, "--snapshot", "2"});
  ASSERT_EQ(forget.status, 0) << forget.err;
  // Pack 2 holds only what the forgotten snapshot used; pack 1 loses its
  // second half, which snapshot 1 reads.
  fs::resize_file(store + "/packs/00000002.pack", 16);
  const std::string pack = store + "/packs/00000001.pack";
  fs::resize_file(pack, fs::file_size(pack) / 2);
  CommandRun repair = Grainmere({"check", "--store", store, "--repair", "--json"});
  EXPECT_EQ(repair.status, 1);
  test_support::Json report;
  ASSERT_TRUE(test_support::JsonReader::Parse(repair.out, &report)) << repair.out;
  EXPECT_GT(report["damaged_rows_removed"].number, 0) << repair.out;
  ASSERT_EQ(report["damaged_packs"].items.size(), 1u) << repair.out;
  const auto& damaged = report["damaged_packs"].items[0];
  EXPECT_EQ(damaged["pack"].text, "00000001.pack");
  EXPECT_EQ(damaged["unused_chunks"].number, 0) << repair.out;
  ASSERT_EQ(damaged["snapshots"].items.size(), 1u) << repair.out;
  EXPECT_EQ(damaged["snapshots"].items[0]["snapshot"].number, 1) << repair.out;
  EXPECT_FALSE(report["damaged_ranges"].items.empty()) << repair.out;

  // What was removed stays removed; what a snapshot reads is listed.
  CommandRun text = Grainmere({"check", "--store", store, "--repair"});
  EXPECT_EQ(text.status, 1);
  std::regex stays(
      "snapshot 1 of disk\\.vmdk: disk\\.vmdk(\\.img)? stays damaged at bytes [0-9]+-[0-9]+\n");
  EXPECT_TRUE(std::regex_search(text.out, stays)) << text.out;
  EXPECT_EQ(text.out.find("00000002.pack"), std::string::npos) << text.out;
  EXPECT_EQ(text.err.find("removed"), std::string::npos) << text.err;
}

// A job that only reads, or is refused, leaves the index as one file: the
// write-ahead log and its shared-memory file go with the job's connection.
TEST_F(RepositoryCommandTest, ReadingAndRefusedJobsLeaveNoWriteAheadLogBehind) {
  BackUp(store, 0);
  fs::create_directory(dir / "folder");
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"snapshots", "disk.vmdk", "--store", store}, 0},
      {{"snapshots", "disk.vmdk", "--store", store, "--json"}, 0},
      {{"check", "--store", store}, 0},
      {{"check", "--store", store, "--read-data"}, 0},
      {{"ls", "--store", store}, 0},
      {{"stats", "--store", store}, 0},
      {{"restore", "other.vmdk", "--store", store, "-o", dir / "out.vmdk"}, 1},
      {{"restore", "disk.vmdk", "--store", store, "-o", dir / "folder"}, 1},
      {{"restore", "disk.vmdk", "--store", store, "-o", dir / "out.vmdk", "--snapshot", "9"}, 1},
      {{"restore", "disk.vmdk", "--store", store, "-o", dir / "out.vmdk"}, 0},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    CommandRun run = Grainmere(c.args);
    EXPECT_EQ(run.status, c.status) << line << run.err;
    EXPECT_FALSE(fs::exists(store + "/index.sqlite-wal")) << line;
    EXPECT_FALSE(fs::exists(store + "/index.sqlite-shm")) << line;
  }
}

// Mounts a small tmpfs at a folder for the test's life (root only).
class SmallMount {
 public:
  // The folder is made in any case, but mount runs just for root, since && stops at the first
  // false. A failed mount is not reported here; the caller has to ask mounted() before using the
  // folder.
  SmallMount(const std::string& path, const std::string& size) : path_(path) {
    fs::create_directories(path);
    std::string out, err;
    mounted_ = RunningAsRoot() &&
               RunProgram({"/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path}, &out,
                          &err) == 0;
  }
  // The lazy unmount (-l) detaches the folder even if something in it is still open. The test's
  // mount is a local and `dir` a fixture member, so this runs before `dir` is destroyed.
  ~SmallMount() {
    std::string out, err;
    if (mounted_) RunProgram({"/bin/umount", "-l", path_}, &out, &err);
  }
  // A copy would unmount the same folder a second time.
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;
  bool mounted() const { return mounted_; }
  // Changes the options of the live mount and keeps its files: "ro" becomes "remount,ro".
  bool Remount(const std::string& how) {
    std::string out, err;
    return RunProgram({"/bin/mount", "-o", "remount," + how, path_}, &out, &err) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Root is not held back by permission bits, so a run as root needs real obstacles: a small tmpfs
// that is filled up, then mounted read-only, then read by another user. A run without root has the
// permission bits alone and returns early after that one case.
TEST_F(RepositoryCommandTest, ReadingCommandsWorkOnAStoreThatCannotBeWritten) {
  if (!RunningAsRoot()) {
    // Without root, no mounts: a store whose files and folders nobody may
    // write stands for all three.
    BackUp(store, 0);
    BackUp(store, 1);
    fs::create_directory(dir / "out");
    // Folders keep read and search (0555) and files read (0444); just writing goes. The iterator
    // yields what lies under the store, not the store folder, which is why that is set separately
    // below.
    for (const auto& entry : fs::recursive_directory_iterator(store))
      fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0555) : fs::perms(0444));
    fs::permissions(store, fs::perms(0555));
    ReadingCommandsWork(store, dir / "out", ProgramOptions(), "a store nobody may write");
    // The write bits come back because entries of a folder without them cannot be deleted by an
    // ordinary user, and the scratch folder would stay behind.
    for (const auto& entry : fs::recursive_directory_iterator(store))
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(store, fs::perms::owner_write, fs::perm_options::add);
    return;
  }
  SmallMount mount(dir / "mount", "40M");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::string mounted = dir / "mount/store";
  BackUp(mounted, 0);
  BackUp(mounted, 1);
  // Outside the mount, so that restores have room and may write while the store can do neither.
  fs::create_directory(dir / "out");

  // A full disk.
  {
    // The blocks add up to 64 MiB and the mount holds 40M, so a write fails and ends the loop
    // before its count does.
    std::vector<uint8_t> block(1 << 20, 0x5A);
    for (int i = 0; i < 64; ++i) {
      std::ofstream filler(dir / ("mount/filler" + std::to_string(i)), std::ios::binary);
      filler.write(reinterpret_cast<const char*>(block.data()),
                   static_cast<std::streamsize>(block.size()));
      if (!filler.good()) break;
    }
    ReadingCommandsWork(mounted, dir / "out", ProgramOptions(), "a full disk");
  }

  // A read-only file system.
  ASSERT_TRUE(mount.Remount("ro"));
  ReadingCommandsWork(mounted, dir / "out", ProgramOptions(), "a read-only mount");
  // Writable again, because the permission changes below would fail on a read-only file system.
  ASSERT_TRUE(mount.Remount("rw"));

  // A user who may read the store but not write it.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    // Others may read and not write. This covers the store in the mount as well as the VMDKs,
    // which the backup run as nobody takes as its input.
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
  // The loop does not reach `dir` itself, and without search permission there nobody could open
  // anything below it.
  fs::permissions(dir.path(), fs::perms(0755));
  // Restores run as nobody have to create their output here.
  fs::permissions(dir / "out", fs::perms(0777));
  ProgramOptions nobody;
  nobody.asNobody = true;
  // The program may lie where nobody cannot reach it; this case is then skipped, after the others
  // have run.
  if (GrainmereWith({"--version"}, nobody).status != 0) GTEST_SKIP() << "nobody cannot run it";
  ReadingCommandsWork(mounted, dir / "out", nobody, "a user who may only read");
}


// An ext4 file system of 1 KiB blocks in an image file, loop-mounted.
class LoopExt4 {
 public:
  LoopExt4(const std::string& image, const std::string& path, const std::string& size)
      : path_(path) {
    fs::create_directories(path);
    std::string out, err;
    const char* mkfs = fs::exists("/usr/sbin/mkfs.ext4") ? "/usr/sbin/mkfs.ext4" : "/sbin/mkfs.ext4";
    mounted_ = RunningAsRoot() &&
               RunProgram({"/usr/bin/truncate", "-s", size, image}, &out, &err) == 0 &&
               RunProgram({mkfs, "-q", "-F", "-b", "1024", "-m", "0", image}, &out, &err) == 0 &&
               RunProgram({"/bin/mount", "-o", "loop", image, path}, &out, &err) == 0;
  }
  ~LoopExt4() {
    std::string out, err;
    if (mounted_) RunProgram({"/bin/umount", path_}, &out, &err);
  }
  LoopExt4(const LoopExt4&) = delete;
  LoopExt4& operator=(const LoopExt4&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// A process that commits to the index and dies before any checkpoint, as
// a crash between a commit and its checkpoint leaves it: the log and the
// shared-memory file beside the index, the latter with one block of each
// page allocated, as SQLite grows it.
void CrashAfterACommit(const std::string& index) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(index.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db,
                           "PRAGMA wal_autocheckpoint=0; BEGIN IMMEDIATE;"
                           " INSERT OR REPLACE INTO meta VALUES('crash-test','1'); COMMIT;",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(fs::file_size(index + "-wal"), 0u);
  const std::string shm = index + "-shm";
  fs::remove(shm);
  std::ofstream sparse(shm, std::ios::binary);
  for (int page = 0; page < 8; ++page) {
    sparse.seekp(page * 4096 + 4095);
    sparse.put('\0');
  }
}

TEST_F(RepositoryCommandTest, ReadingCommandsSurviveAFullDiskAfterACrashBeforeTheCheckpoint) {
  LoopExt4 mount(dir / "ext4.img", dir / "ext4", "16M");
  if (!mount.mounted()) GTEST_SKIP() << "cannot loop-mount an ext4 image here (needs root)";
  const std::string mounted = dir / "ext4/store";
  BackUp(mounted, 0);
  CrashAfterACommit(mounted + "/index.sqlite");
  {
    std::vector<uint8_t> block(64 << 10, 0x5A);
    std::ofstream filler(dir / "ext4/filler", std::ios::binary);
    while (filler.write(reinterpret_cast<const char*>(block.data()),
                        static_cast<std::streamsize>(block.size())))
      filler.flush();
  }
  {
    std::ofstream tail(dir / "ext4/tail", std::ios::binary);
    while (tail.put('x')) tail.flush();
  }
  fs::create_directory(dir / "out");
  ReadingCommandsWork(mounted, dir / "out", ProgramOptions(), "a full ext4 after a crash");
  fs::remove(dir / "ext4/filler");
  fs::remove(dir / "ext4/tail");
}

}  // namespace
}  // namespace grainmere_host
