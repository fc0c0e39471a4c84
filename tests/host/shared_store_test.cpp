// Stores on a shared backend: hosts are Store objects over one in-memory
// backend, each with a cache folder of its own, as backup hosts share a
// store on an object engine. What one host commits the others see once
// they catch up; a cache is only a cache; a commit is whole or absent.
// The session extension (changesets) is declared by sqlite3.h only with
// these defined, before anything includes it.
#define SQLITE_ENABLE_SESSION 1
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/faulty_backend.h"
#include "backends/memory_backend.h"
#include "ledger/commit_record.h"
#include "store/store.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;
using grainmere_backends::BackendErrorKind;
using grainmere_backends::FaultyBackend;
using test_support::RandomBytes;
using test_support::ReadWhole;
using test_support::ScratchDir;
using test_support::WriteWhole;

// One store on one in-memory backend, and the hosts' cache folders.
struct SharedStore {
  SharedStore() : engine(grainmere_backends::NewMemoryBackend(&clock)) {
    std::string error;
    EXPECT_TRUE(CreateSharedStore(Location("made"), ChunkerKind::kFixed, &error)) << error;
  }
  // Where host `host` finds the store (its cache in a folder of its own),
  // through `backend` when given.
  SharedStoreLocation Location(const std::string& host,
                               std::shared_ptr<grainmere_backends::Backend> backend = nullptr) {
    return SharedStoreLocation{backend != nullptr ? backend : engine, caches / host, "memory:test"};
  }
  std::unique_ptr<Store> Open(const std::string& host, StoreAccess access = StoreAccess::kAuto,
                              std::string* error = nullptr,
                              std::shared_ptr<grainmere_backends::Backend> backend = nullptr,
                              uint64_t checkpointBytes = 0) {
    StoreOptions options;
    options.access = access;
    options.threads = 4;
    options.checkpointBytes = checkpointBytes;
    std::string ignored;
    return Store::OpenShared(Location(host, backend), options, error != nullptr ? error : &ignored);
  }
  // Host `host` checkpointing every 256 KiB written.
  std::unique_ptr<Store> OpenCheckpointing(const std::string& host) {
    return Open(host, StoreAccess::kAuto, nullptr, nullptr, 256 << 10);
  }
  // The keys under `prefix` in the engine.
  std::vector<std::string> Keys(const std::string& prefix) {
    std::vector<grainmere_backends::ObjectEntry> entries;
    bool more = false;
    grainmere_backends::BackendError error;
    EXPECT_TRUE(engine->List(prefix, "", 0, &entries, &more, &error)) << error.text;
    std::vector<std::string> keys;
    for (const grainmere_backends::ObjectEntry& entry : entries) keys.push_back(entry.key);
    return keys;
  }
  grainmere_backends::ManualClock clock;
  std::shared_ptr<grainmere_backends::Backend> engine;
  ScratchDir caches;
};

// Every snapshot of `store`, by id, with its file's bytes (each snapshot
// holds one file named as the snapshot).
std::map<int64_t, std::vector<uint8_t>> Restore(Store* store) {
  std::map<int64_t, std::vector<uint8_t>> restored;
  std::vector<SnapshotInfo> snapshots;
  std::string error;
  EXPECT_TRUE(store->ListSnapshots("", &snapshots, &error)) << error;
  for (const SnapshotInfo& snapshot : snapshots) {
    EXPECT_TRUE(store->SelectSnapshot(snapshot.name, snapshot.id, nullptr, &error)) << error;
    uint32_t result = 0;
    restored[snapshot.id] = ReadWhole(store, snapshot.name, &result);
    EXPECT_EQ(result, 0u) << snapshot.name << " " << snapshot.id;
  }
  return restored;
}

TEST(SharedStore, AStoreIsMadeOnceAndOpensWithItsSettings) {
  SharedStore shared;
  std::string error;
  EXPECT_FALSE(CreateSharedStore(shared.Location("again"), ChunkerKind::kCdc, &error));
  EXPECT_NE(error.find("a store exists there already"), std::string::npos) << error;

  std::unique_ptr<Store> store = shared.Open("a", StoreAccess::kAuto, &error);
  ASSERT_NE(store, nullptr) << error;
  EXPECT_EQ(store->chunker(), ChunkerKind::kFixed);
  EXPECT_EQ(store->Address(), "memory:test");
  uint32_t minSegment = 0;
  EXPECT_TRUE(store->MinSegment(&minSegment));
  EXPECT_EQ(minSegment, kDefaultMinSegment);

  SharedStoreLocation nowhere{std::shared_ptr<grainmere_backends::Backend>(grainmere_backends::NewMemoryBackend()),
                              shared.caches / "x", "memory:empty"};
  EXPECT_EQ(Store::OpenShared(nowhere, StoreOptions(), &error), nullptr);
  EXPECT_NE(error.find("memory:empty is not a store"), std::string::npos) << error;
}

TEST(SharedStore, WhatOneHostCommitsAnotherRestoresAfterCatchingUp) {
  SharedStore shared;
  const std::vector<uint8_t> disk = RandomBytes(3 << 20, 1);
  {
    std::unique_ptr<Store> a = shared.Open("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(WriteWhole(a.get(), "disk.img", disk), 0u);
  }
  std::unique_ptr<Store> b = shared.Open("b");
  ASSERT_NE(b, nullptr);
  std::map<int64_t, std::vector<uint8_t>> restored = Restore(b.get());
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored.begin()->second, disk);
}

// Checks `store`, every chunk read: true when sound, else the problems in
// *what.
bool CheckedSound(Store* store, std::string* what) {
  CheckReport report;
  if (!store->Check(CheckOptions{true, false}, ProgressFn(), &report, what)) return false;
  for (const CheckProblem& problem : report.problems) *what += problem.text + "; ";
  return report.Sound();
}

// Opens `host` on `shared` and expects exactly one snapshot there, holding
// `disk`, and the store sound with every chunk read; `what` names the case
// in failures.
void ExpectOneSnapshotOf(SharedStore& shared, const char* host, const std::vector<uint8_t>& disk,
                         const std::string& what) {
  std::unique_ptr<Store> store = shared.Open(host);
  ASSERT_NE(store, nullptr) << what;
  std::map<int64_t, std::vector<uint8_t>> restored = Restore(store.get());
  ASSERT_EQ(restored.size(), 1u) << what;
  EXPECT_EQ(restored.begin()->second, disk) << what;
  std::string problems;
  EXPECT_TRUE(CheckedSound(store.get(), &problems)) << what << ": " << problems;
}

// The ids of the chunk rows that the changeset `payload` inserts.
std::vector<int64_t> ChunkRowsInserted(const std::vector<uint8_t>& payload) {
  std::vector<int64_t> ids;
  sqlite3_changeset_iter* it = nullptr;
  if (sqlite3changeset_start(&it, static_cast<int>(payload.size()), const_cast<uint8_t*>(payload.data())) !=
      SQLITE_OK) {
    ADD_FAILURE() << "a changeset that does not read";
    return ids;
  }
  while (sqlite3changeset_next(it) == SQLITE_ROW) {
    const char* table = nullptr;
    int columns = 0;
    int op = 0;
    int indirect = 0;
    sqlite3_value* id = nullptr;
    if (sqlite3changeset_op(it, &table, &columns, &op, &indirect) == SQLITE_OK && op == SQLITE_INSERT &&
        std::string(table) == "chunks" && sqlite3changeset_new(it, 0, &id) == SQLITE_OK && id != nullptr)
      ids.push_back(sqlite3_value_int64(id));
  }
  sqlite3changeset_finalize(it);
  return ids;
}

// The ids of the chunk rows that every record in `shared` inserts.
std::vector<int64_t> ChunkRowsOfEveryRecord(SharedStore* shared) {
  std::vector<int64_t> ids;
  for (const std::string& key : shared->Keys("records/")) {
    std::vector<uint8_t> bytes(1 << 24);
    size_t got = 0;
    grainmere_backends::BackendError error;
    EXPECT_TRUE(shared->engine->Get(key, 0, bytes.data(), bytes.size(), &got, &error)) << error.text;
    grainmere_ledger::CommitRecord record;
    std::string why;
    EXPECT_TRUE(grainmere_ledger::DecodeRecord(bytes.data(), got, &record, &why)) << key << ": " << why;
    const std::vector<int64_t> inserted = ChunkRowsInserted(record.payload);
    ids.insert(ids.end(), inserted.begin(), inserted.end());
  }
  return ids;
}

// Named for the suite the test command also runs under ThreadSanitizer.
TEST(ConcurrentBackups, HostsOfASharedStoreBackingUpAtOnceSeeEachOthersSnapshotsAndStoreNoChunkTwice) {
  SharedStore shared;
  const std::vector<std::string> hosts = {"a", "b", "c"};
  std::map<std::string, std::vector<uint8_t>> disks;
  for (size_t i = 0; i < hosts.size(); ++i) disks[hosts[i]] = RandomBytes(2 << 20, 10 + i);
  {
    std::vector<std::unique_ptr<Store>> stores;
    for (const std::string& host : hosts) {
      stores.push_back(shared.Open(host));
      ASSERT_NE(stores.back(), nullptr);
    }
    std::vector<std::thread> threads;
    std::vector<uint32_t> results(hosts.size(), 1);
    for (size_t i = 0; i < hosts.size(); ++i) {
      threads.emplace_back([&, i] {
        // Two snapshots each, so that the hosts race for record numbers.
        results[i] = WriteWhole(stores[i].get(), hosts[i] + ".img", disks[hosts[i]]);
        if (results[i] == 0) results[i] = WriteWhole(stores[i].get(), hosts[i] + ".img", disks[hosts[i]]);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(results[i], 0u) << hosts[i];
  }
  std::set<int64_t> ids;
  for (const std::string& host : hosts) {
    std::unique_ptr<Store> store = shared.Open(host);
    ASSERT_NE(store, nullptr);
    std::vector<SnapshotInfo> snapshots;
    std::string error;
    ASSERT_TRUE(store->ListSnapshots("", &snapshots, &error)) << error;
    EXPECT_EQ(snapshots.size(), 2 * hosts.size()) << host;
    for (const SnapshotInfo& snapshot : snapshots) ids.insert(snapshot.id);
    for (const std::string& other : hosts) {
      uint32_t result = 0;
      EXPECT_EQ(ReadWhole(store.get(), other + ".img", &result), disks[other]) << host << " reads " << other;
    }
  }
  EXPECT_EQ(ids.size(), 2 * hosts.size());
  // Rows the hosts added at once never share an id.
  const std::vector<int64_t> chunkIds = ChunkRowsOfEveryRecord(&shared);
  EXPECT_FALSE(chunkIds.empty());
  EXPECT_EQ(std::set<int64_t>(chunkIds.begin(), chunkIds.end()).size(), chunkIds.size());

  // A host that finds every chunk stored by the others stores none.
  std::unique_ptr<Store> d = shared.Open("d");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(WriteWhole(d.get(), "copy.img", disks["b"]), 0u);
  EXPECT_EQ(d->Counters().chunksNew, 0u);
  EXPECT_GT(d->Counters().chunksExisting, 0u);
}

TEST(SharedStore, TwoWritersOfOneNameOnTwoHostsAndAPruneBesideAJobAreRefused) {
  SharedStore shared;
  std::unique_ptr<Store> a = shared.Open("a");
  std::unique_ptr<Store> b = shared.Open("b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_EQ(a->Create(test_support::W("disk.img").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &first, nullptr,
                      nullptr),
            0u);
  EXPECT_EQ(b->Create(test_support::W("disk.img").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &second, nullptr,
                      nullptr),
            gm_result::kSharingViolation);
  EXPECT_EQ(a->Close(first, 0), 0u);
  EXPECT_EQ(WriteWhole(b.get(), "disk.img", RandomBytes(1000, 3)), 0u);

  // Nor does a prune begin while jobs hold the store.
  std::string error;
  bool busy = false;
  StoreOptions exclusive;
  exclusive.access = StoreAccess::kExclusive;
  EXPECT_EQ(Store::OpenShared(shared.Location("pruner"), exclusive, &error, &busy), nullptr);
  EXPECT_TRUE(busy);
  EXPECT_NE(error.find("in use by another grainmere job"), std::string::npos) << error;
}

// Jobs of one host that run at once with one cache folder each take a
// cache of their own beside it, rebuilt from the store, and see what the
// others commit once they open again.
TEST(SharedStore, JobsOfOneHostAtOnceTakeACacheEachBesideTheOne) {
  SharedStore shared;
  const std::vector<uint8_t> first = RandomBytes(1 << 20, 70);
  const std::vector<uint8_t> second = RandomBytes(1 << 20, 71);
  std::unique_ptr<Store> a = shared.Open("host");
  std::unique_ptr<Store> b = shared.Open("host");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(fs::exists(shared.caches / "host-2/index.sqlite"));
  ASSERT_EQ(WriteWhole(a.get(), "first.img", first), 0u);
  ASSERT_EQ(WriteWhole(b.get(), "second.img", second), 0u);
  b.reset();
  std::unique_ptr<Store> again = shared.Open("host");  // the first is a's still
  ASSERT_NE(again, nullptr);
  uint32_t result = 0;
  EXPECT_EQ(ReadWhole(again.get(), "first.img", &result), first);
  EXPECT_EQ(ReadWhole(again.get(), "second.img", &result), second);
}

// A host whose lease lapsed (paused past it, its renewals not reaching the
// engine) commits nothing: not when no prune ran meanwhile, and not when
// a prune ran and swept the packs that host wrote. Every snapshot that was
// committed stays whole.
TEST(SharedStore, AHostWhoseLeaseLapsedCommitsNothingAndAPruneLosesNoSnapshot) {
  struct Case {
    const char* what;
    bool prune;  // a prune runs while the host is paused
  } cases[] = {{"no prune meanwhile", false}, {"a prune meanwhile", true}};
  for (const Case& c : cases) {
    SharedStore shared;
    const std::vector<uint8_t> kept = RandomBytes(1 << 20, 20);
    std::unique_ptr<Store> first = shared.Open("a");
    ASSERT_NE(first, nullptr) << c.what;
    ASSERT_EQ(WriteWhole(first.get(), "kept.img", kept), 0u) << c.what;
    ASSERT_EQ(WriteWhole(first.get(), "gone.img", RandomBytes(1 << 20, 21)), 0u) << c.what;
    std::vector<SnapshotInfo> gone;
    std::string error;
    ASSERT_TRUE(first->ListSnapshots("gone.img", &gone, &error)) << error;
    ASSERT_TRUE(first->ForgetSnapshots("gone.img", {gone[0].id}, &error)) << error;
    first.reset();

    std::unique_ptr<Store> paused = shared.Open("paused");
    ASSERT_NE(paused, nullptr) << c.what;
    uint32_t handle = 0;
    ASSERT_EQ(paused->Create(test_support::W("late.img").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle,
                             nullptr, nullptr),
              0u);
    const std::vector<uint8_t> late = RandomBytes(3 << 20, 22);
    uint32_t count = 0;
    ASSERT_EQ(paused->Write(handle, 0, 0, static_cast<uint32_t>(late.size()), late.data(), &count), 0u);
    ASSERT_EQ(paused->Flush(handle, 0), 0u);  // its packs are in the engine
    shared.clock.Advance(2 * kLeaseSeconds * 1000);

    if (c.prune) {
      std::unique_ptr<Store> pruner = shared.Open("pruner", StoreAccess::kExclusive, &error);
      ASSERT_NE(pruner, nullptr) << c.what << ": " << error;
      PruneReport report;
      ASSERT_TRUE(pruner->Prune(ProgressFn(), &report, &error)) << c.what << ": " << error;
      EXPECT_GT(report.packsDeleted, 0u) << c.what;
    }
    EXPECT_NE(paused->Close(handle, 0), 0u) << c.what;
    paused.reset();

    ExpectOneSnapshotOf(shared, "after", kept, c.what);
  }
}

// Another host's snapshot takes the number a job's record was put for.
// When the two changes do not meet (their rows take ids of ranges of
// their own), the job puts its record again under the next number as it
// was but for its snapshot's id, which moves past the winner's; when both
// stored one chunk, it builds the record again, naming the winner's rows;
// and when its lease lapsed meanwhile it commits nothing.
TEST(SharedStore, ARaceLostToAnotherHostsSnapshotIsPutAgainAsItWasUnlessBothStoredAChunk) {
  struct Case {
    const char* what;
    bool sameBytes;   // the winner stores the loser's chunks too
    bool lapse;       // the loser's lease lapses while the winner commits
    bool rebuilt;     // the loser's second record is built again
  } cases[] = {
      {"other bytes: put again as it was", false, false, false},
      {"the same chunks: built again against the winner's", true, false, true},
      {"a lease lapsed meanwhile: nothing committed", false, true, false},
  };
  for (const Case& c : cases) {
    SharedStore shared;
    auto faulty = std::make_shared<FaultyBackend>(shared.engine.get());
    std::unique_ptr<Store> loser = shared.Open("loser", StoreAccess::kAuto, nullptr, faulty);
    std::unique_ptr<Store> winner = shared.Open("winner");
    ASSERT_NE(loser, nullptr) << c.what;
    ASSERT_NE(winner, nullptr) << c.what;
    const std::vector<uint8_t> mine = RandomBytes(1 << 20, 30);
    const std::vector<uint8_t> theirs = c.sameBytes ? mine : RandomBytes(1 << 20, 31);
    std::vector<std::vector<uint8_t>> payloads;  // of the loser's records, as put
    uint32_t won = 1;
    faulty->BeforePut([&](const std::string& key, const uint8_t* data, size_t n) {
      if (key.rfind("records/", 0) != 0) return;
      grainmere_ledger::CommitRecord record;
      std::string why;
      EXPECT_TRUE(grainmere_ledger::DecodeRecord(data, n, &record, &why)) << why;
      payloads.push_back(record.payload);
      if (payloads.size() != 1) return;
      won = WriteWhole(winner.get(), "theirs.img", theirs);
      if (c.lapse) shared.clock.Advance(2 * kLeaseSeconds * 1000);
    });
    const uint32_t result = WriteWhole(loser.get(), "mine.img", mine);
    faulty->BeforePut(nullptr);
    EXPECT_EQ(won, 0u) << c.what;
    if (c.lapse) {
      EXPECT_NE(result, 0u) << c.what;
      EXPECT_EQ(payloads.size(), 1u) << c.what;
    } else {
      EXPECT_EQ(result, 0u) << c.what;
      ASSERT_EQ(payloads.size(), 2u) << c.what;
      const std::vector<int64_t> first = ChunkRowsInserted(payloads[0]);
      const std::vector<int64_t> second = ChunkRowsInserted(payloads[1]);
      EXPECT_FALSE(first.empty()) << c.what;
      // Built again, the change finds every chunk in the winner's rows;
      // put again, it carries its rows with their ids as they were.
      if (c.rebuilt) {
        EXPECT_TRUE(second.empty()) << c.what;
      } else {
        EXPECT_EQ(second, first) << c.what;
        EXPECT_EQ(payloads[1].size(), payloads[0].size()) << c.what;
      }
    }
    loser.reset();
    winner.reset();

    std::unique_ptr<Store> after = shared.Open("after");
    ASSERT_NE(after, nullptr) << c.what;
    std::map<int64_t, std::vector<uint8_t>> restored = Restore(after.get());
    std::multiset<std::vector<uint8_t>> expected = {theirs};
    if (!c.lapse) expected.insert(mine);
    std::multiset<std::vector<uint8_t>> got;
    for (const auto& snapshot : restored) got.insert(snapshot.second);
    EXPECT_TRUE(got == expected) << c.what << ": " << restored.size() << " snapshots";
    // Ids go in the records' order: the winner's snapshot first.
    if (!c.lapse && restored.size() == 2) {
      EXPECT_EQ(restored.rbegin()->second, mine) << c.what;
    }
    std::string problems;
    EXPECT_TRUE(CheckedSound(after.get(), &problems)) << c.what << ": " << problems;
    // Each chunk is stored once, whichever host stored it.
    std::unique_ptr<Store> again = shared.Open("again");
    ASSERT_NE(again, nullptr) << c.what;
    ASSERT_EQ(WriteWhole(again.get(), "copy.img", theirs), 0u) << c.what;
    EXPECT_EQ(again->Counters().chunksNew, 0u) << c.what;
  }
}

// The cache is only a cache: deleted, it is made again from the store's
// newest checkpoint (a prune writes one) and the records after it, or
// from the records alone, and every snapshot restores byte for byte.
TEST(SharedStore, ADeletedCacheIsRebuiltAndEverySnapshotRestores) {
  struct Case {
    const char* what;
    bool prune;  // a prune, and so a checkpoint, before the last backups
  } cases[] = {{"records alone", false}, {"a checkpoint and records after it", true}};
  for (const Case& c : cases) {
    SharedStore shared;
    std::map<int64_t, std::vector<uint8_t>> written;
    std::string error;
    {
      std::unique_ptr<Store> a = shared.Open("a");
      ASSERT_NE(a, nullptr);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(WriteWhole(a.get(), "disk.img", RandomBytes(1 << 20, 30 + i)), 0u);
      std::vector<SnapshotInfo> snapshots;
      ASSERT_TRUE(a->ListSnapshots("disk.img", &snapshots, &error)) << error;
      ASSERT_TRUE(a->ForgetSnapshots("disk.img", {snapshots[0].id}, &error)) << error;
    }
    if (c.prune) {
      std::unique_ptr<Store> pruner = shared.Open("a", StoreAccess::kExclusive, &error);
      ASSERT_NE(pruner, nullptr) << error;
      PruneReport report;
      ASSERT_TRUE(pruner->Prune(ProgressFn(), &report, &error)) << error;
    }
    int64_t newest = 0;  // the highest id given, forgotten
    {
      std::unique_ptr<Store> b = shared.Open("b");
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(WriteWhole(b.get(), "other.img", RandomBytes(1 << 20, 40)), 0u);
      ASSERT_EQ(WriteWhole(b.get(), "newest.img", RandomBytes(1000, 41)), 0u);
      std::vector<SnapshotInfo> snapshots;
      ASSERT_TRUE(b->ListSnapshots("newest.img", &snapshots, &error)) << error;
      newest = snapshots[0].id;
      ASSERT_TRUE(b->ForgetSnapshots("newest.img", {newest}, &error)) << error;
      written = Restore(b.get());
    }
    ASSERT_EQ(written.size(), 3u) << c.what;
    fs::remove_all(shared.caches / "a");
    std::unique_ptr<Store> rebuilt = shared.Open("a", StoreAccess::kAuto, &error);
    ASSERT_NE(rebuilt, nullptr) << c.what << ": " << error;
    EXPECT_EQ(Restore(rebuilt.get()), written) << c.what;
    // Ids go on from the records: the next snapshot takes one never
    // given, not the forgotten newest one's.
    ASSERT_EQ(WriteWhole(rebuilt.get(), "disk.img", RandomBytes(1000, 50)), 0u);
    std::vector<SnapshotInfo> latest;
    ASSERT_TRUE(rebuilt->ListSnapshots("disk.img", &latest, &error)) << error;
    EXPECT_GT(latest.back().id, newest) << c.what;
  }
}

// A backend that fails any one call of a job in turn (a backup's packs
// and commit; a prune's copies, record and deletions) leaves the job's
// change whole or absent for every host, and every snapshot that was
// committed before restoring.
TEST(SharedStore, AFailingBackendCallAnywhereInAJobLeavesItsChangeWholeOrAbsent) {
  struct Case {
    const char* what;
    StoreAccess access;
    // Runs the job on `host`; its result (0 for success) and, for a
    // backup, the file it wrote into *name and *disk.
    std::function<uint32_t(Store* host, uint64_t n, std::string* name, std::vector<uint8_t>* disk)> job;
  } cases[] = {
      {"a backup", StoreAccess::kAuto,
       [](Store* host, uint64_t n, std::string* name, std::vector<uint8_t>* disk) {
         *name = "disk" + std::to_string(n) + ".img";
         *disk = RandomBytes(3 << 20, 100 + n);
         return WriteWhole(host, *name, *disk);
       }},
      {"a prune", StoreAccess::kExclusive,
       [](Store* host, uint64_t, std::string*, std::vector<uint8_t>*) {
         PruneReport report;
         std::string error;
         return host->Prune(ProgressFn(), &report, &error) ? 0u : 1u;
       }},
  };
  for (const Case& c : cases) {
    SharedStore shared;
    const std::vector<uint8_t> before = RandomBytes(256 << 10, 60);
    {
      std::unique_ptr<Store> a = shared.Open("a");
      ASSERT_NE(a, nullptr);
      // One pack of both, so that a prune rewrites it without gone.img's
      // chunks once that is forgotten.
      a->BeginBatch();
      ASSERT_EQ(WriteWhole(a.get(), "before.img", before), 0u);
      ASSERT_EQ(WriteWhole(a.get(), "gone.img", RandomBytes(128 << 10, 61)), 0u);
      std::string error;
      ASSERT_TRUE(a->CommitBatch(nullptr, &error)) << error;
      std::vector<SnapshotInfo> gone;
      ASSERT_TRUE(a->ListSnapshots("gone.img", &gone, &error)) << error;
      ASSERT_TRUE(a->ForgetSnapshots("gone.img", {gone[0].id}, &error)) << error;
    }
    auto faulty = std::make_shared<FaultyBackend>(shared.engine.get());
    bool fired = true;
    for (uint64_t n = 1; fired && n < 300; ++n) {
      std::string error;
      std::unique_ptr<Store> host = shared.Open("faulty", c.access, &error, faulty);
      ASSERT_NE(host, nullptr) << c.what << " " << n << ": " << error;
      std::string name;
      std::vector<uint8_t> disk;
      faulty->FailNth(n, grainmere_backends::kOpAll, BackendErrorKind::kIo);
      const uint32_t result = c.job(host.get(), n, &name, &disk);
      fired = faulty->Fired();
      faulty->Heal();
      const std::string failure = host->TakeLastError();
      host.reset();

      // One reader's cache, caught up afresh each time.
      std::unique_ptr<Store> reader = shared.Open("reader");
      ASSERT_NE(reader, nullptr) << c.what << " " << n;
      uint32_t read = 0;
      EXPECT_EQ(ReadWhole(reader.get(), "before.img", &read), before) << c.what << " " << n;
      std::string problems;
      EXPECT_TRUE(CheckedSound(reader.get(), &problems)) << c.what << " " << n << ": " << problems;
      if (name.empty()) continue;
      const std::vector<uint8_t> got = ReadWhole(reader.get(), name, &read);
      // A failure after the record's put (its acknowledgement lost) cannot
      // tell whether it committed, and says so; the record is whole then.
      const bool unknown = failure.find("not known") != std::string::npos;
      if (result == 0 || (unknown && read == 0)) {
        EXPECT_EQ(read, 0u) << c.what << " " << n;
        EXPECT_EQ(got, disk) << c.what << " " << n;
      } else {
        EXPECT_EQ(read, gm_result::kFileNotFound) << c.what << " " << n << " failed with " << result << ": "
                                                  << failure;
      }
    }
    EXPECT_FALSE(fired) << c.what << ": every call failed in turn and the last run still saw a fault";
  }
}

// Opens `name` for writing on `store` and writes `data` to it in pieces of
// 64 KiB, leaving it open; its handle to *handle.
void WriteOpen(Store* store, const std::string& name, const std::vector<uint8_t>& data, uint32_t* handle,
               uint64_t at = 0, bool create = true) {
  if (create) {
    ASSERT_EQ(store->Create(test_support::W(name).c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, handle, nullptr,
                            nullptr),
              0u);
  }
  for (size_t done = 0; done < data.size(); done += 64 << 10) {
    uint32_t count = 0;
    const size_t n = std::min<size_t>(64 << 10, data.size() - done);
    ASSERT_EQ(store->Write(*handle, static_cast<uint32_t>(at + done), 0, static_cast<uint32_t>(n),
                           data.data() + done, &count),
              0u);
  }
}

// Checkpoints on a shared store: each is a record, which another host
// applies without seeing a snapshot; a backup stopped after checkpoints
// (its store gone without a commit) leaves chunks that a rerun on either
// host finds stored, also after a prune meanwhile.
TEST(SharedStore, ABackupsCheckpointsAreRecordsWhoseChunksEveryHostFinds) {
  const struct {
    const char* what;
    const char* rerun;  // the host that backs the disk up again
    bool prune;         // a prune runs before the rerun
  } cases[] = {
      {"rerun on the same host", "a", false},
      {"rerun on another host", "b", false},
      {"rerun on another host after a prune", "b", true},
  };
  const std::vector<uint8_t> disk = RandomBytes(2 << 20, 90);
  const uint64_t chunks = disk.size() / (8 << 10);
  for (const auto& c : cases) {
    SharedStore shared;
    const size_t recordsBefore = shared.Keys("records/").size();
    {
      std::unique_ptr<Store> a = shared.OpenCheckpointing("a");
      ASSERT_NE(a, nullptr) << c.what;
      uint32_t handle = 0;
      WriteOpen(a.get(), "disk.img", disk, &handle);
      EXPECT_GE(shared.Keys("records/").size(), recordsBefore + 4) << c.what << ": a record per checkpoint";
      std::unique_ptr<Store> b = shared.Open("b");
      ASSERT_NE(b, nullptr) << c.what;
      std::vector<SnapshotInfo> snapshots;
      std::string error;
      ASSERT_TRUE(b->ListSnapshots("", &snapshots, &error)) << error;
      EXPECT_TRUE(snapshots.empty()) << c.what << ": a checkpoint is no snapshot";
    }  // both gone, the disk never committed
    if (c.prune) {
      std::string error;
      std::unique_ptr<Store> pruner = shared.Open("p", StoreAccess::kExclusive, &error);
      ASSERT_NE(pruner, nullptr) << error;
      PruneReport report;
      ASSERT_TRUE(pruner->Prune(ProgressFn(), &report, &error)) << error;
      EXPECT_EQ(report.chunksRemoved, 0u) << c.what << ": prune keeps what a checkpoint names";
    }
    std::unique_ptr<Store> rerun = shared.Open(c.rerun);
    ASSERT_NE(rerun, nullptr) << c.what;
    ASSERT_EQ(WriteWhole(rerun.get(), "disk.img", disk, 64 << 10), 0u) << c.what;
    // All but the chunks still being cut at the last checkpoint.
    EXPECT_GE(rerun->Counters().chunksExisting, chunks - 8) << c.what;
    EXPECT_EQ(rerun->Counters().chunksExisting + rerun->Counters().chunksNew, chunks) << c.what;
    rerun.reset();
    ExpectOneSnapshotOf(shared, "fresh", disk, c.what);
  }
}

// A file's final commit turns its checkpoint row into the snapshot's file
// row by its id; with another host committing files between the
// checkpoints and the commit, that id is the same row on every host, so
// the commit applies everywhere and the file reads alike on each.
TEST(SharedStore, AFinalCommitAfterAnotherHostsCommitsAppliesOnEveryHost) {
  SharedStore shared;
  const std::vector<uint8_t> first = RandomBytes(1 << 20, 91);
  const std::vector<uint8_t> second = RandomBytes(1 << 20, 92);
  std::vector<uint8_t> disk = first;
  disk.insert(disk.end(), second.begin(), second.end());
  const std::vector<uint8_t> other = RandomBytes(512 << 10, 93);
  std::unique_ptr<Store> a = shared.OpenCheckpointing("a");
  std::unique_ptr<Store> b = shared.Open("b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  uint32_t handle = 0;
  const size_t records = shared.Keys("records/").size();
  WriteOpen(a.get(), "disk.img", first, &handle);
  ASSERT_GT(shared.Keys("records/").size(), records) << "a checkpointed";
  ASSERT_EQ(WriteWhole(b.get(), "other.img", other), 0u);
  WriteOpen(a.get(), "disk.img", second, &handle, first.size(), false);
  ASSERT_EQ(WriteWhole(b.get(), "other.img", other), 0u);
  ASSERT_EQ(a->Close(handle, 0), 0u) << a->TakeLastError();
  // b applies a's commit as it commits again.
  ASSERT_EQ(WriteWhole(b.get(), "late.img", RandomBytes(1000, 94)), 0u) << b->TakeLastError();
  a.reset();
  b.reset();
  for (const char* host : {"a", "b", "fresh"}) {
    std::unique_ptr<Store> reader = shared.Open(host);
    ASSERT_NE(reader, nullptr) << host;
    uint32_t result = 0;
    EXPECT_EQ(ReadWhole(reader.get(), "disk.img", &result), disk) << host;
    EXPECT_EQ(result, 0u) << host;
    std::string problems;
    EXPECT_TRUE(CheckedSound(reader.get(), &problems)) << host << ": " << problems;
  }
}

// A host's filter of stored names learns the chunks of the records it
// applies from other hosts: a chunk another host committed before this
// host caught up is never stored again, and a new one is always stored.
TEST(SharedStore, AHostsFilterLearnsTheChunksOtherHostsCommitted) {
  SharedStore shared;
  std::unique_ptr<Store> a = shared.Open("a");
  std::unique_ptr<Store> b = shared.Open("b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(WriteWhole(a.get(), "first.img", RandomBytes(1 << 20, 80)), 0u);  // a's filter is in use
  const std::vector<uint8_t> theirs = RandomBytes(1 << 20, 81);
  ASSERT_EQ(WriteWhole(b.get(), "theirs.img", theirs), 0u);
  ASSERT_EQ(WriteWhole(a.get(), "small.img", RandomBytes(1000, 82)), 0u);  // a catches up with b
  std::vector<uint8_t> mixed = theirs;
  const std::vector<uint8_t> fresh = RandomBytes(1 << 20, 83);
  mixed.insert(mixed.end(), fresh.begin(), fresh.end());
  const StoreCounters before = a->Counters();
  ASSERT_EQ(WriteWhole(a.get(), "mixed.img", mixed), 0u);
  const uint64_t chunks = theirs.size() / (8 << 10);
  EXPECT_EQ(a->Counters().chunksExisting - before.chunksExisting, chunks) << "b's chunks stored again";
  EXPECT_EQ(a->Counters().chunksNew - before.chunksNew, chunks) << "new chunks not stored";
  a.reset();
  b.reset();
  std::unique_ptr<Store> reader = shared.Open("reader");
  ASSERT_NE(reader, nullptr);
  uint32_t result = 0;
  EXPECT_EQ(ReadWhole(reader.get(), "mixed.img", &result), mixed);
  std::string problems;
  EXPECT_TRUE(CheckedSound(reader.get(), &problems)) << problems;
}

// Damage one host's check finds reaches the others through a record: a
// backup of the same data on either host stores the damaged chunks anew,
// and the snapshot that named them restores again everywhere.
TEST(SharedStore, DamageOneHostFindsIsHealedByABackupOnEitherHost) {
  for (const char* healer : {"a", "b"}) {
    SharedStore shared;
    const std::vector<uint8_t> disk = RandomBytes(1 << 20, 95);
    {
      std::unique_ptr<Store> b = shared.Open("b");  // b's cache predates the damage
      ASSERT_NE(b, nullptr);
    }
    {
      std::unique_ptr<Store> a = shared.Open("a");
      ASSERT_NE(a, nullptr);
      ASSERT_EQ(WriteWhole(a.get(), "disk.img", disk), 0u);
    }
    const std::vector<std::string> packs = shared.Keys("packs/");
    ASSERT_FALSE(packs.empty());
    grainmere_backends::BackendError failed;
    uint64_t size = 0;
    ASSERT_TRUE(shared.engine->Stat(packs[0], &size, &failed)) << failed.text;
    std::vector<uint8_t> bytes(size);
    size_t got = 0;
    ASSERT_TRUE(shared.engine->Get(packs[0], 0, bytes.data(), bytes.size(), &got, &failed)) << failed.text;
    bytes[bytes.size() / 2] ^= 0x10;
    ASSERT_TRUE(shared.engine->Delete(packs[0], &failed)) << failed.text;
    ASSERT_TRUE(shared.engine->PutIfAbsent(packs[0], bytes.data(), bytes.size(), &failed)) << failed.text;
    {
      std::unique_ptr<Store> a = shared.Open("a");
      ASSERT_NE(a, nullptr);
      CheckReport report;
      std::string error;
      ASSERT_TRUE(a->Check(CheckOptions{true, false}, ProgressFn(), &report, &error)) << error;
      EXPECT_FALSE(report.Sound()) << healer;
      EXPECT_GT(report.chunksRecordedDamaged, 0u) << healer;
    }
    {
      std::unique_ptr<Store> host = shared.Open(healer);
      ASSERT_NE(host, nullptr);
      ASSERT_EQ(WriteWhole(host.get(), "again.img", disk), 0u) << healer;
      EXPECT_GT(host->Counters().chunksNew, 0u) << healer << ": the damaged chunks are stored anew";
    }
    for (const char* host : {"a", "b", "fresh"}) {
      std::unique_ptr<Store> reader = shared.Open(host);
      ASSERT_NE(reader, nullptr);
      uint32_t result = 0;
      EXPECT_EQ(ReadWhole(reader.get(), "disk.img", &result), disk) << healer << " healed, " << host << " reads";
      EXPECT_EQ(result, 0u) << healer << " healed, " << host << " reads";
      std::string problems;
      EXPECT_TRUE(CheckedSound(reader.get(), &problems)) << healer << " healed, " << host << ": " << problems;
    }
  }
}

}  // namespace
}  // namespace grainmere_host
