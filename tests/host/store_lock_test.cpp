// A job holds the store by its lock as the backend holds it, not by a path:
// a job whose lock was lost (its lease broken, its lock file removed or
// replaced) commits nothing, so that a prune that took the lock meanwhile
// cannot leave a snapshot naming chunks it deleted. And the store over a
// backend that fails any one call: a clean error, and a store that still
// checks sound.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "backends/faulty_backend.h"
#include "backends/local_backend.h"
#include "store/store.h"
#include "tests/host/command_fixture.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;
using grainmere_backends::BackendErrorKind;
using grainmere_backends::FaultyBackend;
using grainmere_backends::LocalBackend;
using test_support::RandomBytes;
using test_support::ScratchDir;
using test_support::W;

// A store folder over a local backend wrapped in a fault injector.
struct FaultyStore {
  explicit FaultyStore(const std::string& dir)
      : local(std::make_shared<LocalBackend>(dir)),
        faulty(std::make_shared<FaultyBackend>(local.get())) {}
  std::unique_ptr<Store> Open(std::string* error) {
    StoreOptions options;
    options.backend = faulty;
    return Store::Open(local->folder(), options, error);
  }
  std::shared_ptr<LocalBackend> local;  // outlives the wrapper
  std::shared_ptr<FaultyBackend> faulty;
};

// Prunes `dir` with a store of its own; the report to *report.
bool Prune(const std::string& dir, PruneReport* report, std::string* error) {
  StoreOptions options;
  options.access = StoreAccess::kExclusive;
  std::unique_ptr<Store> store = Store::Open(dir, options, error);
  return store != nullptr && store->Prune(ProgressFn(), report, error);
}

// Checks `dir` (every chunk read) with a store of its own: true when sound.
bool CheckedSound(const std::string& dir, std::string* what) {
  std::unique_ptr<Store> store = Store::Open(dir, StoreOptions(), what);
  CheckReport report;
  if (store == nullptr || !store->Check(true, ProgressFn(), &report, what)) return false;
  for (const CheckProblem& problem : report.problems) *what += problem.text + "; ";
  return report.Sound();
}

TEST(StoreLock, AJobWhoseLockWasLostCommitsNothingThatAPruneMayHaveTaken) {
  struct {
    const char* what;
    std::function<void(FaultyStore*, const std::string& lockFile)> lose;
  } cases[] = {
      {"the lease broken", [](FaultyStore* s, const std::string&) { s->faulty->BreakLeases(); }},
      {"the lock file removed", [](FaultyStore*, const std::string& f) { fs::remove(f); }},
      {"the lock file replaced",
       [](FaultyStore*, const std::string& f) {
         fs::remove(f);
         std::fclose(std::fopen(f.c_str(), "w"));
       }},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string storeDir = dir / "store";
    std::string error;
    ASSERT_TRUE(CreateStoreFolder(storeDir, ChunkerKind::kFixed, &error)) << error;
    FaultyStore faulty(storeDir);
    std::unique_ptr<Store> store = faulty.Open(&error);
    ASSERT_TRUE(store) << error;
    const std::vector<uint8_t> kept = RandomBytes(1 << 20, 1);
    ASSERT_EQ(test_support::WriteWhole(store.get(), "kept", kept), 0u) << c.what;

    // A second file is written into the pack, then the lock is lost and a
    // prune takes the store: nothing names that file's chunks, so the prune
    // rewrites the pack without them.
    uint32_t handle = 0, count = 0;
    const std::vector<uint8_t> late = RandomBytes(4 << 20, 2);
    ASSERT_EQ(store->Create(W("late").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle, nullptr,
                            nullptr),
              0u);
    ASSERT_EQ(store->Write(handle, 0, 0, static_cast<uint32_t>(late.size()), late.data(), &count),
              0u);
    uint8_t byte = 0;
    ASSERT_EQ(store->Read(handle, 0, 0, 1, &byte, &count), 0u);  // every chunk in the pack
    // With its lookups done, the writer keeps no read of the index open
    // that the prune's compaction would wait for.
    std::vector<SnapshotInfo> snapshots;
    ASSERT_TRUE(store->ListSnapshots("kept", &snapshots, &error)) << error;
    c.lose(&faulty, storeDir + "/" + kStoreLockPath);
    PruneReport pruned;
    ASSERT_TRUE(Prune(storeDir, &pruned, &error)) << c.what << ": " << error;
    EXPECT_EQ(pruned.packsDeleted, 1u) << c.what;

    EXPECT_EQ(store->Close(handle, 0), gm_result::kWriteFault) << c.what;
    FileInfoRecord record;
    EXPECT_EQ(store->QueryInfo(W("late").c_str(), &record), gm_result::kFileNotFound) << c.what;
    store.reset();

    std::string why;
    EXPECT_TRUE(CheckedSound(storeDir, &why)) << c.what << ": " << why;
    std::unique_ptr<Store> reopened = test_support::OpenStore(storeDir);
    uint32_t result = 1;
    EXPECT_TRUE(test_support::ReadWhole(reopened.get(), "kept", &result) == kept) << c.what;
    EXPECT_EQ(reopened->QueryInfo(W("late").c_str(), &record), gm_result::kFileNotFound);
  }
}

// Fails the Nth call to the backend of a job that commits a file over one
// already stored, for N = 1, 2, ... until a run needs no fault: every run
// ends in success or a clean error, and the store, reopened without
// faults, checks sound with each file whole or absent.
TEST(StoreLock, AFailingBackendCallAtAnyPointLeavesASoundStore) {
  const std::vector<uint8_t> first = RandomBytes(1 << 20, 3);
  const std::vector<uint8_t> second = RandomBytes(3 << 20, 4);
  bool ranThrough = false;
  for (uint64_t n = 1; n < 500 && !ranThrough; ++n) {
    ScratchDir dir;
    const std::string storeDir = dir / "store";
    std::string error;
    ASSERT_TRUE(CreateStoreFolder(storeDir, ChunkerKind::kCdc, &error)) << error;
    {
      std::unique_ptr<Store> plain = test_support::OpenStore(storeDir);
      ASSERT_EQ(test_support::WriteWhole(plain.get(), "first", first), 0u);
    }
    FaultyStore faulty(storeDir);
    faulty.faulty->FailNth(n, grainmere_backends::kOpAll, BackendErrorKind::kIo);
    {
      std::unique_ptr<Store> store = faulty.Open(&error);
      uint32_t result = store == nullptr ? 1 : test_support::WriteWhole(store.get(), "second", second);
      ranThrough = !faulty.faulty->Fired();
      if (ranThrough) {
        EXPECT_EQ(result, 0u) << "no fault";
      }
    }
    std::string why;
    ASSERT_TRUE(CheckedSound(storeDir, &why)) << "call " << n << ": " << why;
    std::unique_ptr<Store> reopened = test_support::OpenStore(storeDir);
    uint32_t result = 1;
    EXPECT_TRUE(test_support::ReadWhole(reopened.get(), "first", &result) == first) << n;
    std::vector<uint8_t> back = test_support::ReadWhole(reopened.get(), "second", &result);
    EXPECT_TRUE(result == gm_result::kFileNotFound || (result == 0 && back == second))
        << "call " << n << ": result " << result;
  }
  EXPECT_TRUE(ranThrough) << "a fault fired on every call tried";
}

// The review's case through the command: with a backup running, the store
// lock's file is removed and a prune runs. The prune may take the pack the
// backup writes to; the backup must then fail, and every snapshot the
// store holds restores.
TEST(StoreLockCommand, ABackupThatLostItsLockFileToAPruneFails) {
  ScratchDir dir;
  const std::string store = dir / "store";
  test_support::MakeDisk(dir, dir / "small.vmdk", dir / "small.map", 4, 1);
  test_support::MakeDisk(dir, dir / "big.vmdk", dir / "big.map", 32, 2);
  test_support::CommandRun first = test_support::Grainmere(
      {"backup", dir / "small.vmdk", "--store", store, "--extents", dir / "small.map"});
  ASSERT_EQ(first.status, 0) << first.err;

  bool caught = false;
  for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
    ProgramOptions options;
    options.terminal = true;
    options.environment.push_back(test_support::QuietLeakOptions());
    // Each attempt writes a name of its own.
    const std::string name = "big-" + std::to_string(attempt) + ".vmdk";
    RunningProgram backup;
    ASSERT_TRUE(backup.Start(test_support::CommandLine({"backup", dir / "big.vmdk", "--store", store,
                                                        "--extents", dir / "big.map", "--name",
                                                        name, "--write-size", "64K", "--force"}),
                             options));
    ASSERT_TRUE(backup.WaitForOutput("%", 20000)) << backup.out();
    backup.Send(ProgramSignal::kStop);
    // Past its last byte already, a backup commits before anyone could
    // take its store: that attempt proves nothing.
    if (backup.WaitForOutput("committing", 100)) {
      backup.Send(ProgramSignal::kContinue);
      backup.Wait();
      continue;
    }
    fs::remove(store + "/" + kStoreLockPath);
    test_support::CommandRun prune = test_support::Grainmere({"prune", "--store", store});
    backup.Send(ProgramSignal::kContinue);
    const int status = backup.Wait();
    ASSERT_EQ(prune.status, 0) << prune.err;
    caught = true;
    EXPECT_NE(status, 0) << backup.out();
    EXPECT_NE(backup.out().find("lock"), std::string::npos) << backup.out();
    test_support::CommandRun ls = test_support::Grainmere({"ls", "--store", store});
    EXPECT_EQ(ls.out.find(name), std::string::npos) << ls.out;
  }
  ASSERT_TRUE(caught) << "the backup was never caught before its commit";
  test_support::CommandRun check =
      test_support::Grainmere({"check", "--store", store, "--read-data"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  test_support::CommandRun restore = test_support::Grainmere(
      {"restore", "small.vmdk", "--store", store, "-o", dir / "out.vmdk"});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_TRUE(test_support::ReadLocalFile(dir / "out.vmdk") ==
              test_support::ReadLocalFile(dir / "small.vmdk"));
}

}  // namespace
}  // namespace grainmere_host
