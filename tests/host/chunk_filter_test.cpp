// The filter of stored chunk names: never a name it was given reported
// absent, whatever became of its file; and a backup that trusts it still
// finds every chunk the index holds.
#include <gtest/gtest.h>

#include <filesystem>

#include "jobs/repository_jobs.h"
#include "store/chunk_filter.h"
#include "store/store.h"
#include "store/stored_names.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using test_support::RandomBytes;
using test_support::ScratchDir;

// A name as uniform as a SHA-256, made cheaply (splitmix64 of i).
ChunkHash NameOf(uint64_t i) {
  ChunkHash hash;
  for (size_t word = 0; word < 4; ++word) {
    uint64_t z = (i * 4 + word + 1) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (size_t b = 0; b < 8; ++b) hash.bytes[word * 8 + b] = static_cast<uint8_t>(z >> (8 * b));
  }
  return hash;
}

TEST(ChunkFilter, HoldsEveryNameGivenAndFewOthersPastWhatWasPlanned) {
  // Three times the names planned: the later layers must keep them all.
  const uint64_t names = 3 * kFilterLeastNames;
  ChunkFilter filter(kFilterLeastNames);
  for (uint64_t i = 0; i < names; ++i) filter.Add(NameOf(i));
  for (uint64_t i = 0; i < names; ++i) ASSERT_TRUE(filter.MayHold(NameOf(i))) << i;
  uint64_t falseHits = 0;
  const uint64_t others = 200000;
  for (uint64_t i = names; i < names + others; ++i) falseHits += filter.MayHold(NameOf(i));
  EXPECT_LT(falseHits, others / 100) << "at most one in a hundred names never given";
  EXPECT_LE(filter.bytes(), 2 * names * kFilterBitsPerName / 8 + (4u << 20));
}

TEST(ChunkFilter, AFileReadsBackWholeOrNotAtAll) {
  ScratchDir dir;
  const std::string path = dir / "filter";
  ChunkFilter filter(1000);
  for (uint64_t i = 0; i < 5000; ++i) filter.Add(NameOf(i));
  std::string error;
  ASSERT_TRUE(filter.Save(path, {4242, 77}, &error)) << error;
  FilterStamp stamp;
  std::string why;
  std::unique_ptr<ChunkFilter> loaded = ChunkFilter::Load(path, &stamp, &why);
  ASSERT_TRUE(loaded) << why;
  EXPECT_EQ(stamp.rowId, 4242);
  EXPECT_EQ(stamp.key, 77u);
  EXPECT_EQ(loaded->added(), 5000u);
  for (uint64_t i = 0; i < 5000; ++i) ASSERT_TRUE(loaded->MayHold(NameOf(i))) << i;

  const std::vector<uint8_t> good = test_support::ReadLocalFile(path);
  struct {
    const char* what;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> change;
  } cases[] = {
      {"one bit flipped among the filter bits",
       [](std::vector<uint8_t> b) { b[b.size() / 2] ^= 4; return b; }},
      {"the stamp changed", [](std::vector<uint8_t> b) { b[8] ^= 1; return b; }},
      {"cut short", [](std::vector<uint8_t> b) { b.resize(b.size() - 100); return b; }},
      {"cut to its header", [](std::vector<uint8_t> b) { b.resize(40); return b; }},
      {"empty", [](std::vector<uint8_t>) { return std::vector<uint8_t>(); }},
      {"another format", [](std::vector<uint8_t> b) { b[7] = '9'; return b; }},
  };
  for (const auto& c : cases) {
    test_support::WriteLocalFile(path, c.change(good));
    EXPECT_FALSE(ChunkFilter::Load(path, &stamp, &why)) << c.what;
    EXPECT_EQ(stamp.rowId, 0) << c.what;
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(ChunkFilter::Load(path, &stamp, &why)) << "missing";
}

// A store of fixed chunks whose backups are counted: the chunks a write of
// `data` as `name` found stored and those it stored again.
struct Written {
  uint64_t found = 0;
  uint64_t stored = 0;
};
Written WriteCounted(const std::string& storeDir, const std::string& name,
                     const std::vector<uint8_t>& data, unsigned threads) {
  StoreOptions options;
  options.threads = threads;
  std::string error;
  std::unique_ptr<Store> store = Store::Open(storeDir, options, &error);
  EXPECT_TRUE(store) << error;
  if (!store) return {};
  EXPECT_EQ(test_support::WriteWhole(store.get(), name, data), 0u) << name;
  StoreCounters counters = store->Counters();
  return {counters.chunksExisting, counters.chunksNew};
}

void ExpectRestores(const std::string& storeDir, const std::string& name,
                    const std::vector<uint8_t>& data, const std::string& what) {
  std::unique_ptr<Store> store = test_support::OpenStore(storeDir);
  uint32_t result = 0;
  EXPECT_TRUE(test_support::ReadWhole(store.get(), name, &result) == data) << what;
  EXPECT_EQ(result, 0u) << what;
}

TEST(StoredNamesFilter, KnownDataIsFoundWhateverBecameOfTheFilterFile) {
  // Each case leaves the filter file in some state before data the index
  // holds is written again under a new name: every chunk must be found.
  const std::vector<uint8_t> a = RandomBytes(1 << 20, 11);
  const std::vector<uint8_t> b = RandomBytes(1 << 20, 12);
  const std::vector<uint8_t> c = RandomBytes(1 << 20, 13);
  const size_t chunksOf1MiB = (1 << 20) / 8192;
  struct {
    const char* what;
    // Called with the store (holding a, filter saved) and the filter's
    // path; returns the data the index now holds and the test writes again.
    std::function<std::vector<uint8_t>(const std::string&, const std::string&)> arrange;
  } cases[] = {
      {"no filter file", [&](const std::string&, const std::string& filter) {
         std::filesystem::remove(filter);
         return a;
       }},
      {"a damaged filter file", [&](const std::string&, const std::string& filter) {
         std::vector<uint8_t> bytes = test_support::ReadLocalFile(filter);
         bytes[bytes.size() / 3] ^= 0x10;
         test_support::WriteLocalFile(filter, bytes);
         return a;
       }},
      {"a filter saved before another job stored more", [&](const std::string& store,
                                                            const std::string& filter) {
         std::vector<uint8_t> old = test_support::ReadLocalFile(filter);
         WriteCounted(store, "b", b, 0);
         test_support::WriteLocalFile(filter, old);
         return b;
       }},
      {"a filter stamped with a row that a prune removed and new chunks took the number of",
       [&](const std::string& store, const std::string& filter) {
         WriteCounted(store, "b", b, 0);
         std::vector<uint8_t> old = test_support::ReadLocalFile(filter);  // stamped within b
         std::vector<SnapshotInfo> snapshots;
         std::vector<int64_t> forgotten;
         std::string error;
         EXPECT_TRUE(ListSnapshotsOf(store, "b", &snapshots, &error)) << error;
         EXPECT_TRUE(!snapshots.empty() &&
                     ForgetSnapshotsOf({store, "b", snapshots[0].id, 0}, &forgotten, &error))
             << error;
         PruneReport report;
         EXPECT_TRUE(PruneStore(store, ProgressFn(), &report, &error)) << error;
         WriteCounted(store, "c", c, 0);  // its rows reuse b's numbers
         test_support::WriteLocalFile(filter, old);
         return c;
       }},
      {"a filter file written while another store object stored more",
       [&](const std::string& store, const std::string&) {
         // The first object loads the filter, the second stores c, then the
         // first stores c too (a copy more at worst) and saves last.
         std::unique_ptr<Store> first = test_support::OpenStore(store);
         EXPECT_EQ(test_support::WriteWhole(first.get(), "a-again", a), 0u);
         WriteCounted(store, "c", c, 0);
         EXPECT_EQ(test_support::WriteWhole(first.get(), "c-too", c), 0u);
         first.reset();
         ExpectRestores(store, "c-too", c, "a chunk stored meanwhile by another");
         return c;
       }},
  };
  for (unsigned threads : {1u, 0u}) {
    for (const auto& test : cases) {
      const std::string what = std::string(test.what) + (threads == 1 ? ", one thread" : "");
      ScratchDir dir;
      const std::string storeDir = dir / "store";
      test_support::MakeStore(storeDir, ChunkerKind::kFixed).reset();
      const std::string filter = ChunkFilterPathOf(storeDir + "/" + kIndexFileName);
      ASSERT_EQ(WriteCounted(storeDir, "a", a, threads).stored, chunksOf1MiB) << what;
      ASSERT_TRUE(std::filesystem::exists(filter)) << what;
      std::vector<uint8_t> known = test.arrange(storeDir, filter);
      Written again = WriteCounted(storeDir, "again", known, threads);
      EXPECT_EQ(again.stored, 0u) << what;
      EXPECT_EQ(again.found, chunksOf1MiB) << what;
      ExpectRestores(storeDir, "again", known, what);
      // And the filter the job left behind knows them too.
      EXPECT_EQ(WriteCounted(storeDir, "once-more", known, threads).stored, 0u) << what;
    }
  }
}

TEST(StoredNamesFilter, NamesNotedFromElsewhereAreHeld) {
  // Rows that another host's records add reach the filter through one
  // call; an index row the filter was never told of is found by catching
  // up when the filter is next opened.
  ScratchDir dir;
  const std::string storeDir = dir / "store";
  test_support::MakeStore(storeDir, ChunkerKind::kFixed).reset();
  const std::vector<uint8_t> a = RandomBytes(256 << 10, 21);
  WriteCounted(storeDir, "a", a, 1);
  StoreIndex index;
  ChunkerKind chunker;
  std::string error;
  ASSERT_TRUE(index.Open(storeDir + "/" + kIndexFileName, IndexAccess::kReadWrite, &chunker,
                         &error)) << error;
  StoredNames names(&index, ChunkFilterPathOf(storeDir + "/" + kIndexFileName));
  const ChunkHash elsewhere = NameOf(99);
  std::string why;
  EXPECT_FALSE(names.MayBeStored(elsewhere, &why)) << why;
  EXPECT_TRUE(names.loaded());
  names.Add(std::vector<ChunkHash>{elsewhere});
  EXPECT_TRUE(names.MayBeStored(elsewhere, &why));
  for (const RecipeChunk& chunk : test_support::CommittedRecipe(storeDir, "a"))
    EXPECT_TRUE(names.MayBeStored(chunk.hash, &why));
}

}  // namespace
}  // namespace grainmere_host
