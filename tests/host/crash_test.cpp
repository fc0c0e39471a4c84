// A store whose writer is killed at random moments reopens with every
// committed file intact and no unfinished one visible; a pack that could
// not be forced to storage fails every later commit; an index write that
// runs out of memory part way leaves the index as it was and free for
// other connections; a commit on a full disk says so.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "jobs/backup_job.h"
#include "jobs/restore_job.h"
#include "jobs/store_jobs.h"
#include "platform/process_heap.h"
#include "store/store.h"
#include "store/store_index.h"
#include "platform/host/child_process.h"
#include "tests/host/host_test_support.h"

// Forcing a pack file to storage fails once when gPackSyncFailures is set,
// as the kernel reports a write-back error once and a later fdatasync of
// the same file then succeeds with the bytes it could not write gone.
std::atomic<int> gPackSyncFailures{0};

extern "C" int fdatasync(int fd) {
  using Sync = int (*)(int);
  static const Sync real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n > 5 && std::memcmp(target + n - 5, ".pack", 5) == 0 && gPackSyncFailures > 0) {
    --gPackSyncFailures;
    real(fd);
    errno = EIO;
    return -1;
  }
  return real(fd);
}

// While gIndexWalFull is set, every write to an index's write-ahead log
// fails as on a full disk. SQLite writes its files with pwrite64, pwrite
// or write, depending on how it was built; all three are taken.
std::atomic<bool> gIndexWalFull{false};

namespace {

bool IsFullIndexLog(int fd) {
  if (!gIndexWalFull) return false;
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  constexpr char kSuffix[] = "index.sqlite-wal";
  constexpr ssize_t kLength = sizeof kSuffix - 1;
  return n > kLength && std::memcmp(target + n - kLength, kSuffix, kLength) == 0;
}

}  // namespace

extern "C" ssize_t pwrite64(int fd, const void* data, size_t n, off64_t offset) {
  using Write = ssize_t (*)(int, const void*, size_t, off64_t);
  static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "pwrite64"));
  if (IsFullIndexLog(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, data, n, offset);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  using Write = ssize_t (*)(int, const void*, size_t, off_t);
  static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "pwrite"));
  if (IsFullIndexLog(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, data, n, offset);
}

extern "C" ssize_t write(int fd, const void* data, size_t n) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  if (IsFullIndexLog(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, data, n);
}

namespace grainmere_host {
namespace {

using test_support::RandomBytes;

size_t SizeFor(uint64_t n) { return 50000 + static_cast<size_t>(n * 7919 % 40) * 60000; }

// Version n of a file: its number in the first 8 bytes, then fixed data.
std::vector<uint8_t> Version(uint64_t n) {
  std::vector<uint8_t> data = RandomBytes(SizeFor(n), n);
  std::memcpy(data.data(), &n, sizeof n);
  return data;
}

// Writes new files and new versions of "shared" until killed, reporting
// each name after its Close returned 0.
int Writer(const std::string& storeDir, uint64_t first, const ReportFn& report) {
  std::string error;
  std::unique_ptr<Store> store = Store::Open(storeDir, StoreOptions(), &error);
  if (!store) return 3;
  for (uint64_t n = first;; ++n) {
    std::string name = n % 3 == 0 ? "shared" : "file-" + std::to_string(n);
    if (test_support::WriteWhole(store.get(), name, Version(n), 65536, {SizeFor(n) / 3}) != 0) return 4;
    report(name + " " + std::to_string(n));
  }
}

TEST(CrashSafety, KilledWritersLeaveTheLastCommittedState) {
  test_support::ScratchDir dir;
  std::string storeDir = dir / "store";
  test_support::MakeStore(storeDir, ChunkerKind::kCdc);
  std::mt19937 random(1234);
  std::map<std::string, uint64_t> reported;  // name -> latest version reported
  uint64_t next = 0;
  int commitsSeen = 0;
  for (int round = 0; round < 8; ++round) {
    ChildProcess child;
    uint64_t first = next;
    ASSERT_TRUE(
        child.Start([&](const ReportFn& report) { return Writer(storeDir, first, report); }));
    // Kill after 0 to 2 commits and a random time more, so that kills land
    // anywhere in a file's writes, its commit or the next open.
    int commits = static_cast<int>(random() % 3);
    std::string line;
    auto note = [&]() {
      std::string name = line.substr(0, line.find(' '));
      uint64_t n = std::stoull(line.substr(line.find(' ') + 1));
      reported[name] = n;
      next = std::max(next, n + 1);
      ++commitsSeen;
    };
    for (int i = 0; i < commits && child.ReadLine(&line); ++i) note();
    child.KillAfter(random() % 40000);
    while (child.ReadLine(&line)) note();
    EXPECT_EQ(child.Wait(), 128 + 9) << "round " << round;
    next += 2;  // versions the killed writer may have committed unreported

    std::unique_ptr<Store> store = test_support::OpenStore(storeDir);
    FileInfoRecord* records = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(store->ListDirectory(0, &records, &count), 0u);
    std::map<std::string, uint64_t> listed;
    for (uint32_t i = 0; i < count; ++i) {
      WideString wide = records[i].NameString();
      listed[std::string(wide.begin(), wide.end())] = records[i].Size();
    }
    grainmere::ProcessHeapRelease(records);
    for (const auto& entry : reported) {
      EXPECT_EQ(listed.count(entry.first), 1u) << entry.first << " was committed, round " << round;
    }
    for (const auto& entry : listed) {
      uint32_t result = 0;
      std::vector<uint8_t> data = test_support::ReadWhole(store.get(), entry.first, &result);
      ASSERT_EQ(result, 0u) << entry.first;
      ASSERT_GE(data.size(), 8u) << entry.first;
      uint64_t n = 0;
      std::memcpy(&n, data.data(), sizeof n);
      EXPECT_TRUE(data == Version(n)) << entry.first << " is not a whole version, round " << round;
      auto known = reported.find(entry.first);
      if (known != reported.end()) {
        EXPECT_GE(n, known->second) << entry.first;
      }
      if (entry.first != "shared") {
        EXPECT_EQ(entry.first, "file-" + std::to_string(n));
      }
    }
  }
  EXPECT_GE(commitsSeen, 4) << "the writers got files committed";
}

// Backups through the filter, killed at random points: a VMDK is its two
// side files, and they appear together or not at all.
TEST(CrashSafety, KilledBackupsLeaveWholeVmdksOnly) {
  test_support::ScratchDir dir;
  std::string storeDir = dir / "store";
  std::vector<std::string> vmdks;
  for (uint64_t seed : {1, 2}) {
    std::vector<uint8_t> raw = RandomBytes(3 << 20, seed);
    std::fill(raw.begin() + static_cast<std::ptrdiff_t>(seed << 20), raw.begin() + (5 << 19), 0);
    std::string base = dir / ("disk" + std::to_string(seed));
    test_support::WriteLocalFile(base + ".raw", raw);
    std::string out, err;
    ASSERT_EQ(RunProgram({GRAINMERE_TEST_QEMU_IMG, "convert", "-f", "raw", "-O", "vmdk", "-o",
                          "subformat=monolithicSparse", base + ".raw", base + ".vmdk"},
                         &out, &err),
              0)
        << err;
    vmdks.push_back(base + ".vmdk");
  }
  std::vector<std::vector<uint8_t>> sources = {test_support::ReadLocalFile(vmdks[0]),
                                               test_support::ReadLocalFile(vmdks[1])};
  std::string error;
  ASSERT_TRUE(CreateStore(storeDir, ChunkerKind::kFixed, &error)) << error;
  std::mt19937 random(99);
  std::set<std::string> reported;
  uint64_t next = 0;
  for (int round = 0; round < 5; ++round) {
    ChildProcess child;
    uint64_t first = next;
    ASSERT_TRUE(child.Start([&](const ReportFn& report) {
      for (uint64_t n = first;; ++n) {
        BackupOptions options;
        options.storeDir = storeDir;
        options.vmdkPath = vmdks[n % 2];
        options.nameInStore = n % 3 == 0 ? "replaced.vmdk" : "disk-" + std::to_string(n) + ".vmdk";
        // replaced.vmdk takes both disks in turn.
        options.sameDisk = true;
        options.modulePath = GRAINMERE_TEST_MODULE_PATH;
        options.writeSize = 65536;
        BackupReport backupReport;
        std::string failure;
        if (!BackupVmdk(options, &backupReport, &failure) || !backupReport.splitByFilter) return 4;
        report(options.nameInStore);
      }
    }));
    int commits = static_cast<int>(random() % 3);
    std::string line;
    for (int i = 0; i < commits && child.ReadLine(&line); ++i) reported.insert(line);
    child.KillAfter(random() % 30000);
    while (child.ReadLine(&line)) reported.insert(line);
    EXPECT_EQ(child.Wait(), 128 + 9) << "round " << round;
    next += 40;

    std::vector<ListedFile> stored;
    ASSERT_TRUE(ListStore(storeDir, false, "", &stored, &error)) << error;
    std::set<std::string> names;
    for (const ListedFile& file : stored) names.insert(file.name);
    for (const std::string& name : names) {
      const std::string suffix = name.substr(name.size() - 4);
      std::string partner = name.substr(0, name.size() - 4) + (suffix == ".hdr" ? ".img" : ".hdr");
      EXPECT_TRUE((suffix == ".hdr" || suffix == ".img") && names.count(partner) == 1)
          << name << " without its partner, round " << round;
    }
    std::vector<ListedFile> vmdkList;
    ASSERT_TRUE(ListStore(storeDir, true, GRAINMERE_TEST_MODULE_PATH, &vmdkList, &error)) << error;
    std::set<std::string> listed;
    for (const ListedFile& file : vmdkList) {
      listed.insert(file.name);
      ASSERT_TRUE(RestoreFile(storeDir, file.name, dir / "out.vmdk", true,
                              GRAINMERE_TEST_MODULE_PATH, ProgressFn(), nullptr, &error))
          << error;
      std::vector<uint8_t> restored = test_support::ReadLocalFile(dir / "out.vmdk");
      EXPECT_TRUE(restored == sources[0] || restored == sources[1])
          << file.name << " is not one whole backup, round " << round;
    }
    for (const std::string& name : reported) {
      EXPECT_EQ(listed.count(name), 1u) << name << " was committed, round " << round;
    }
  }
  EXPECT_GE(reported.size(), 3u);
}

// A pack that could not be forced to storage may have lost bytes, so no
// later commit may name them: not one whose own forcing then succeeds,
// not one after a Flush that failed, not one whose rows were written ahead
// after such a failure.
TEST(CrashSafety, AFailedPackSyncFailsEveryLaterCommit) {
  struct {
    const char* what;
    unsigned threads;
    bool flush;  // a Flush sees the failure before the Close
  } cases[] = {
      {"the failure at a Flush", 1, true},
      {"the failure while rows are written ahead", 4, false},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir dir;
    std::string storeDir = dir / "store";
    std::string error;
    ASSERT_TRUE(CreateStoreFolder(storeDir, ChunkerKind::kFixed, &error)) << error;
    StoreOptions options;
    options.threads = c.threads;
    options.earlyRowChunks = 20;
    std::unique_ptr<Store> store = Store::Open(storeDir, options, &error);
    ASSERT_TRUE(store) << error;
    ASSERT_EQ(test_support::WriteWhole(store.get(), "before", RandomBytes(1 << 20, 1)), 0u);

    std::vector<uint8_t> data = RandomBytes(2 << 20, 2);
    uint32_t handle = 0;
    ASSERT_EQ(store->Create(test_support::W("after").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle,
                            nullptr, nullptr),
              0u);
    uint32_t count = 0;
    gPackSyncFailures = 1;
    ASSERT_EQ(store->Write(handle, 0, 0, static_cast<uint32_t>(data.size()), data.data(), &count),
              0u);
    uint8_t first = 0;
    ASSERT_EQ(store->Read(handle, 0, 0, 1, &first, &count), 0u);  // every chunk in the packs
    if (c.flush) {
      EXPECT_NE(store->Flush(handle, 0), 0u) << c.what;
    }
    EXPECT_EQ(gPackSyncFailures, 0) << c.what << ": the pack was not forced";
    gPackSyncFailures = 0;
    EXPECT_NE(store->Close(handle, 0), 0u) << c.what;
    EXPECT_NE(test_support::WriteWhole(store.get(), "later", RandomBytes(1 << 20, 3)), 0u)
        << c.what;
    store.reset();

    store = test_support::OpenStore(storeDir);
    FileInfoRecord record;
    EXPECT_EQ(store->QueryInfo(test_support::W("before").c_str(), &record), 0u) << c.what;
    EXPECT_EQ(store->QueryInfo(test_support::W("after").c_str(), &record), 2u) << c.what;
  }
}

// A commit whose index write finds the disk full says the disk is full
// (112, not a write fault), commits nothing, and the store commits again
// once there is room.
TEST(CrashSafety, ACommitOnAFullDiskSaysSoAndCommitsNothing) {
  test_support::ScratchDir dir;
  std::string storeDir = dir / "store";
  std::string error;
  ASSERT_TRUE(CreateStoreFolder(storeDir, ChunkerKind::kFixed, &error)) << error;
  std::unique_ptr<Store> store = test_support::OpenStore(storeDir);
  ASSERT_TRUE(store);
  std::vector<uint8_t> data = RandomBytes(1 << 20, 4);
  uint32_t handle = 0;
  ASSERT_EQ(store->Create(test_support::W("f").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle,
                          nullptr, nullptr),
            0u);
  uint32_t count = 0;
  ASSERT_EQ(store->Write(handle, 0, 0, static_cast<uint32_t>(data.size()), data.data(), &count),
            0u);
  gIndexWalFull = true;
  const uint32_t closed = store->Close(handle, 0);
  gIndexWalFull = false;
  EXPECT_EQ(closed, gm_result::kDiskFull);
  FileInfoRecord record;
  EXPECT_EQ(store->QueryInfo(test_support::W("f").c_str(), &record), 2u) << "nothing committed";

  ASSERT_EQ(test_support::WriteWhole(store.get(), "f", data), 0u);
  uint32_t result = 1;
  EXPECT_TRUE(test_support::ReadWhole(store.get(), "f", &result) == data);
  EXPECT_EQ(result, 0u);
}

// The index's two writes of a backup, the chunk rows written ahead and the
// commit, each run with the Nth allocation failing, for N = 0, 1, ...
// until one runs through: each failure leaves the index as it was, with no
// transaction left open that would keep the write lock from every other
// connection (the commit's from the rows written ahead, and the reverse).
TEST(CrashSafety, AnIndexWriteOutOfMemoryLeavesTheIndexAsItWasAndUnlocked) {
  test_support::ScratchDir dir;
  const std::string path = dir / "index.sqlite";
  std::string error;
  ASSERT_TRUE(StoreIndex::Create(path, ChunkerKind::kFixed, &error)) << error;
  StoreIndex index;
  ChunkerKind chunker;
  ASSERT_TRUE(index.Open(path, IndexAccess::kReadWrite, &chunker, &error)) << error;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  auto rows = [other](const char* table) {
    sqlite3_stmt* count = nullptr;
    std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    int64_t n = -1;
    if (sqlite3_prepare_v2(other, sql.c_str(), -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW)
      n = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    return n;
  };

  std::vector<std::pair<ChunkHash, ChunkLocation>> chunks(3);
  std::vector<RecipeChunk> recipe(4);
  for (size_t i = 0; i < chunks.size(); ++i) {
    chunks[i].first.bytes[0] = static_cast<uint8_t>(i + 1);
    chunks[i].second.pack = 1;
    chunks[i].second.offset = 64 + 100 * i;
    chunks[i].second.rawBytes = chunks[i].second.storedBytes = 50;
    recipe[i].hash.bytes[1] = static_cast<uint8_t>(i + 1);  // chunks the commit adds
    recipe[i].location = chunks[i].second;
  }
  recipe[3] = recipe[0];
  SnapshotToCommit snapshot;
  snapshot.name = "disk";
  snapshot.files.push_back({"disk", 200, ContentHash(), &recipe});
  const std::vector<SnapshotToCommit> snapshots = {snapshot};
  const ChunkIdLookup known = [](const ChunkHash&) -> int64_t { return 0; };

  const struct {
    const char* what;
    std::function<bool()> write;
    const char* table;  // the table the write adds to
  } cases[] = {
      {"rows written ahead",
       [&] {
         std::vector<int64_t> ids;
         return index.AddChunks(chunks, &ids, &error);
       },
       "chunks"},
      {"a commit", [&] { return index.Commit(snapshots, nullptr, &error, &known); }, "snapshots"},
  };
  for (const auto& c : cases) {
    const int64_t before = rows(c.table);
    bool ran = false;
    for (long n = 0; !ran && n < 10000; ++n) {
      test_support::FailAllocationAfter(n);
      try {
        ran = c.write();
        test_support::FailAllocationAfter(-1);
        ASSERT_TRUE(ran) << c.what << ": " << error;
      } catch (const std::bad_alloc&) {
        test_support::FailAllocationAfter(-1);
      }
      if (ran) break;
      ASSERT_EQ(rows(c.table), before) << c.what << ", allocation " << n;
      ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr),
                SQLITE_OK)
          << c.what << " holds the write lock after allocation " << n << " failed";
    }
    EXPECT_TRUE(ran) << c.what;
    EXPECT_GT(rows(c.table), before) << c.what;
  }
  sqlite3_close(other);
}

}  // namespace
}  // namespace grainmere_host
