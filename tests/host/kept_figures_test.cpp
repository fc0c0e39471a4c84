// Figures the index keeps as it changes, so that opening a store and a
// backup's report need not read every chunk row: after every kind of
// change, and on a store made before they were kept, each agrees with the
// same figure read from the rows afresh.
#include <gtest/gtest.h>

#include <functional>

#include "jobs/repository_jobs.h"
#include "store/store.h"
#include "store/store_index.h"
#include "tests/host/host_test_support.h"
#include "tests/host/repository_support.h"

namespace grainmere_host {
namespace {

using test_support::RandomBytes;
using test_support::ScratchDir;
using test_support::W;

void Write(const std::string& storeDir, const std::string& name, const std::vector<uint8_t>& data) {
  std::unique_ptr<Store> store = test_support::OpenStore(storeDir);
  ASSERT_TRUE(store);
  ASSERT_EQ(test_support::WriteWhole(store.get(), name, data), 0u) << name;
}

// A backup abandoned half way: its chunk rows written ahead stay, no
// snapshot names them.
void WriteAbandoned(const std::string& storeDir, const std::vector<uint8_t>& data) {
  StoreOptions options;
  options.threads = 1;
  options.earlyRowChunks = 16;
  std::string error;
  std::unique_ptr<Store> store = Store::Open(storeDir, options, &error);
  ASSERT_TRUE(store) << error;
  uint32_t handle = 0;
  ASSERT_EQ(store->Create(W("abandoned").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle, nullptr,
                          nullptr),
            0u);
  uint32_t count = 0;
  ASSERT_EQ(store->Write(handle, 0, 0, static_cast<uint32_t>(data.size()), data.data(), &count),
            0u);
  store->Shutdown();
}

void Forget(const std::string& storeDir, const std::string& name) {
  std::vector<SnapshotInfo> snapshots;
  std::vector<int64_t> forgotten;
  std::string error;
  ASSERT_TRUE(ListSnapshotsOf(storeDir, name, &snapshots, &error)) << error;
  ASSERT_FALSE(snapshots.empty()) << name;
  ASSERT_TRUE(ForgetSnapshotsOf({storeDir, name, snapshots[0].id, 0}, &forgotten, &error))
      << error;
}

void Prune(const std::string& storeDir) {
  PruneReport report;
  std::string error;
  ASSERT_TRUE(PruneStore(storeDir, ProgressFn(), &report, &error)) << error;
}

// The index as a store made before the figures were kept left it.
void MakeOlder(const std::string& storeDir) {
  std::string sql = "DROP INDEX chunks_by_place; DROP TABLE totals;"
                    " DELETE FROM meta WHERE key='highest-pack'";
  for (const char* trigger :
       {"highest_pack_on_insert", "highest_pack_on_move", "totals_on_chunk_insert",
        "totals_on_chunk_delete", "totals_on_chunk_update", "totals_on_file_insert",
        "totals_on_file_delete", "totals_on_file_update"})
    sql += std::string("; DROP TRIGGER ") + trigger;
  test_support::ExecOnIndex(storeDir, sql);
}

uint32_t KeptHighestPack(const std::string& storeDir) {
  StoreIndex index;
  ChunkerKind chunker;
  std::string error;
  EXPECT_TRUE(index.Open(storeDir + "/" + kIndexFileName, IndexAccess::kReadWrite, &chunker,
                         &error))
      << error;
  uint32_t pack = 0;
  EXPECT_TRUE(index.HighestPack(&pack, &error)) << error;
  return pack;
}

// The totals a backup's report gives against those read from every row.
void ExpectTotalsAsRead(const std::string& storeDir, const std::string& what) {
  std::unique_ptr<Store> store = test_support::OpenStore(storeDir);
  StoreStats kept;
  StoreStats read;
  std::string error;
  ASSERT_TRUE(store->ReadTotals(&kept, &error)) << what << ": " << error;
  ASSERT_TRUE(store->ReadStats(&read, &error)) << what << ": " << error;
  EXPECT_EQ(kept.chunks, read.chunks) << what;
  EXPECT_EQ(kept.chunkBytes, read.chunkBytes) << what;
  EXPECT_EQ(kept.storedBytes, read.storedBytes) << what;
  EXPECT_EQ(kept.logicalBytes, read.logicalBytes) << what;
}

TEST(KeptFigures, AgreeWithTheRowsAfterEveryKindOfChange) {
  const std::vector<uint8_t> a = RandomBytes(1 << 20, 1);
  // b compresses, so that its chunks share frame entries.
  std::vector<uint8_t> b = RandomBytes(1 << 20, 2);
  for (size_t i = 0; i < b.size(); ++i)
    if (i % 4096 >= 512) b[i] = 0;
  const std::vector<uint8_t> c = RandomBytes(512 << 10, 3);
  const std::vector<uint8_t> d = RandomBytes(256 << 10, 4);
  const struct {
    const char* what;
    std::function<void(const std::string&)> change;
    // Rows went: the highest pack kept may stay above the rows' own.
    bool rowsRemoved;
  } cases[] = {
      {"an empty store", [](const std::string&) {}, false},
      {"backups", [&](const std::string& s) {
         Write(s, "a", a);
         Write(s, "b", b);
         EXPECT_GT(test_support::QueryIndex(s, "SELECT COUNT(*) FROM chunks c WHERE EXISTS"
                                               " (SELECT 1 FROM chunks d WHERE d.pack=c.pack AND"
                                               " d.offset=c.offset AND d.id<>c.id)"),
                   0)
             << "chunk rows sharing an entry";
       },
       false},
      {"a backup of what is stored already",
       [&](const std::string& s) { Write(s, "a", a); Write(s, "a-again", a); }, false},
      {"a killed backup", [&](const std::string& s) { WriteAbandoned(s, c); }, false},
      {"forget", [&](const std::string& s) { Write(s, "a", a); Forget(s, "a"); }, false},
      {"forget of the newest and prune",
       [&](const std::string& s) { Write(s, "a", a); Write(s, "b", b); Forget(s, "b"); Prune(s); },
       true},
      {"prune rewriting a mostly unused pack",
       [&](const std::string& s) {
         std::vector<uint8_t> both = a;
         both.insert(both.end(), c.begin(), c.end());
         Write(s, "both", both);
         Write(s, "c", c);
         Forget(s, "both");
         Prune(s);
       },
       true},
      {"an older store", [&](const std::string& s) { Write(s, "a", a); MakeOlder(s); }, false},
      {"an older store written to",
       [&](const std::string& s) { Write(s, "a", a); MakeOlder(s); Write(s, "b", b); }, false},
      {"figures left behind by a writer without the triggers",
       [&](const std::string& s) {
         Write(s, "a", a);
         test_support::ExecOnIndex(s, "DROP TRIGGER highest_pack_on_insert;"
                                      " DROP TRIGGER totals_on_chunk_insert");
         Write(s, "b", b);
       },
       false},
      {"a damaged row removed by check --repair",
       [&](const std::string& s) {
         Write(s, "a", a);
         Write(s, "c", c);
         // The last chunk row of c names a pack that is not there; once c
         // is forgotten, the repair removes the row.
         test_support::ExecOnIndex(
             s, "UPDATE chunks SET pack=pack+1000 WHERE id=(SELECT MAX(id) FROM chunks)");
         for (bool forget : {false, true}) {
           if (forget) Forget(s, "c");
           std::unique_ptr<Store> store = test_support::OpenStore(s);
           CheckOptions options;
           options.repair = true;
           CheckReport report;
           std::string error;
           ASSERT_TRUE(store->Check(options, ProgressFn(), &report, &error)) << error;
           if (!forget) {
             EXPECT_FALSE(report.problems.empty());
           }
         }
       },
       true},
  };
  for (const auto& test : cases) {
    ScratchDir dir;
    const std::string storeDir = dir / "store";
    test_support::MakeStore(storeDir, ChunkerKind::kFixed).reset();
    test.change(storeDir);
    if (HasFatalFailure()) return;
    const uint32_t fresh = static_cast<uint32_t>(
        test_support::QueryIndex(storeDir, "SELECT COALESCE(MAX(pack), 0) FROM chunks"));
    const uint32_t kept = KeptHighestPack(storeDir);
    ExpectTotalsAsRead(storeDir, test.what);
    if (test.rowsRemoved)
      EXPECT_GE(kept, fresh) << test.what;
    else
      EXPECT_EQ(kept, fresh) << test.what;
    // What is stored next goes to packs of its own and reads back.
    Write(storeDir, "after", d);
    EXPECT_GT(KeptHighestPack(storeDir), kept) << test.what;
    std::unique_ptr<Store> store = test_support::OpenStore(storeDir);
    uint32_t result = 0;
    EXPECT_TRUE(test_support::ReadWhole(store.get(), "after", &result) == d) << test.what;
    EXPECT_EQ(result, 0u) << test.what;
    store.reset();
    ExpectTotalsAsRead(storeDir, std::string(test.what) + ", then a backup");
  }
}

}  // namespace
}  // namespace grainmere_host
