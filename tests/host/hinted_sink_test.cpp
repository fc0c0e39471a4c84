// A file written again under its name takes its previous recipe as a
// hint: what changed is still stored, what moved is still found, and a
// chunk recorded as damaged is never taken from it.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/store.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using test_support::RandomBytes;
using test_support::ScratchDir;

// Edits and expected counts below are in whole chunks of this size. If the store cut at any other
// length, an edit of n * kChunk bytes would no longer touch exactly n chunks.
constexpr size_t kChunk = 8192;  // the fixed chunker's chunks

std::unique_ptr<Store> OpenWith(const std::string& storeDir, unsigned threads) {
  StoreOptions options;
  options.threads = threads;
  // Parts of a few chunks, so that small files pass the hint's window.
  options.hintPartChunks = 4;
  std::string error;
  std::unique_ptr<Store> store = Store::Open(storeDir, options, &error);
  EXPECT_TRUE(store) << error;
  return store;
}

std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& pieces) {
  std::vector<uint8_t> all;
  for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

TEST(RecipeHint, ASecondWriteOfTheNameStoresWhatChangedAndFindsTheRest) {
  const std::vector<uint8_t> a = RandomBytes(64 * kChunk, 1);
  const std::vector<uint8_t> b = RandomBytes(64 * kChunk, 2);
  const std::vector<uint8_t> first = Concat({a, b});
  std::vector<uint8_t> changed = first;
  // XOR with a non-zero value alters every byte it touches, so chunks 40, 41 and 42 are sure to
  // differ from the first write.
  for (size_t i = 0; i < 3 * kChunk; ++i) changed[40 * kChunk + i] ^= 0x5a;  // 3 chunks
  std::vector<uint8_t> zeroed = first;
  // Chunks 10 to 29 become 20 identical chunks of zeros, so at most one is new. The lower bound of
  // 0 also accepts a store that keeps no chunk for zeros.
  std::fill(zeroed.begin() + 10 * kChunk, zeroed.begin() + 30 * kChunk, 0);
  const std::vector<uint8_t> novel = RandomBytes(5 * kChunk, 3);
  // Insertions are whole chunks, so the fixed cuts after them still fall on the old contents: two
  // chunks put in front shift the other 128 and only 2 are new. Cutting to 70 chunks keeps all of
  // a and 6 of b, so none is new.
  struct {
    const char* what;
    std::vector<uint8_t> second;
    uint64_t storedAtMost;  // new chunks the second write may store
    uint64_t storedAtLeast;
  } cases[] = {
      {"unchanged", first, 0, 0},
      {"three chunks changed in place", changed, 3, 3},
      {"a stretch turned to zeros", zeroed, 1, 0},
      {"halves swapped, far past the hint's window", Concat({b, a}), 0, 0},
      {"chunks inserted near the start", Concat({RandomBytes(2 * kChunk, 4), first}), 2, 2},
      {"new chunks between the halves", Concat({a, novel, b}), 5, 5},
      {"cut short", std::vector<uint8_t>(first.begin(), first.begin() + 70 * kChunk), 0, 0},
      {"grown", Concat({first, novel}), 5, 5},
      {"every chunk new", RandomBytes(128 * kChunk, 5), 128, 128},
  };
  for (unsigned threads : {1u, 4u}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + ", threads " + std::to_string(threads);
      ScratchDir dir;
      const std::string storeDir = dir / "store";
      test_support::MakeStore(storeDir, ChunkerKind::kFixed).reset();
      std::unique_ptr<Store> store = OpenWith(storeDir, threads);
      ASSERT_EQ(test_support::WriteWhole(store.get(), "disk", first), 0u) << what;
      // A new Store object, so that the counters read below cover the second write alone: the
      // unchanged case expects 0 although the first write stored chunks.
      store = OpenWith(storeDir, threads);
      ASSERT_EQ(test_support::WriteWhole(store.get(), "disk", c.second), 0u) << what;
      StoreCounters counters = store->Counters();
      EXPECT_LE(counters.chunksNew, c.storedAtMost) << what;
      EXPECT_GE(counters.chunksNew, c.storedAtLeast) << what;
      store = test_support::OpenStore(storeDir);
      uint32_t result = 0;
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print about a mebibyte of bytes.
      EXPECT_TRUE(test_support::ReadWhole(store.get(), "disk", &result) == c.second) << what;
      EXPECT_EQ(result, 0u) << what;
    }
  }
}

TEST(RecipeHint, AChunkRecordedAsDamagedIsStoredAgainNotTakenFromTheHint) {
  for (unsigned threads : {1u, 4u}) {
    ScratchDir dir;
    const std::string storeDir = dir / "store";
    test_support::MakeStore(storeDir, ChunkerKind::kFixed).reset();
    const std::vector<uint8_t> data = RandomBytes(32 * kChunk, 7);
    std::unique_ptr<Store> store = OpenWith(storeDir, threads);
    ASSERT_EQ(test_support::WriteWhole(store.get(), "disk", data), 0u);
    // Closed before the pack is edited on disk underneath it.
    store.reset();
    // One byte flipped in the pack's middle; reading the file finds the
    // chunk damaged and records it so.
    std::string pack;
    // Keeps the last regular file the iteration meets; the order is unspecified, so this relies on
    // one small file filling a single pack.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storeDir + "/packs"))
      if (entry.is_regular_file()) pack = entry.path().string();
    ASSERT_FALSE(pack.empty());
    std::vector<uint8_t> bytes = test_support::ReadLocalFile(pack);
    // One flipped bit lands in a single chunk's data, which the count of 1 below depends on.
    bytes[bytes.size() / 2] ^= 1;
    test_support::WriteLocalFile(pack, bytes);
    store = test_support::OpenStore(storeDir);
    uint32_t result = 0;
    test_support::ReadWhole(store.get(), "disk", &result);
    ASSERT_NE(result, 0u) << "the damage is found";
    store = OpenWith(storeDir, threads);
    ASSERT_EQ(test_support::WriteWhole(store.get(), "disk", data), 0u);
    // Of 32 distinct chunks, 31 are found again. A count of 0 would mean the damaged one was
    // reused.
    EXPECT_EQ(store->Counters().chunksNew, 1u) << "the damaged chunk, stored again";
    store = test_support::OpenStore(storeDir);
    EXPECT_TRUE(test_support::ReadWhole(store.get(), "disk", &result) == data) << threads;
    EXPECT_EQ(result, 0u) << threads;
  }
}

}  // namespace
}  // namespace grainmere_host
