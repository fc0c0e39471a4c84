// Where chunks end: segment ends always end one, fixed chunks count from
// the last segment end, content-defined chunks stay within their bounds and
// find the same cuts in shifted data, and reads across every chunk edge
// give the bytes written.
#include <gtest/gtest.h>

#include <numeric>

#include "host/chunker.h"
#include "host/store.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using test_support::RandomBytes;
using test_support::ScratchDir;

std::vector<uint64_t> Ends(const std::vector<uint32_t>& lengths) {
  std::vector<uint64_t> ends;
  uint64_t at = 0;
  for (uint32_t length : lengths) ends.push_back(at += length);
  return ends;
}

TEST(FixedChunks, CountFromTheFileStartOrTheLastSegmentEnd) {
  struct {
    size_t size;
    std::vector<uint64_t> segmentEnds;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {20000, {}, {8192, 8192, 3616}},
      {20000, {10000}, {8192, 1808, 8192, 1808}},
      {20000, {100, 200}, {100, 100, 8192, 8192, 3416}},
      {16384, {8192}, {8192, 8192}},
      {9000, {9000}, {8192, 808}},
      {3000, {0, 3000}, {3000}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::unique_ptr<Store> store = test_support::MakeStore(dir / "store", ChunkerKind::kFixed);
    // Writes of 777 bytes, so segment ends fall inside writes' worth of tail.
    ASSERT_EQ(test_support::WriteWhole(store.get(), "f", RandomBytes(c.size, 1), 777, c.segmentEnds),
              0u);
    EXPECT_EQ(test_support::ChunkLengths(dir / "store", "f"), c.lengths) << "size " << c.size;
  }
}

TEST(CdcChunks, StayInBoundsAndEndAtEverySegmentEnd) {
  std::vector<uint8_t> data = RandomBytes(3 << 20, 2);
  std::fill(data.begin() + (1 << 20), data.begin() + (1 << 20) + 300000, 0);  // a zero run
  std::vector<uint64_t> segmentEnds = {5000, 5001, 123457, 2000000};
  ScratchDir dir;
  std::unique_ptr<Store> store = test_support::MakeStore(dir / "store", ChunkerKind::kCdc);
  ASSERT_EQ(test_support::WriteWhole(store.get(), "f", data, 65536, segmentEnds), 0u);
  std::vector<uint32_t> lengths = test_support::ChunkLengths(dir / "store", "f");
  std::vector<uint64_t> ends = Ends(lengths);
  ASSERT_EQ(ends.back(), data.size());
  for (uint64_t end : segmentEnds) {
    EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), end)) << "no chunk ends at " << end;
  }
  uint64_t start = 0;
  for (uint64_t end : ends) {
    uint64_t length = end - start;
    bool cutShort =
        end == data.size() || std::binary_search(segmentEnds.begin(), segmentEnds.end(), end);
    EXPECT_LE(length, kCdcMaxBytes) << "chunk at " << start;
    if (!cutShort) {
      EXPECT_GE(length, kCdcMinBytes) << "chunk at " << start;
    }
    start = end;
  }
  double average = static_cast<double>(data.size()) / static_cast<double>(lengths.size());
  EXPECT_GT(average, 5000.0);
  EXPECT_LT(average, 16000.0);
}

TEST(CdcChunks, FindTheSameCutsInShiftedData) {
  std::vector<uint8_t> original = RandomBytes(2 << 20, 3);
  std::vector<uint8_t> shifted = RandomBytes(1000, 4);
  shifted.insert(shifted.end(), original.begin(), original.end());
  for (ChunkerKind kind : {ChunkerKind::kCdc, ChunkerKind::kFixed}) {
    ScratchDir dir;
    std::unique_ptr<Store> store = test_support::MakeStore(dir / "store", kind);
    ASSERT_EQ(test_support::WriteWhole(store.get(), "original", original), 0u);
    StoreCounters before = store->Counters();
    ASSERT_EQ(test_support::WriteWhole(store.get(), "shifted", shifted), 0u);
    StoreCounters after = store->Counters();
    uint64_t reused = after.chunksExisting - before.chunksExisting;
    uint64_t total = reused + after.chunksNew - before.chunksNew;
    if (kind == ChunkerKind::kCdc) {
      EXPECT_GT(reused * 100, total * 95) << reused << " of " << total;
    } else {
      EXPECT_EQ(reused, 0u) << "fixed chunks cannot follow a shift";
    }
  }
}

TEST(ChunkEdges, ReadsAcrossEveryEdgeGiveTheWrittenBytes) {
  std::vector<uint8_t> data = RandomBytes(300000, 5);
  for (ChunkerKind kind : {ChunkerKind::kFixed, ChunkerKind::kCdc}) {
    ScratchDir dir;
    std::unique_ptr<Store> store = test_support::MakeStore(dir / "store", kind);
    ASSERT_EQ(test_support::WriteWhole(store.get(), "f", data, 100000, {7777, 150001}), 0u);
    std::vector<uint64_t> ends = Ends(test_support::ChunkLengths(dir / "store", "f"));
    WideString name = test_support::W("f");
    uint32_t handle = 0;
    ASSERT_EQ(store->Create(name.c_str(), 0, 0, 0, 0, 1, 0, 0, nullptr, &handle, nullptr, nullptr),
              0u);
    for (uint64_t edge : ends) {
      struct {
        uint64_t offset;
        uint32_t length;
      } reads[] = {{edge - 1, 2}, {edge - 1, 1}, {edge, 1}, {edge > 9000 ? edge - 9000 : 0, 18000}};
      for (const auto& r : reads) {
        std::vector<uint8_t> buffer(r.length);
        uint32_t count = 0;
        ASSERT_EQ(store->Read(handle, static_cast<uint32_t>(r.offset), 0, r.length, buffer.data(),
                              &count),
                  0u);
        uint64_t expected =
            std::min<uint64_t>(r.length, data.size() - std::min<uint64_t>(r.offset, data.size()));
        ASSERT_EQ(count, expected) << "edge " << edge;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + count,
                               data.begin() + static_cast<std::ptrdiff_t>(r.offset)))
            << "chunker " << ChunkerName(kind) << " edge " << edge << " offset " << r.offset;
      }
    }
    EXPECT_EQ(store->Close(handle, 0), 0u);
  }
}

}  // namespace
}  // namespace grainmere_host
