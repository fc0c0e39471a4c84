// The grainmere command end to end: qemu-made VMDKs backed up through the
// loaded filter module and restored byte for byte, the listing the filter
// shows, and bad input refused with one line and the store left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "host/backup_job.h"
#include "host/little_endian.h"
#include "host/platform/child_process.h"
#include "host/store.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using testing::RandomBytes;
using testing::ReadLocalFile;
using testing::ScratchDir;
using testing::WriteLocalFile;

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

CommandRun Grainmere(std::vector<std::string> args) {
  args.insert(args.begin(), GRAINMERE_TEST_CLI_PATH);
  // Under the leak checker the command must not add its report of the
  // filters it keeps for the life of the process to what it prints.
  const char* leakOptions = std::getenv("LSAN_OPTIONS");
  std::string quiet = std::string("LSAN_OPTIONS=") + (leakOptions != nullptr ? leakOptions : "") +
                      ":print_suppressions=0";
  CommandRun run;
  run.status = RunProgram(args, &run.out, &run.err, {quiet});
  return run;
}

// A disk of 8 MiB: 2 MiB of data A, 1 MiB of zeros, 2 MiB of data B, A
// again, 1 MiB of zeros; as a monolithic sparse VMDK made by qemu-img. Its
// extents map has one extent per 1 MiB, tags changing every 2 MiB.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> a = RandomBytes(2 << 20, 1);
    std::vector<uint8_t> b = RandomBytes(2 << 20, 2);
    std::vector<uint8_t> raw = a;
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
    std::vector<uint8_t> map(8 * 24);
    for (uint64_t i = 0; i < 8; ++i) {
      WriteLe64(map.data() + 24 * i, (i + 1) << 20);  // a record at 0 takes no part
      WriteLe64(map.data() + 24 * i + 8, 1 << 20);
      WriteLe64(map.data() + 24 * i + 16, i / 2);
    }
    WriteLocalFile(mapPath, map);
  }

  // What a failed command must leave unchanged.
  std::string Snapshot(const std::string& storeDir) {
    std::ostringstream text;
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storeDir)) {
      std::string path = entry.path().string();
      if (path.find("index.sqlite") != std::string::npos ||
          path.find("store.log") != std::string::npos)
        continue;
      entries.push_back(path + " " +
                        (entry.is_regular_file() ? std::to_string(entry.file_size()) : "dir"));
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& e : entries) text << e << "\n";
    CommandRun ls = Grainmere({"ls", "--store", storeDir, "--no-filter"});
    CommandRun stats = Grainmere({"stats", "--store", storeDir});
    text << ls.status << ls.out << stats.status << stats.out;
    return text.str();
  }

  ScratchDir dir;
  std::string vmdk = dir / "disk.vmdk";
  std::string mapPath = dir / "disk.map";
  std::string store = dir / "store";
};

TEST_F(CommandTest, BackupAndRestoreThroughTheFilterAreByteExact) {
  std::vector<uint8_t> original = ReadLocalFile(vmdk);
  std::vector<uint8_t> map = ReadLocalFile(mapPath);
  for (const char* chunker : {"fixed", "cdc"}) {
    std::string storeDir = store + "-" + chunker;
    CommandRun backup = Grainmere({"backup", vmdk, "--store", storeDir, "--extents", mapPath,
                                   "--chunker", chunker, "--chunk", "64K"});
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_NE(backup.out.find("header and image side files"), std::string::npos) << backup.out;
    EXPECT_EQ(ReadLocalFile(mapPath), map) << "the given extents map is left alone";
    EXPECT_TRUE(std::filesystem::is_empty(storeDir + "/tmp")) << "the private copy is gone";

    CommandRun restore =
        Grainmere({"restore", "disk.vmdk", "--store", storeDir, "-o", dir / "out.vmdk"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_TRUE(ReadLocalFile(dir / "out.vmdk") == original) << chunker;

    CommandRun ls = Grainmere({"ls", "--store", storeDir});
    ASSERT_EQ(ls.status, 0) << ls.err;
    std::istringstream lines(ls.out);
    uint64_t size = 0;
    std::string name, rest;
    lines >> size >> name;
    std::getline(lines >> std::ws, rest);
    EXPECT_EQ(name, "disk.vmdk") << ls.out;
    EXPECT_EQ(size, original.size()) << ls.out;
    EXPECT_TRUE(rest.empty() && lines.eof()) << "one file listed: " << ls.out;

    CommandRun plain = Grainmere({"ls", "--store", storeDir, "--no-filter"});
    EXPECT_NE(plain.out.find("disk.vmdk.hdr"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("disk.vmdk.img"), std::string::npos) << plain.out;
  }
}

TEST_F(CommandTest, TheJobsReportSegmentsAndDedup) {
  BackupOptions options;
  options.storeDir = store;
  options.vmdkPath = vmdk;
  options.extentsMapPath = mapPath;
  options.writeSize = 65536;
  options.modulePath = GRAINMERE_TEST_MODULE_PATH;
  BackupReport first;
  std::string error;
  ASSERT_TRUE(BackupVmdk(options, &first, &error)) << error;
  EXPECT_TRUE(first.splitByFilter);
  EXPECT_GT(first.segmentEnds, 0u) << "the extents' tags change every 2 MiB";
  EXPECT_GE(first.chunksExisting, (2u << 20) / kFixedChunkBytes) << "data A twice";
  EXPECT_EQ(first.bytes, ReadLocalFile(vmdk).size());

  options.nameInStore = "copy.vmdk";
  BackupReport second;
  ASSERT_TRUE(BackupVmdk(options, &second, &error)) << error;
  EXPECT_EQ(second.chunksNew, 0u);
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
  EXPECT_EQ(names, (std::vector<std::string>{"copy.vmdk.hdr", "copy.vmdk.img", "disk.vmdk"}));
  uint64_t bytes = 0;
  ASSERT_TRUE(RestoreFile(store, "disk.vmdk", dir / "plain.vmdk", true, GRAINMERE_TEST_MODULE_PATH,
                          ProgressFn(), &bytes, &error))
      << error;
  EXPECT_TRUE(ReadLocalFile(dir / "plain.vmdk") == ReadLocalFile(vmdk));
}

TEST_F(CommandTest, BadInputGetsOneLineAndLeavesTheStoreAsItWas) {
  ASSERT_EQ(Grainmere({"backup", vmdk, "--store", store}).status, 0);
  std::filesystem::create_directory(dir / "other");
  WriteLocalFile(dir / "other/file", {1, 2, 3});
  std::vector<uint8_t> vmdkBytes = ReadLocalFile(vmdk);
  WriteLocalFile(dir / "short.vmdk",
                 std::vector<uint8_t>(vmdkBytes.begin(), vmdkBytes.begin() + 300));
  WriteLocalFile(dir / "odd.map", std::vector<uint8_t>(100, 1));
  WriteLocalFile(dir / "empty.map", {});
  // A backup elsewhere holds the side file of busy.vmdk open for writing.
  std::unique_ptr<Store> holder = testing::OpenStore(store);
  WideString busy = testing::W("busy.vmdk.hdr");
  uint32_t handle = 0;
  ASSERT_EQ(holder->Create(busy.c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle, nullptr, nullptr),
            0u);

  struct {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"missing VMDK", {"backup", dir / "none.vmdk", "--store", store}, "cannot open"},
      {"unreadable VMDK", {"backup", dir / "other", "--store", store}, "cannot open"},
      {"raw disk", {"backup", dir / "disk.raw", "--store", store}, "not a hosted-sparse VMDK"},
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
      {"name with a path",
       {"backup", vmdk, "--store", store, "--name", "../x.vmdk"},
       "cannot be a name"},
      {"other chunker",
       {"backup", vmdk, "--store", store, "--chunker", "cdc"},
       "uses the fixed chunker"},
      {"write size", {"backup", vmdk, "--store", store, "--chunk", "0"}, "--chunk"},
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
      {"stats of no store", {"stats", "--store", dir / "nowhere"}, "is not a store"},
  };
  std::string before = Snapshot(store);
  std::string otherBefore = Snapshot(dir / "other");
  for (const auto& c : cases) {
    CommandRun run = Grainmere(c.args);
    EXPECT_NE(run.status, 0) << c.what;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
    EXPECT_TRUE(run.out.empty()) << c.what << ": " << run.out;
  }
  EXPECT_EQ(Snapshot(store), before);
  EXPECT_EQ(Snapshot(dir / "other"), otherBefore);
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_EQ(holder->Close(handle, kCloseDiscard), 0u);
}

}  // namespace
}  // namespace grainmere_host
