// Deduplication is real: a chunk is stored once however often files hold it.
#include <gtest/gtest.h>

#include "jobs/store_jobs.h"
#include "store/store.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using test_support::RandomBytes;
using test_support::ScratchDir;

// Gtest's ASSERT macros need a void function, so a failed read here marks the test failed but
// still returns a value to the caller.
uint64_t PackBytes(const std::string& storeDir) {
  StoreStats stats;
  std::string error;
  EXPECT_TRUE(ReadStoreStats(storeDir, &stats, &error)) << error;
  return stats.packBytes;
}

TEST(Dedup, AFileWrittenTwiceIsStoredOnce) {
  for (ChunkerKind kind : {ChunkerKind::kFixed, ChunkerKind::kCdc}) {
    ScratchDir dir;
    std::string storeDir = dir / "store";
    std::unique_ptr<Store> store = test_support::MakeStore(storeDir, kind);
    std::vector<uint8_t> data = RandomBytes(1 << 20, 1);
    ASSERT_EQ(test_support::WriteWhole(store.get(), "first", data), 0u);
    // Taken before the second write, as the baseline that write must leave unchanged.
    uint64_t packsAfterFirst = PackBytes(storeDir);
    // Other write sizes and a reopened store change nothing about the chunks.
    store = test_support::OpenStore(storeDir);
    ASSERT_EQ(test_support::WriteWhole(store.get(), "second", data, 4096), 0u);
    // The first write had to add chunks, so a zero in chunksNew below holds only because the
    // counters start afresh with the reopened store.
    StoreCounters after = store->Counters();
    EXPECT_EQ(after.chunksNew, 0u) << ChunkerName(kind);
    EXPECT_GT(after.chunksExisting, 100u) << ChunkerName(kind);
    EXPECT_EQ(PackBytes(storeDir), packsAfterFirst) << ChunkerName(kind);

    StoreStats stats;
    std::string error;
    ASSERT_TRUE(ReadStoreStats(storeDir, &stats, &error)) << error;
    EXPECT_EQ(stats.logicalBytes, 2u * data.size());
    // Holds only while no chunk repeats inside the 1 MiB of random data.
    EXPECT_EQ(stats.chunkBytes, data.size()) << "each distinct chunk once";
    ASSERT_EQ(stats.files.size(), 2u);
    // Each file alone refers to every chunk in the store, so the two share one set.
    EXPECT_EQ(stats.files[0].distinctChunks, stats.chunks);
    EXPECT_EQ(stats.files[1].distinctChunks, stats.chunks);
    EXPECT_NEAR(stats.DedupRatio(), 2.0, 0.01) << "random data does not compress";
  }
}

TEST(Dedup, RepeatsInsideOneFileAndZeroRunsShareChunks) {
  ScratchDir dir;
  std::string storeDir = dir / "store";
  std::unique_ptr<Store> store = test_support::MakeStore(storeDir, ChunkerKind::kFixed);
  std::vector<uint8_t> block = RandomBytes(64 * 1024, 2);
  std::vector<uint8_t> data;
  for (int i = 0; i < 8; ++i) data.insert(data.end(), block.begin(), block.end());
  // The zeros start at 512 KiB, a multiple of the 8 KiB chunk (64 KiB in 8 chunks), so no chunk
  // mixes random bytes with zeros.
  data.resize(data.size() + (4 << 20), 0);
  ASSERT_EQ(test_support::WriteWhole(store.get(), "f", data), 0u);
  StoreStats stats;
  std::string error;
  ASSERT_TRUE(ReadStoreStats(storeDir, &stats, &error)) << error;
  EXPECT_EQ(stats.chunks, 8u + 1u) << "the block's 8 chunks and one zero chunk";
  // The 8 random chunks take 64 KiB; an uncompressed zero chunk would bring that to 72 KiB, so the
  // limit also requires the zeros to shrink.
  EXPECT_LT(stats.storedBytes, 70u * 1024);
  uint32_t result = 0;
  // Each shared chunk must come back at every place it was used, across all 4.5 MiB.
  EXPECT_EQ(test_support::ReadWhole(store.get(), "f", &result), data);
}

}  // namespace
}  // namespace grainmere_host
