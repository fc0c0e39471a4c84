// The grainmere command end to end: qemu-made VMDKs backed up through the
// loaded filter module and restored byte for byte, the listing the filter
// shows, and bad input refused with one line and the store left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "jobs/backup_job.h"
#include "jobs/restore_job.h"
#include "jobs/store_jobs.h"
#include "protocol/little_endian.h"
#include "store/store.h"
#include "platform/host/child_process.h"
#include "tests/host/command_fixture.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using test_support::CommandRun;
using test_support::Grainmere;
using test_support::GrainmereWith;
using test_support::Json;
using test_support::JsonReader;
using test_support::RandomBytes;
using test_support::ReadLocalFile;
using test_support::ScratchDir;
using test_support::WriteLocalFile;

// A disk of 8 MiB: 2 MiB of data A, 1 MiB of zeros, 2 MiB of data B, A
// again, 1 MiB of zeros; as a monolithic sparse VMDK made by qemu-img. Its
// extents map has one extent per 1 MiB, tags changing every 2 MiB.
class CommandTest : public ::testing::Test {
 protected:
  // Builds the disk in memory, has qemu-img turn it into a VMDK and writes the matching extents
  // map. A fatal failure here keeps the test body from running, so the tests can take both files
  // as present.
  void SetUp() override {
    std::vector<uint8_t> a = RandomBytes(2 << 20, 1);
    std::vector<uint8_t> b = RandomBytes(2 << 20, 2);
    std::vector<uint8_t> raw = a;
    // Each resize appends zeros up to a new total size: A fills 0 to 2 MiB, this pads to 3, B
    // reaches 5, the second A reaches 7 and the last resize pads to 8 MiB.
    raw.resize(3 << 20, 0);
    raw.insert(raw.end(), b.begin(), b.end());
    raw.insert(raw.end(), a.begin(), a.end());
    raw.resize(8 << 20, 0);
    WriteLocalFile(dir / "disk.raw", raw);
    std::string out, err;
    ASSERT_EQ(RunProgram({GRAINMERE_TEST_QEMU_IMG, "convert", "-f", "raw", "-O", "vmdk", "-o",
                          "subformat=monolithicSparse", dir / "disk.raw", vmdk},
                         &out, &err),
              0)
        << err;
    // Seven records: an eighth would reach past the disk's end.
    std::vector<uint8_t> map(7 * 24);
    // Each record is 24 bytes: offset, length and tag, little endian. For i = 0 it is offset 1
    // MiB, length 1 MiB, tag 0; for i = 6 it is offset 7 MiB, ending exactly at 8 MiB, with tag 3.
    for (uint64_t i = 0; i < 7; ++i) {
      grainmere::WriteUint64LE(map.data() + 24 * i, (i + 1) << 20);  // a record at 0 takes no part
      grainmere::WriteUint64LE(map.data() + 24 * i + 8, 1 << 20);
      // The integer division gives neighbours the same tag: 0, 0, 1, 1, 2, 2, 3. The tag therefore
      // changes at 3, 5 and 7 MiB of the disk.
      grainmere::WriteUint64LE(map.data() + 24 * i + 16, i / 2);
    }
    WriteLocalFile(mapPath, map);
  }

  // What a failed command must leave unchanged.
  std::string Snapshot(const std::string& storeDir) {
    // The text joins file names and sizes with what ls and stats print, so two snapshots can be
    // compared as plain strings.
    std::ostringstream text;
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storeDir)) {
      // Sizes of the index and the log are left out; what the index holds is compared through ls
      // and stats instead. The substring match also covers companions of the index such as
      // index.sqlite-wal, which SQLite may create or remove when a store is merely opened.
      std::string path = entry.path().string();
      if (path.find("index.sqlite") != std::string::npos ||
          path.find("store.log") != std::string::npos)
        continue;
      entries.push_back(path + " " +
                        (entry.is_regular_file() ? std::to_string(entry.file_size()) : "dir"));
    }
    // A directory iterator promises no order, so unsorted entries could differ between two
    // snapshots of the same folder.
    std::sort(entries.begin(), entries.end());
    for (const std::string& e : entries) text << e << "\n";
    // With --no-filter the side files are listed under their own names. The exit statuses go into
    // the text too, so a folder that is not a store can be compared in the same way: both commands
    // then fail alike before and after.
    CommandRun ls = Grainmere({"ls", "--store", storeDir, "--no-filter"});
    CommandRun stats = Grainmere({"stats", "--store", storeDir});
    text << ls.status << ls.out << stats.status << stats.out;
    return text.str();
  }

  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order they are declared.
  ScratchDir dir;
  std::string vmdk = dir / "disk.vmdk";
  std::string mapPath = dir / "disk.map";
  // SetUp does not create this folder. The tests make the store through init or a first backup, or
  // lay out its folders by hand.
  std::string store = dir / "store";
};

TEST_F(CommandTest, BackupAndRestoreThroughTheFilterAreByteExact) {
  std::vector<uint8_t> original = ReadLocalFile(vmdk);
  std::vector<uint8_t> map = ReadLocalFile(mapPath);
  for (const char* chunker : {"fixed", "cdc"}) {
    // Each chunker needs its own store, because a backup that asks for another chunker than the
    // store's is refused.
    std::string storeDir = store + "-" + chunker;
    CommandRun backup = Grainmere({"backup", vmdk, "--store", storeDir, "--extents", mapPath,
                                   "--chunker", chunker, "--chunk", "64K"});
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_NE(backup.out.find("header and image side files"), std::string::npos) << backup.out;
    EXPECT_EQ(ReadLocalFile(mapPath), map) << "the given extents map is left alone";
    EXPECT_TRUE(std::filesystem::is_empty(storeDir + "/tmp")) << "the private copy is gone";

    // The second round writes to the same out.vmdk, so a restore must also cope with an output
    // file that already exists.
    CommandRun restore =
        Grainmere({"restore", "disk.vmdk", "--store", storeDir, "-o", dir / "out.vmdk"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_TRUE(ReadLocalFile(dir / "out.vmdk") == original) << chunker;

    CommandRun ls = Grainmere({"ls", "--store", storeDir});
    ASSERT_EQ(ls.status, 0) << ls.err;
    // The time is read as a single word, so this parsing relies on the listing printing it without
    // a space.
    std::istringstream lines(ls.out);
    uint64_t size = 0;
    uint64_t snapshots = 0;
    std::string header, time, name, rest;
    std::getline(lines, header);
    EXPECT_EQ(header, "          bytes  latest (UTC)          snapshots  name") << ls.out;
    lines >> size >> time >> snapshots >> name;
    EXPECT_EQ(snapshots, 1u) << ls.out;
    // Skips the line end after the name, then reads whatever follows. With one file listed there
    // is nothing left, so rest stays empty and the stream is at its end; a second row would land
    // in rest.
    std::getline(lines >> std::ws, rest);
    EXPECT_EQ(name, "disk.vmdk") << ls.out;
    EXPECT_EQ(size, original.size()) << ls.out;
    EXPECT_TRUE(rest.empty() && lines.eof()) << "one file listed: " << ls.out;

    // Without the filter the same store shows how the disk is really kept: as a header and an
    // image side file.
    CommandRun plain = Grainmere({"ls", "--store", storeDir, "--no-filter"});
    EXPECT_NE(plain.out.find("disk.vmdk.hdr"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("disk.vmdk.img"), std::string::npos) << plain.out;
  }
}

// A store keeps the minimum segment size it was made with, and its jobs
// hand it to the filter: the extents change every 2 MiB, so a store whose
// minimum is larger than that gets fewer segment ends than one of 4096.
// The settings file the process names holds the size of the store opened
// last.
TEST_F(CommandTest, TheStoresMinimumSegmentReachesTheFilter) {
  // The backups below set GRAINMERE_SETTINGS in this very process. A value or a system settings
  // file present beforehand would take the choice away from them, and the check of the file's text
  // would mean nothing.
  if (std::getenv("GRAINMERE_SETTINGS") != nullptr ||
      std::filesystem::exists("/etc/grainmere/settings.conf"))
    GTEST_SKIP() << "the module's settings are chosen here already";
  // A null minSegment means init is run without the option. The loop fills in segmentEnds, and the
  // two results are compared after it.
  struct {
    const char* minSegment;
    uint64_t segmentEnds = 0;
  } cases[] = {{nullptr}, {"8388608"}};
  for (auto& c : cases) {
    std::string storeDir = dir / (c.minSegment == nullptr ? "default" : c.minSegment);
    // The store is made by a separate init, so that the backup finds an existing store and has to
    // take the minimum from it, not from its own options.
    std::vector<std::string> init = {"init", "--store", storeDir};
    if (c.minSegment != nullptr) init.insert(init.end(), {"--min-segment", c.minSegment});
    CommandRun made = Grainmere(init);
    ASSERT_EQ(made.status, 0) << made.err;
    uint32_t recorded = 0;
    ASSERT_TRUE(test_support::OpenStore(storeDir)->MinSegment(&recorded));
    // 8388608 bytes is 8 MiB, four times the 2 MiB over which a tag stays the same, while 4096 is
    // far below it. Only the larger minimum can hold back the ends at tag changes.
    EXPECT_EQ(recorded, c.minSegment == nullptr ? 4096u : 8388608u);

    BackupOptions options;
    options.storeDir = storeDir;
    options.vmdkPath = vmdk;
    options.extentsMapPath = mapPath;
    options.modulePath = GRAINMERE_TEST_MODULE_PATH;
    BackupReport report;
    std::string error;
    // Called as a function and not through the command, because the report's segmentEnds and the
    // environment variable have to be visible in this process.
    ASSERT_TRUE(BackupVmdk(options, &report, &error)) << error;
    c.segmentEnds = report.segmentEnds;
    const char* settings = std::getenv("GRAINMERE_SETTINGS");
    ASSERT_NE(settings, nullptr);
    std::vector<uint8_t> text = ReadLocalFile(settings);
    // The file must hold this one line and nothing else. In the second round it must have gone
    // from 4096 to 8388608, which shows that it follows the store opened last.
    EXPECT_EQ(std::string(text.begin(), text.end()),
              std::string("FilterMinSegmentSize = ") + std::to_string(recorded) + "\n");
  }
  EXPECT_GT(cases[0].segmentEnds, 0u);
  EXPECT_LT(cases[1].segmentEnds, cases[0].segmentEnds);
}

// Three backups go into one store: a first one through the filter, the same disk under a second
// name, and then the first name again without the filter. Each step relies on what the previous
// one stored.
TEST_F(CommandTest, TheJobsReportSegmentsAndDedup) {
  BackupOptions options;
  options.storeDir = store;
  options.vmdkPath = vmdk;
  options.extentsMapPath = mapPath;
  options.writeSize = 65536;
  options.modulePath = GRAINMERE_TEST_MODULE_PATH;
  // Takes effect because this backup is the one that makes the store; a store made without a
  // choice gets the cdc chunker.
  options.createChunker = ChunkerKind::kFixed;  // the chunk counts below are fixed chunks
  BackupReport first;
  std::string error;
  ASSERT_TRUE(BackupVmdk(options, &first, &error)) << error;
  EXPECT_TRUE(first.splitByFilter);
  EXPECT_GT(first.segmentEnds, 0u) << "the extents' tags change every 2 MiB";
  // The 2 MiB of data A at 5 MiB repeat those at 0, so at least that many bytes' worth of chunks
  // must be found already stored within this single backup.
  EXPECT_GE(first.chunksExisting, (2u << 20) / kFixedChunkBytes) << "data A twice";
  EXPECT_EQ(first.bytes, ReadLocalFile(vmdk).size());

  options.nameInStore = "copy.vmdk";
  BackupReport second;
  ASSERT_TRUE(BackupVmdk(options, &second, &error)) << error;
  // The disk is unchanged and only its name is new, so each chunk must already be there.
  EXPECT_EQ(second.chunksNew, 0u);
  // A second name doubles the logical bytes while the stored chunks stay the same, so the ratio
  // doubles: 1.5 would become 3.0. The tolerance leaves room for small differences.
  EXPECT_NEAR(second.storeDedupRatio, 2 * first.storeDedupRatio, 0.01);

  // The plain form, and back: a name keeps one form only.
  options.useFilter = false;
  options.nameInStore = "disk.vmdk";
  ASSERT_TRUE(BackupVmdk(options, &second, &error)) << error;
  EXPECT_FALSE(second.splitByFilter);
  std::vector<ListedFile> files;
  ASSERT_TRUE(ListStore(store, false, "", &files, &error)) << error;
  std::vector<std::string> names;
  for (const ListedFile& f : files) names.push_back(f.name);
  // The plain backup has replaced disk.vmdk.hdr and disk.vmdk.img with one entry, while the side
  // files of copy.vmdk are untouched.
  EXPECT_EQ(names, (std::vector<std::string>{"copy.vmdk.hdr", "copy.vmdk.img", "disk.vmdk"}));
  uint64_t bytes = 0;
  // The module is passed although disk.vmdk is now stored plain: the restore must still give back
  // the whole file. The empty ProgressFn means no progress callback.
  ASSERT_TRUE(RestoreFile(store, "disk.vmdk", dir / "plain.vmdk", true, GRAINMERE_TEST_MODULE_PATH,
                          ProgressFn(), &bytes, &error))
      << error;
  EXPECT_TRUE(ReadLocalFile(dir / "plain.vmdk") == ReadLocalFile(vmdk));
}

// Runs a table of failing commands against one store and compares the store before the first and
// after the last. This backup also makes it a cdc store, which the "other chunker" case depends
// on.
TEST_F(CommandTest, BadInputGetsOneLineAndLeavesTheStoreAsItWas) {
  ASSERT_EQ(Grainmere({"backup", vmdk, "--store", store}).status, 0);
  std::filesystem::create_directory(dir / "other");
  WriteLocalFile(dir / "other/file", {1, 2, 3});
  std::vector<uint8_t> vmdkBytes = ReadLocalFile(vmdk);
  // The header of a hosted-sparse VMDK takes 512 bytes, so 300 bytes cut it off in the middle.
  WriteLocalFile(dir / "short.vmdk",
                 std::vector<uint8_t>(vmdkBytes.begin(), vmdkBytes.begin() + 300));
  // 100 bytes are four records of 24 and 4 bytes over, so the size alone rules this out as a map.
  WriteLocalFile(dir / "odd.map", std::vector<uint8_t>(100, 1));
  // The name ends in .vmdk but the content starts with random data, so the refusal has to come
  // from the content.
  std::filesystem::copy_file(dir / "disk.raw", dir / "raw.vmdk");
  WriteLocalFile(dir / "empty.map", {});
  // A backup elsewhere holds the side file of busy.vmdk open for writing.
  std::unique_ptr<Store> holder = test_support::OpenStore(store);
  WideString busy = test_support::W("busy.vmdk.hdr");
  uint32_t handle = 0;
  // The handle stays open through the whole loop, which is what makes the name busy.vmdk count as
  // being written. The other cases must get their own message in spite of this second user of the
  // store.
  ASSERT_EQ(holder->Create(busy.c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle, nullptr, nullptr),
            0u);

  // Each message is only a fragment that the error line must contain. It is specific enough to
  // show that the command failed for the intended reason and not for another one.
  struct {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"missing VMDK", {"backup", dir / "none.vmdk", "--store", store}, "cannot open"},
      {"unreadable VMDK", {"backup", dir / "other", "--store", store}, "cannot open"},
      {"raw disk named as a VMDK",
       {"backup", dir / "raw.vmdk", "--store", store},
       "not a hosted-sparse VMDK"},
      {"cut VMDK", {"backup", dir / "short.vmdk", "--store", store}, "not a hosted-sparse VMDK"},
      {"odd map",
       {"backup", vmdk, "--store", store, "--extents", dir / "odd.map"},
       "not an extents map"},
      {"empty map",
       {"backup", vmdk, "--store", store, "--extents", dir / "empty.map"},
       "not an extents map"},
      {"missing map",
       {"backup", vmdk, "--store", store, "--extents", dir / "none.map"},
       "cannot read the extents map"},
      {"name without .vmdk",
       {"backup", vmdk, "--store", store, "--name", "disk"},
       "must end in .vmdk"},
      {"empty name", {"backup", vmdk, "--store", store, "--name", ""}, "cannot be a name"},
      {"name with a path",
       {"backup", vmdk, "--store", store, "--name", "../x.vmdk"},
       "cannot be a name"},
      {"plain file named as a side file",
       {"backup", vmdk, "--store", store, "--no-filter", "--name", "disk.vmdk.img"},
       "side file of disk.vmdk"},
      {"other chunker",
       {"backup", vmdk, "--store", store, "--chunker", "fixed"},
       "uses the cdc chunker"},
      {"write size", {"backup", vmdk, "--store", store, "--write-size", "0"}, "--write-size"},
      {"write size by its old name",
       {"backup", vmdk, "--store", store, "--chunk", "9G"},
       "--write-size"},
      {"write larger than the filter stages",
       {"backup", vmdk, "--store", store, "--write-size", "1049k"},
       "at most 1M through the filter"},
      {"not a store", {"backup", vmdk, "--store", dir / "other"}, "is not a store"},
      {"name being written",
       {"backup", vmdk, "--store", store, "--name", "busy.vmdk"},
       "being written"},
      {"restore a missing name",
       {"restore", "none.vmdk", "--store", store, "-o", dir / "x"},
       "no file none.vmdk"},
      {"restore from no store",
       {"restore", "disk.vmdk", "--store", dir / "other", "-o", dir / "x"},
       "is not a store"},
      {"list no store", {"ls", "--store", dir / "other"}, "is not a store"},
      {"stats of no store", {"stats", "--store", dir / "nowhere"}, "no store at"},
  };
  // Taken after the side file was opened, so that the open handle's traces are in both snapshots
  // and do not show up as a difference.
  std::string before = Snapshot(store);
  std::string otherBefore = Snapshot(dir / "other");
  for (const auto& c : cases) {
    CommandRun run = Grainmere(c.args);
    EXPECT_NE(run.status, 0) << c.what;
    // Counts line ends, so the message must end with one and contain no other.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
    EXPECT_TRUE(run.out.empty()) << c.what << ": " << run.out;
  }
  // Compared once after all cases: a difference means that one of them changed the store, without
  // telling which.
  EXPECT_EQ(Snapshot(store), before);
  EXPECT_EQ(Snapshot(dir / "other"), otherBefore);
  // The refused restores name this output file, and they must not leave even an empty one behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  // Closed only after the last comparison, since closing could change what the snapshot sees.
  // Discarding drops the unfinished side file.
  EXPECT_EQ(holder->Close(handle, kCloseDiscard), 0u);
}

TEST_F(CommandTest, TheStoreIsPrivateWhateverTheUmask) {
  // 0 removes no permission bits and 022 is a common setting. 0277 even takes the owner's write
  // bit: a file created as 0600 would end up 0400 and a folder created as 0700 would be 0500, so
  // passing the mode at creation is not enough.
  for (int umask : {0, 022, 0277}) {
    // The number is printed in decimal, so 0277 gives a folder ending in -191. It only has to
    // differ between the rounds.
    std::string storeDir = store + "-" + std::to_string(umask);
    ProgramOptions options;
    options.umask = umask;
    CommandRun backup =
        GrainmereWith({"backup", vmdk, "--store", storeDir, "--extents", mapPath}, options);
    ASSERT_EQ(backup.status, 0) << backup.err;
    // Another process opens the store later, and the index gets its -wal.
    ASSERT_EQ(GrainmereWith({"ls", "--store", storeDir}, options).status, 0);
    int seen = 0;
    EXPECT_EQ(PathMode(storeDir), 0700);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storeDir)) {
      int expected = entry.is_directory() ? 0700 : 0600;
      EXPECT_EQ(PathMode(entry.path().string()), expected)
          << "umask " << umask << ": " << entry.path();
      ++seen;
    }
    // Guards the loop above, which would pass without checking anything if it found no entries.
    EXPECT_GE(seen, 6) << "folders, index, log, pack and locks were all checked";
  }
}

TEST_F(CommandTest, InitIsAtomicAndAnUnfinishedStoreIsMadeAgain) {
  // What an init killed before its index was in place leaves behind.
  std::filesystem::create_directories(store + "/packs");
  std::filesystem::create_directories(store + "/locks");
  std::filesystem::create_directories(store + "/tmp");
  WriteLocalFile(store + "/tmp/index.sqlite", {1, 2, 3});
  WriteLocalFile(store + "/tmp/index.sqlite-journal", {4});
  // Init must take over the half-made folders, and must neither adopt nor trip over the broken
  // index in tmp/.
  CommandRun init = Grainmere({"init", "--store", store, "--chunker", "cdc"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(std::filesystem::is_empty(store + "/tmp"));
  // Now the index is in place, so a second init must refuse and not start afresh over a finished
  // store.
  CommandRun again = Grainmere({"init", "--store", store});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("holds a store already"), std::string::npos) << again.err;
  ASSERT_EQ(Grainmere({"backup", vmdk, "--store", store, "--extents", mapPath}).status, 0);

  // A folder with anything else in it is someone's data, not a store.
  std::string other = dir / "other";
  // An unfinished store has a packs folder too; the unknown file inside it is what must make init
  // refuse.
  std::filesystem::create_directories(other + "/packs");
  WriteLocalFile(other + "/packs/mine", {1});
  CommandRun refused = Grainmere({"init", "--store", other});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("not empty and not a store"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadLocalFile(other + "/packs/mine"), std::vector<uint8_t>{1});
}

// A store is never made inside another store (whose prune would remove it
// from tmp/ with its snapshots) nor around one, by init or by the first
// backup; nothing is made, and the outer store keeps working.
TEST_F(CommandTest, AStoreInsideOrAroundAStoreIsRefused) {
  // Two layouts are needed: a store to go inside of, and a plain folder with a store in it to go
  // around.
  ASSERT_EQ(Grainmere({"init", "--store", store}).status, 0);
  const std::string around = dir / "around";
  std::filesystem::create_directory(around);
  ASSERT_EQ(Grainmere({"init", "--store", around + "/inner"}).status, 0);
  // The path through the link does not show that it leads into the store, so a check that compares
  // only the text of paths would miss it.
  std::filesystem::create_symlink(store, dir / "link-to-store");
  // For a nested target, made names the first folder that would have to be created: tmp/a for
  // tmp/a/b. That way a refusal which comes after part of the path was made is caught too.
  const struct {
    std::vector<std::string> args;
    std::string made;     // must not exist afterwards
    std::string message;  // in stderr
  } cases[] = {
      {{"init", "--store", store + "/tmp"}, store + "/tmp/index.sqlite", "is inside the store"},
      {{"init", "--store", store + "/tmp/a/b"}, store + "/tmp/a", "is inside the store"},
      {{"init", "--store", store + "/packs/"}, store + "/packs/index.sqlite",
       "is inside the store"},
      {{"init", "--store", dir / "link-to-store/tmp"}, store + "/tmp/index.sqlite",
       "is inside the store"},
      {{"backup", vmdk, "--store", store + "/tmp"}, store + "/tmp/index.sqlite",
       "is inside the store"},
      {{"init", "--store", around}, around + "/index.sqlite",
       "holds the store " + around + "/inner"},
  };
  for (const auto& c : cases) {
    CommandRun run = Grainmere(c.args);
    EXPECT_EQ(run.status, 1) << c.args[2] << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args[2] << ": " << run.err;
    EXPECT_FALSE(std::filesystem::exists(c.made)) << c.args[2];
  }
  EXPECT_TRUE(std::filesystem::is_empty(store + "/tmp"));
  // The outer store must still pass its own check after the refused attempts.
  EXPECT_EQ(Grainmere({"check", "--store", store}).status, 0);

  // Another program's index.sqlite makes no store of its folder.
  std::filesystem::create_directory(dir / "app");
  WriteLocalFile(dir / "app/index.sqlite", {1, 2, 3});
  CommandRun beside = Grainmere({"init", "--store", dir / "app/store"});
  EXPECT_EQ(beside.status, 0) << beside.err;
}

// The limit is 260 units for a stored name. Through the filter the longest stored name is the
// given one plus a four-character side file suffix, which leaves 256 for the name itself.
TEST_F(CommandTest, NameLimitsAreTheOnesTheStoreCanKeep) {
  ASSERT_EQ(Grainmere({"backup", vmdk, "--store", store, "--extents", mapPath}).status, 0);
  // Builds a name of exactly the given length: 256 with ".vmdk" is 251 times n and the 5
  // characters of the suffix. The length must not be below the suffix's, or the unsigned
  // subtraction would wrap.
  auto named = [](size_t units, const std::string& suffix) {
    return std::string(units - suffix.size(), 'n') + suffix;
  };
  // The cases lie on both sides of each limit: 256 + 4 = 260 fits and 257 + 4 = 261 does not,
  // while a plain 260 fits and 261 does not. The last name checks that letters outside ASCII
  // survive the way in and out.
  struct {
    std::string name;
    bool filter;
    bool accepted;
  } cases[] = {
      {named(256, ".vmdk"), true, true},    // + ".hdr" is 260 units
      {named(257, ".vmdk"), true, false},   // its side files would not fit
      {named(260, ".vmdk"), true, false},
      {named(260, ".vmdk"), false, true},   // kept as one plain file
      {named(261, ".vmdk"), false, false},
      {"\u00e9t\u00e9-" + named(200, ".vmdk"), true, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"backup", vmdk, "--store", store, "--name", c.name};
    if (!c.filter) args.push_back("--no-filter");
    args.push_back("--quiet");
    CommandRun run = Grainmere(args);
    EXPECT_EQ(run.status, c.accepted ? 0 : 1) << c.name.size() << ": " << run.err;
    if (!c.accepted) {
      // The refusal differs by form: through the filter the name is too long for its side files,
      // without it the name itself is invalid.
      EXPECT_NE(run.err.find(c.filter ? "too long" : "cannot be a name"), std::string::npos)
          << run.err;
      continue;
    }
    // Accepting a name is not enough; the disk must also be found again under it and come back
    // whole.
    CommandRun restore = Grainmere(
        {"restore", c.name, "--store", store, "-o", dir / "named.vmdk", "--quiet"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_TRUE(ReadLocalFile(dir / "named.vmdk") == ReadLocalFile(vmdk)) << c.name.size();
  }
}

TEST_F(CommandTest, NamesArePrintedWithControlCharactersEscaped) {
  // Holds an escape sequence, a line feed, the printable letter U+00E9 and the control character
  // U+009B, which is the bytes c2 9b in UTF-8. The letter must be printed as it is and the rest
  // escaped.
  const std::string evil = "evil\x1b[2J\nname\u00e9\xc2\x9b.vmdk";
  CommandRun backup =
      Grainmere({"backup", vmdk, "--store", store, "--no-filter", "--name", evil});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_NE(backup.out.find("evil\\x1b[2J\\nname\u00e9\\u009b.vmdk"), std::string::npos)
      << backup.out;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ls", "--store", store},
        std::vector<std::string>{"stats", "--store", store}}) {
    CommandRun run = Grainmere(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << args[0] << ": " << run.out;
    // Looks for the two bytes together, because 9b alone can also be the trailing byte of a
    // printable character.
    EXPECT_EQ(run.out.find("\xc2\x9b"), std::string::npos) << args[0] << ": " << run.out;
    EXPECT_NE(run.out.find("evil\\x1b[2J\\nname\u00e9\\u009b.vmdk"), std::string::npos)
        << args[0] << ": " << run.out;
  }
  // Names in messages too.
  CommandRun missing = Grainmere({"restore", "a\x1b]0;x\a.vmdk", "--store", store, "-o", "-"});
  EXPECT_EQ(missing.status, 1);
  // The bell character is byte 07 and comes out as \x07.
  EXPECT_NE(missing.err.find("a\\x1b]0;x\\x07.vmdk"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.err.find('\x1b'), std::string::npos) << missing.err;

  // JSON keeps the name exactly, escaped the JSON way.
  CommandRun json = Grainmere({"ls", "--store", store, "--json"});
  Json listing;
  ASSERT_TRUE(JsonReader::Parse(json.out, &listing)) << json.out;
  ASSERT_EQ(listing["files"].items.size(), 1u);
  // The parser undoes the JSON escapes, so the result must equal the original name byte for byte.
  EXPECT_EQ(listing["files"].items[0]["name"].text, evil);
}

TEST_F(CommandTest, LsAndStatsPrintOneJsonDocument) {
  ASSERT_EQ(Grainmere({"backup", vmdk, "--store", store, "--extents", mapPath}).status, 0);
  // The quotes in the name would end the JSON string early if they were printed unescaped.
  ASSERT_EQ(Grainmere({"backup", vmdk, "--store", store, "--extents", mapPath, "--name",
                       "copy \"q\".vmdk"})
                .status,
            0);
  uint64_t size = ReadLocalFile(vmdk).size();

  CommandRun ls = Grainmere({"ls", "--store", store, "--json"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(ls.err.empty()) << ls.err;
  Json listing;
  ASSERT_TRUE(JsonReader::Parse(ls.out, &listing)) << ls.out;
  EXPECT_TRUE(listing["filter"].boolean);
  ASSERT_EQ(listing["files"].items.size(), 2u) << ls.out;
  // Stored second but listed first, ahead of disk.vmdk.
  EXPECT_EQ(listing["files"].items[0]["name"].text, "copy \"q\".vmdk");
  EXPECT_EQ(listing["files"].items[1]["name"].text, "disk.vmdk");
  EXPECT_EQ(listing["files"].items[1]["size"].number, static_cast<double>(size));

  CommandRun stats = Grainmere({"stats", "--store", store, "--json"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  Json figures;
  ASSERT_TRUE(JsonReader::Parse(stats.out, &figures)) << stats.out;
  EXPECT_EQ(figures["chunker"].text, "cdc");  // the default of a store a backup makes
  const Json& total = figures["total"];
  double logical = total["logical_bytes"].number;
  double afterDedup = total["after_dedup_bytes"].number;
  double stored = total["stored_bytes"].number;
  // The side files of a disk together count exactly the bytes of its VMDK, so two backups give
  // twice its size. Values this small are exact in a double, so they can be compared for equality.
  EXPECT_EQ(logical, 2.0 * static_cast<double>(size));
  // Two copies of a disk that holds data A twice: dedup at least 2x, and
  // the random data does not compress.
  EXPECT_LE(afterDedup * 2, logical);
  EXPECT_NEAR(total["dedup_ratio"].number, logical / afterDedup, 1e-3);
  EXPECT_NEAR(total["compression_ratio"].number, afterDedup / stored, 1e-3);
  // The packs hold the entries' headers besides the stored data, so they cannot be smaller.
  EXPECT_GE(total["pack_bytes"].number, stored);
  // Only logical bytes are added up over the files. The bytes after dedup cannot be, since both
  // disks share their chunks; each file's figure is only checked against its own size and the
  // total.
  double sum = 0;
  for (const Json& file : figures["files"].items) {
    sum += file["logical_bytes"].number;
    EXPECT_GT(file["after_dedup_bytes"].number, 0) << file["name"].text;
    EXPECT_LE(file["after_dedup_bytes"].number, file["logical_bytes"].number);
    EXPECT_LE(file["after_dedup_bytes"].number, afterDedup);
  }
  EXPECT_EQ(sum, logical);
  EXPECT_EQ(figures["files"].items.size(), 4u) << "two side files per VMDK";

  CommandRun table = Grainmere({"stats", "--store", store});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("logical  after dedup       stored"), std::string::npos) << table.out;
  // The leading line end makes sure that total starts a row and is not part of a name or heading.
  EXPECT_NE(table.out.find("\ntotal "), std::string::npos) << table.out;
  // Every chunk is used: the pack line must not say some are not.
  EXPECT_NE(table.out.find("the entries' headers and any entries no snapshot uses included"),
            std::string::npos)
      << table.out;
}

TEST_F(CommandTest, VersionHelpAndExitStatuses) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"version"},
        std::vector<std::string>{"version", "--module", GRAINMERE_TEST_MODULE_PATH}}) {
    CommandRun run = Grainmere(args);
    EXPECT_EQ(run.status, 0) << args[0];
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(run.out.rfind("grainmere 0.", 0), 0u) << run.out;
    size_t build = run.out.find(", build ");
    ASSERT_NE(build, std::string::npos) << run.out;
    // ", build " is 8 characters long, so the id starts at build + 8. The first character that is
    // not a hex digit must come exactly 40 further on: 40 digits of 4 bits are 160 bits. The check
    // above is needed first, as npos + 8 would wrap.
    EXPECT_EQ(run.out.find_first_not_of("0123456789abcdef", build + 8), build + 8 + 40)
        << "a 160-bit build id: " << run.out;
  }
  // A module that cannot be loaded is reported in the output, but does not make the version
  // command fail.
  CommandRun missing = Grainmere({"version", "--module", dir / "none.so"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_NE(missing.out.find("module: not loaded"), std::string::npos) << missing.out;

  CommandRun help = Grainmere({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status: 0 success; 1 the job failed"), std::string::npos)
      << help.out;
  CommandRun backupHelp = Grainmere({"backup", "--help"});
  EXPECT_NE(backupHelp.out.find("--write-size"), std::string::npos);
  // The trailing space matters: without it the search would also match --chunker.
  EXPECT_EQ(backupHelp.out.find("--chunk "), std::string::npos) << "the old name is hidden";

  // Status 2 stands for a command line that cannot be run as given, 1 for a valid command whose
  // job failed.
  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"backup", vmdk}, 2},                                  // no --store
      {{"restore", "x", "--store", store}, 2},                // no -o
      {{"backup", vmdk, "--store", store, "--chunker", "x"}, 2},
      {{"ls", "--store", store, "--bogus"}, 2},
      {{"frobnicate"}, 2},
      {{"ls", "--store", store}, 1},                          // no store there
  };
  for (const auto& c : cases) {
    CommandRun run = Grainmere(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << ": " << run.err;
    EXPECT_FALSE(run.err.empty()) << c.args[0];
  }
  EXPECT_EQ(Grainmere({"frobnicate"}).err,
            "grainmere: frobnicate is not a subcommand; grainmere --help lists them\n");
  EXPECT_EQ(Grainmere({"--frobnicate"}).err,
            "grainmere: --frobnicate is not an option; grainmere --help lists them\n");
  // This includes the ls case, whose command line is valid: listing a store that does not exist
  // must not create it.
  EXPECT_FALSE(std::filesystem::exists(store)) << "bad command lines make nothing";
}

// A module named without a folder is the file of that name in the current
// folder, not whatever the loader's search path finds under that name.
TEST_F(CommandTest, AModuleNamedWithoutAFolderIsTakenFromTheCurrentFolder) {
  ASSERT_EQ(Grainmere({"backup", vmdk, "--store", store, "--extents", mapPath}).status, 0);
  std::filesystem::copy_file(GRAINMERE_TEST_MODULE_PATH, dir / "libgrainmere.so");
  const std::filesystem::path before = std::filesystem::current_path();
  // The current folder belongs to the whole process and is inherited by programs it starts. It is
  // set back before the checks below, so that a failing one cannot leave it changed for later
  // tests.
  std::filesystem::current_path(dir.path());
  CommandRun version = Grainmere({"version", "--module", "libgrainmere.so"});
  // The store path is relative as well, so it too must be resolved against the scratch folder.
  CommandRun ls = Grainmere({"ls", "--store", "store", "--module", "libgrainmere.so"});
  std::filesystem::current_path(before);
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("module: libgrainmere.so, build "), std::string::npos) << version.out;
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("disk.vmdk"), std::string::npos) << ls.out;
}

}  // namespace
}  // namespace grainmere_host
