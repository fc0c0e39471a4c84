// The disks people have, through the command as a person runs it: split
// and flat VMDKs and raw images made by qemu-img, backed up and restored
// byte for byte with their segments at the map's extents; the refusals of
// disks that cannot be kept; one history per disk; and a disk that
// changes while it is read.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/little_endian.h"
#include "store/snapshot_names.h"
#include "platform/host/environment.h"
#include "tests/host/command_fixture.h"
#include "tests/host/repository_support.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;
using test_support::CommandRun;
using test_support::Grainmere;
using test_support::Json;
using test_support::JsonReader;
using test_support::ReadLocalFile;
using test_support::WriteLocalFile;

constexpr uint64_t kMiB = 1 << 20;

// One record of an extents map.
struct Extent {
  uint64_t start, length, tag;
};

void WriteMap(const std::string& path, const std::vector<Extent>& extents) {
  std::vector<uint8_t> bytes(extents.size() * 24);
  for (size_t i = 0; i < extents.size(); ++i) {
    grainmere::WriteUint64LE(bytes.data() + 24 * i, extents[i].start);
    grainmere::WriteUint64LE(bytes.data() + 24 * i + 8, extents[i].length);
    grainmere::WriteUint64LE(bytes.data() + 24 * i + 16, extents[i].tag);
  }
  WriteLocalFile(path, bytes);
}

void Run(std::vector<std::string> argv) {
  std::string out, err;
  ASSERT_EQ(RunProgram(argv, &out, &err), 0) << argv[0] << " " << argv[1] << ": " << err;
}

void QemuConvert(const std::string& raw, const std::string& subformat, const std::string& vmdk) {
  Run({GRAINMERE_TEST_QEMU_IMG, "convert", "-f", "raw", "-O", "vmdk", "-o",
       "subformat=" + subformat, raw, vmdk});
}

std::string Descriptor(const std::string& createType, const std::string& extentLines,
                       const std::string& parent = "ffffffff") {
  return "# Disk DescriptorFile\nversion=1\nCID=1a2b3c4d\nparentCID=" + parent + "\ncreateType=\"" +
         createType + "\"\n\n# Extent description\n" + extentLines +
         "\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"ide\"\n";
}

void WriteText(const std::string& path, const std::string& text) {
  WriteLocalFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Which snapshots a stored file belongs to: the files of a VMDK kept as
// several, side files included, fall in their disk's; no other name does.
TEST(ExtentNames, TheFilesOfADiskFallInItsSnapshotsAndNoOthers) {
  struct {
    const char* file;
    const char* snapshotName;
    const char* extent;
  } cases[] = {
      {"vm.vmdk", "vm.vmdk", ""},
      {"vm.vmdk.hdr", "vm.vmdk", ""},
      {"vm.vmdk:vm-s001.vmdk", "vm.vmdk", "vm-s001.vmdk"},
      {"vm.vmdk:vm-s001.vmdk.img", "vm.vmdk", "vm-s001.vmdk"},
      {"vm.vmdk:vm-flat.vmdk", "vm.vmdk", "vm-flat.vmdk"},
      {"a:b.vmdk:c:d.vmdk.hdr", "a:b.vmdk", "c:d.vmdk"},  // colons on both sides
      {"a:b.vmdk", "a:b.vmdk", ""},
      {"vm.vmdk:", "vm.vmdk:", ""},
      {".vmdk:x.vmdk", ".vmdk:x.vmdk", ""},
      {"disk.raw:x", "disk.raw:x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SnapshotNameOf(c.file), c.snapshotName) << c.file;
    EXPECT_EQ(ExtentNameOf(c.file), c.extent) << c.file;
  }
}

class DiskLayoutsTest : public ::testing::Test {
 protected:
  // A guest disk of 6 MiB (random, with MiB 2 and 6 repeating MiB 1 and
  // MiB 4 of zeros) as a raw image, and an extents map whose tags change
  // at 1, 2, 3, 4 and 5 MiB plus 12 KiB and half a MiB later: ten changes,
  // none on a grain end.
  void SetUp() override {
    std::vector<uint8_t> raw = test_support::RandomBytes(6 * kMiB, 23);
    std::copy(raw.begin(), raw.begin() + kMiB, raw.begin() + kMiB);
    std::copy(raw.begin(), raw.begin() + kMiB, raw.begin() + 5 * kMiB);
    std::fill(raw.begin() + 3 * kMiB, raw.begin() + 4 * kMiB, 0);
    WriteLocalFile(dir / "disk.raw", raw);
    WriteLocalFile(dir / "a.raw", std::vector<uint8_t>(raw.begin(), raw.begin() + 3 * kMiB));
    WriteLocalFile(dir / "b.raw", std::vector<uint8_t>(raw.begin() + 3 * kMiB, raw.end()));
    for (uint64_t i = 0; i < 5; ++i) extents.push_back({(i + 1) * kMiB + 12288, kMiB / 2, 7 + i});
    WriteMap(dir / "disk.map", extents);
  }

  // A split sparse VMDK of two extents of 3 MiB, the way desktop
  // hypervisors split theirs.
  std::string MakeSplit() {
    QemuConvert(dir / "a.raw", "monolithicSparse", dir / "split-s001.vmdk");
    QemuConvert(dir / "b.raw", "monolithicSparse", dir / "split-s002.vmdk");
    WriteText(dir / "split.vmdk", Descriptor("twoGbMaxExtentSparse",
                                             "RW 6144 SPARSE \"split-s001.vmdk\"\n"
                                             "RW 6144 SPARSE \"split-s002.vmdk\"\n"));
    return dir / "split.vmdk";
  }

  // The store's file offsets where the chunks of stored file `name` end.
  std::vector<uint64_t> ChunkEnds(const std::string& name) {
    std::vector<uint64_t> ends;
    uint64_t at = 0;
    for (uint32_t length : test_support::ChunkLengths(store, name)) ends.push_back(at += length);
    return ends;
  }

  static uint64_t SegmentEnds(const CommandRun& run) {
    size_t at = run.out.find("segment ends");
    return at == std::string::npos ? ~0ull : std::stoull(run.out.substr(at + 12));
  }

  test_support::ScratchDir dir;
  std::string store = dir / "store";
  std::vector<Extent> extents;
};

TEST_F(DiskLayoutsTest, EachLayoutComesBackByteForByteFromOneSnapshot) {
  QemuConvert(dir / "disk.raw", "twoGbMaxExtentSparse", dir / "qsplit.vmdk");
  QemuConvert(dir / "disk.raw", "monolithicFlat", dir / "flat.vmdk");
  struct {
    const char* layout;
    std::string disk;
    std::vector<std::string> files;  // the descriptor (or the disk), then its extents
  } cases[] = {
      {"twoGbMaxExtentSparse", MakeSplit(), {"split.vmdk", "split-s001.vmdk", "split-s002.vmdk"}},
      {"twoGbMaxExtentSparse", dir / "qsplit.vmdk", {"qsplit.vmdk", "qsplit-s001.vmdk"}},
      {"monolithicFlat", dir / "flat.vmdk", {"flat.vmdk", "flat-flat.vmdk"}},
      {"raw", dir / "disk.raw", {"disk.raw"}},
  };
  for (const auto& c : cases) {
    CommandRun backup =
        Grainmere({"backup", c.disk, "--store", store, "--extents", dir / "disk.map"});
    ASSERT_EQ(backup.status, 0) << c.disk << ": " << backup.err;
    EXPECT_NE(backup.out.find(std::string("layout          ") + c.layout + ", " +
                              std::to_string(c.files.size()) + " file"),
              std::string::npos)
        << backup.out;
    CommandRun list = Grainmere({"snapshots", c.files[0], "--store", store, "--json"});
    Json snapshots;
    ASSERT_TRUE(JsonReader::Parse(list.out, &snapshots)) << list.out << list.err;
    ASSERT_EQ(snapshots.items.size(), 1u) << c.disk;

    const std::string out = dir / (std::string("out-") + c.layout + "-" + c.files[0]);
    fs::create_directory(out);
    CommandRun restore =
        Grainmere({"restore", c.files[0], "--store", store, "-o", out + "/" + c.files[0]});
    ASSERT_EQ(restore.status, 0) << c.disk << ": " << restore.err;
    size_t restored = 0;
    for (const auto& entry : fs::directory_iterator(out)) {
      ++restored;
      EXPECT_NE(std::find(c.files.begin(), c.files.end(), entry.path().filename()), c.files.end())
          << entry.path();
    }
    EXPECT_EQ(restored, c.files.size()) << c.disk;
    for (const std::string& file : c.files)
      EXPECT_TRUE(ReadLocalFile(out + "/" + file) == ReadLocalFile(dir / file)) << file;
    std::string same, err;
    EXPECT_EQ(
        RunProgram({GRAINMERE_TEST_QEMU_IMG, "compare", "-f", c.files.size() == 1 ? "raw" : "vmdk",
                    "-F", "raw", out + "/" + c.files[0], dir / "disk.raw"},
                   &same, &err),
        0)
        << c.disk << ": " << same << err;
  }
}

// The store ends a flat file's segments itself, where the map's tag
// changes: its chunks end at every change and the backup counts them.
TEST_F(DiskLayoutsTest, FlatAndRawSegmentsEndWhereTheMapsTagChanges) {
  QemuConvert(dir / "disk.raw", "monolithicFlat", dir / "flat.vmdk");
  struct {
    std::string disk;
    std::string storedFile;
  } cases[] = {{dir / "disk.raw", "disk.raw"}, {dir / "flat.vmdk", "flat.vmdk:flat-flat.vmdk"}};
  for (const auto& c : cases) {
    CommandRun mapped =
        Grainmere({"backup", c.disk, "--store", store, "--extents", dir / "disk.map"});
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    EXPECT_EQ(SegmentEnds(mapped), 10u) << mapped.out;
    std::vector<uint64_t> ends = ChunkEnds(c.storedFile);
    for (const Extent& e : extents) {
      for (uint64_t change : {e.start, e.start + e.length})
        EXPECT_NE(std::find(ends.begin(), ends.end(), change), ends.end())
            << c.storedFile << ": no chunk ends at " << change;
    }
    for (std::vector<std::string> unmapped :
         {std::vector<std::string>{"--force"},
          {"--force", "--no-filter", "--extents", dir / "disk.map"}}) {
      std::vector<std::string> args = {"backup", c.disk, "--store", store};
      args.insert(args.end(), unmapped.begin(), unmapped.end());
      CommandRun run = Grainmere(args);
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(SegmentEnds(run), 0u) << unmapped.back() << ": " << run.out;
    }
  }
}

// Each extent of a split VMDK goes through the filter with the part of
// the map that falls inside it, moved down by the extent's start: it ends
// as many segments as the extent file alone with a map of its own range.
TEST_F(DiskLayoutsTest, EachExtentOfASplitDiskGetsItsPartOfTheMap) {
  const std::string split = MakeSplit();
  CommandRun whole = Grainmere({"backup", split, "--store", store, "--extents", dir / "disk.map"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The records inside each extent, written out by hand.
  WriteMap(dir / "s001.map", {{kMiB + 12288, kMiB / 2, 7}, {2 * kMiB + 12288, kMiB / 2, 8}});
  WriteMap(dir / "s002.map",
           {{12288, kMiB / 2, 9}, {kMiB + 12288, kMiB / 2, 10}, {2 * kMiB + 12288, kMiB / 2, 11}});
  uint64_t alone = 0;
  for (const char* extent : {"s001", "s002"}) {
    CommandRun run =
        Grainmere({"backup", dir / ("split-" + std::string(extent) + ".vmdk"), "--store",
                   dir / "alone", "--extents", dir / (std::string(extent) + ".map")});
    ASSERT_EQ(run.status, 0) << run.err;
    alone += SegmentEnds(run);
  }
  EXPECT_GT(alone, 0u);
  EXPECT_EQ(SegmentEnds(whole), alone) << whole.out;
}

TEST_F(DiskLayoutsTest, DisksThatCannotBeKeptAreRefusedBeforeAnythingIsStored) {
  QemuConvert(dir / "disk.raw", "streamOptimized", dir / "stream.vmdk");
  QemuConvert(dir / "disk.raw", "monolithicSparse", dir / "disk.vmdk");
  std::vector<uint8_t> whole = ReadLocalFile(dir / "disk.vmdk");
  WriteLocalFile(dir / "cut.vmdk", std::vector<uint8_t>(whole.begin(), whole.begin() + 2500000));
  WriteMap(dir / "other.map", {{kMiB, kMiB, 1}, {6 * kMiB, kMiB, 2}});
  WriteText(dir / "missing.vmdk",
            Descriptor("twoGbMaxExtentSparse", "RW 12288 SPARSE \"missing-s001.vmdk\"\n"));
  WriteText(dir / "elsewhere.vmdk",
            Descriptor("monolithicFlat", "RW 12288 FLAT \"../disk.raw\" 0\n"));
  WriteText(dir / "delta.vmdk",
            Descriptor("monolithicSparse", "RW 12288 SPARSE \"disk.vmdk\"\n", "9abcdef0"));
  WriteText(dir / "long.vmdk", Descriptor("monolithicFlat", "RW 20000 FLAT \"disk.raw\" 0\n"));

  struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> says;
  } cases[] = {
      {"stream-optimized",
       {dir / "stream.vmdk"},
       {"stream-optimized", "qemu-img convert -O vmdk -o subformat=monolithicSparse"}},
      {"cut short",
       {dir / "cut.vmdk"},
       {"cut.vmdk is damaged or cut short: its grain ", "past the end"}},
      {"map of another disk",
       {dir / "disk.vmdk", "--extents", dir / "other.map"},
       {"other.map is not the extents map of this disk", "(6291456 bytes)"}},
      {"missing extent", {dir / "missing.vmdk"}, {"missing-s001.vmdk"}},
      {"extent in another folder", {dir / "elsewhere.vmdk"}, {"not a file beside it"}},
      {"delta of a parent", {dir / "delta.vmdk"}, {"delta of a parent disk"}},
      {"extent shorter than its descriptor", {dir / "long.vmdk"}, {"disk.raw is shorter"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"backup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--store", store});
    CommandRun run = Grainmere(args);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
    for (const std::string& words : c.says)
      EXPECT_NE(run.err.find(words), std::string::npos) << c.what << ": " << run.err;
    EXPECT_FALSE(fs::exists(store)) << c.what;
  }
  // Into a store that is there, the grain tables are read once the disk
  // is known to have changed since its latest snapshot; a cut copy under
  // the name of the whole one is refused all the same.
  ASSERT_EQ(Grainmere({"backup", dir / "disk.vmdk", "--store", store, "-q"}).status, 0);
  CommandRun cut = Grainmere(
      {"backup", dir / "cut.vmdk", "--store", store, "--name", "disk.vmdk", "--same-disk"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("is damaged or cut short: its grain "), std::string::npos) << cut.err;
  EXPECT_EQ(test_support::QueryIndex(store, "SELECT COUNT(*) FROM snapshots"), 1);
}

// Every file of a split disk is written complete before any appears: one
// that cannot be written leaves none, and standard output cannot take
// several files.
TEST_F(DiskLayoutsTest, ARestoreOfASplitDiskIsAllOrNothing) {
  ASSERT_EQ(Grainmere({"backup", MakeSplit(), "--store", store}).status, 0);
  fs::create_directories(dir / "out/split-s002.vmdk");
  CommandRun blocked =
      Grainmere({"restore", "split.vmdk", "--store", store, "-o", dir / "out/split.vmdk"});
  EXPECT_EQ(blocked.status, 1) << blocked.out;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "out"))
    left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"split-s002.vmdk"});

  CommandRun piped = Grainmere({"restore", "split.vmdk", "--store", store, "-o", "-"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_NE(piped.err.find("a VMDK of 3 files"), std::string::npos) << piped.err;
  EXPECT_TRUE(piped.out.empty());
}

// An extent's name stands for no disk of its own: forget and restore of
// it would act on the whole disk, so they refuse it and name the disk.
TEST_F(DiskLayoutsTest, AnExtentsNameIsRefusedWithTheDisksName) {
  ASSERT_EQ(Grainmere({"backup", MakeSplit(), "--store", store, "-q"}).status, 0);
  const std::vector<std::string> commands[] = {
      {"forget", "split.vmdk:split-s001.vmdk", "--store", store, "--keep-last", "1"},
      {"restore", "split.vmdk:split-s002.vmdk", "--store", store, "-o", dir / "extent.vmdk"},
  };
  for (const auto& args : commands) {
    CommandRun run = Grainmere(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_NE(run.err.find(args[1] + " is a file of split.vmdk: name split.vmdk to " + args[0]),
              std::string::npos)
        << run.err;
  }
  EXPECT_EQ(test_support::QueryIndex(store, "SELECT COUNT(*) FROM snapshots"), 1);
  EXPECT_FALSE(fs::exists(dir / "extent.vmdk"));
}

class DiskHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "vmA");
    fs::create_directories(dir / "vmB");
    test_support::MakeDisk(dir, dir / "vmA/disk.vmdk", dir / "a.map", 2, 1);
    test_support::MakeDisk(dir, dir / "vmB/disk.vmdk", dir / "b.map", 2, 2);
  }
  CommandRun BackUp(const std::string& vm, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"backup", dir / (vm + "/disk.vmdk"), "--store", store, "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Grainmere(args);
  }
  std::string Source(const std::string& vm) {
    return MachineName() + ":" + fs::canonical(dir / (vm + "/disk.vmdk")).string();
  }

  test_support::ScratchDir dir;
  std::string store = dir / "store";
};

// Two disks of one file name are two histories: the second is refused
// under the first one's name, and every snapshot shows where it came from.
TEST_F(DiskHistoryTest, ADiskFromAnotherPathIsRefusedUnderANameThatIsNotItsOwn) {
  ASSERT_EQ(BackUp("vmA").status, 0);
  CommandRun other = BackUp("vmB");
  EXPECT_EQ(other.status, 1);
  for (const std::string& words :
       {Source("vmA"), Source("vmB"), std::string("--name"), std::string("--same-disk")})
    EXPECT_NE(other.err.find(words), std::string::npos) << words << ": " << other.err;
  EXPECT_EQ(test_support::QueryIndex(store, "SELECT COUNT(*) FROM snapshots"), 1);

  ASSERT_EQ(BackUp("vmB", {"--name", "vmB.vmdk"}).status, 0);
  // The same disk, its folder renamed.
  ASSERT_EQ(BackUp("vmB", {"--same-disk"}).status, 0);
  ASSERT_EQ(BackUp("vmB").status, 0) << "the name's latest snapshot came from vmB";

  CommandRun text = Grainmere({"snapshots", "disk.vmdk", "--store", store});
  EXPECT_NE(text.out.find("  " + Source("vmA") + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  " + Source("vmB") + "\n"), std::string::npos) << text.out;
  CommandRun json = Grainmere({"snapshots", "disk.vmdk", "--store", store, "--json"});
  Json snapshots;
  ASSERT_TRUE(JsonReader::Parse(json.out, &snapshots)) << json.out;
  ASSERT_EQ(snapshots.items.size(), 3u);
  EXPECT_EQ(snapshots.items[0]["source"]["path"].text,
            fs::canonical(dir / "vmA/disk.vmdk").string());
  EXPECT_EQ(snapshots.items[0]["source"]["host"].text, MachineName());
  EXPECT_EQ(snapshots.items[2]["source"]["path"].text,
            fs::canonical(dir / "vmB/disk.vmdk").string());
  EXPECT_FALSE(snapshots.items[2]["changed_while_read"].boolean);
}

// A store whose snapshots predate their sources reads them as of unknown
// source, and refuses no backup for them.
TEST_F(DiskHistoryTest, SnapshotsOfAStoreMadeBeforeSourcesShowAnUnknownSource) {
  ASSERT_EQ(BackUp("vmA").status, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store + "/index.sqlite").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DROP TABLE origins", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  CommandRun text = Grainmere({"snapshots", "disk.vmdk", "--store", store});
  EXPECT_NE(text.out.find("  unknown\n"), std::string::npos) << text.out << text.err;
  CommandRun json = Grainmere({"snapshots", "disk.vmdk", "--store", store, "--json"});
  Json snapshots;
  ASSERT_TRUE(JsonReader::Parse(json.out, &snapshots)) << json.out;
  EXPECT_EQ(snapshots.items.at(0)["source"].type, Json::Type::kNull);
  EXPECT_EQ(BackUp("vmB").status, 0);
}

// A disk written while it is read (a running VM) is kept, marked, and the
// backup ends with status 1 and a warning naming the file; for a split
// disk any extent counts.
TEST(ChangedWhileReadTest, AWriteDuringTheReadMarksTheSnapshotAndEndsWithStatusOne) {
  test_support::ScratchDir dir;
  const std::string store = dir / "store";
  WriteLocalFile(dir / "a.raw", test_support::RandomBytes(48 * kMiB, 4));
  WriteLocalFile(dir / "b.raw", test_support::RandomBytes(48 * kMiB, 5));
  QemuConvert(dir / "a.raw", "monolithicSparse", dir / "vm-s001.vmdk");
  QemuConvert(dir / "b.raw", "monolithicSparse", dir / "vm-s002.vmdk");
  WriteText(dir / "vm.vmdk", Descriptor("twoGbMaxExtentSparse",
                                        "RW 98304 SPARSE \"vm-s001.vmdk\"\n"
                                        "RW 98304 SPARSE \"vm-s002.vmdk\"\n"));
  const std::vector<std::string> backup = {test_support::CommandLine({})[0],
                                           "backup",
                                           dir / "vm.vmdk",
                                           "--store",
                                           store,
                                           "--progress",
                                           "--threads",
                                           "1",
                                           "--write-size",
                                           "64K",
                                           "--force"};
  ASSERT_EQ(Grainmere(std::vector<std::string>(backup.begin() + 1, backup.end())).status, 0);

  RunningProgram running;
  ProgramOptions options;
  options.environment.push_back(test_support::QuietLeakOptions());
  ASSERT_TRUE(running.Start(backup, options));
  ASSERT_TRUE(running.WaitForOutput("25%", 60000)) << running.err();
  {
    // The guest rewrites a byte of the second extent, as it was.
    std::fstream extent(dir / "vm-s002.vmdk", std::ios::in | std::ios::out | std::ios::binary);
    extent.seekp(1 << 20);
    char byte = 0;
    extent.read(&byte, 1);
    extent.seekp(1 << 20);
    extent.write(&byte, 1);
  }
  EXPECT_EQ(running.Wait(), 1) << running.err();
  for (const char* words : {"vm-s002.vmdk changed while it was read", "snapshot 2 is kept",
                            "back up a stopped VM or a hypervisor snapshot"})
    EXPECT_NE(running.err().find(words), std::string::npos) << words << ": " << running.err();
  EXPECT_NE(running.out().find("  snapshot        2\n"), std::string::npos) << running.out();

  CommandRun json = Grainmere({"snapshots", "vm.vmdk", "--store", store, "--json"});
  Json snapshots;
  ASSERT_TRUE(JsonReader::Parse(json.out, &snapshots)) << json.out;
  ASSERT_EQ(snapshots.items.size(), 2u);
  EXPECT_FALSE(snapshots.items[0]["changed_while_read"].boolean);
  EXPECT_TRUE(snapshots.items[1]["changed_while_read"].boolean);
  CommandRun text = Grainmere({"snapshots", "vm.vmdk", "--store", store});
  EXPECT_NE(text.out.find("(changed while read)\n"), std::string::npos) << text.out;
}

// On the demonstration's guest (two generations of an ext4 disk and their
// maps), a raw image and a flat VMDK whose segments the store ends at the
// map gain as much from generation 1 for generation 2 as the sparse VMDK
// does through the filter; without the map they gain far less.
TEST(GuestLayoutsTest, FlatAndRawDisksWithAMapGainWhatTheFilterGains) {
  test_support::ScratchDir dir;
  CommandRun demo = Grainmere({"demo", "--keep", "--scratch", dir.path()});
  ASSERT_EQ(demo.status, 0) << demo.err;
  const std::string kept = "files kept in ";
  size_t at = demo.out.find(kept);
  ASSERT_NE(at, std::string::npos) << demo.out;
  const std::string guest =
      demo.out.substr(at + kept.size(), demo.out.find('\n', at) - at - kept.size());
  for (int g : {1, 2}) {
    const std::string gen = guest + "/gen" + std::to_string(g);
    fs::create_directory(gen + "-flat");
    QemuConvert(gen + ".raw", "monolithicFlat", gen + "-flat/guest.vmdk");
  }
  auto storedBytes = [](const std::string& store) {
    CommandRun stats = Grainmere({"stats", "--store", store, "--json"});
    Json json;
    EXPECT_TRUE(JsonReader::Parse(stats.out, &json)) << stats.out << stats.err;
    return json["total"]["stored_bytes"].number;
  };
  // The bytes that generation 2 adds to a store holding generation 1.
  auto added = [&](const std::string& label, const std::string& suffix, bool mapped) {
    const std::string store = dir / ("store-" + label);
    std::vector<double> stored;
    for (int g : {1, 2}) {
      const std::string gen = guest + "/gen" + std::to_string(g);
      std::vector<std::string> args = {"backup",      gen + suffix, "--store", store,
                                       "--chunker",   "fixed",      "--name",  "guest.vmdk",
                                       "--same-disk", "-q"};
      if (mapped) args.insert(args.end(), {"--extents", gen + ".map"});
      CommandRun run = Grainmere(args);
      EXPECT_EQ(run.status, 0) << label << ": " << run.err;
      stored.push_back(storedBytes(store));
    }
    return stored[1] - stored[0];
  };
  const double filtered = added("sparse", ".vmdk", true);
  for (const char* suffix : {".raw", "-flat/guest.vmdk"}) {
    const double mapped = added(std::string("mapped") + suffix[1], suffix, true);
    const double unmapped = added(std::string("unmapped") + suffix[1], suffix, false);
    EXPECT_LT(std::abs(mapped - filtered), filtered / 10)
        << suffix << ": " << mapped << " vs " << filtered;
    EXPECT_GT(unmapped, 5 * mapped) << suffix;
  }
}

}  // namespace
}  // namespace grainmere_host
