// Where chunks end: segment ends always end one, fixed chunks count from
// the last segment end, content-defined chunks stay within their bounds and
// find the same cuts in shifted data, and reads across every chunk edge
// give the bytes written.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "chunking/chunker.h"
#include "store/store.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using test_support::RandomBytes;
using test_support::ScratchDir;

// Running sum of the lengths: {8192, 1808, 8192, 1808} gives {8192, 10000, 18192, 20000}. Chunks
// are never empty, so the result rises strictly, which the binary searches below need, and its
// last entry is the file's size.
std::vector<uint64_t> Ends(const std::vector<uint32_t>& lengths) {
  std::vector<uint64_t> ends;
  uint64_t at = 0;
  for (uint32_t length : lengths) ends.push_back(at += length);
  return ends;
}

// With 20000 bytes and a segment end at 10000, the first chunk takes 8192, the second only the
// 1808 left to the segment end, and counting starts again there: 8192 up to 18192, then 1808. The
// last three cases hold that a segment end at offset 0, on a regular chunk edge or at the file's
// end adds no empty chunk.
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

// The zero run lies clear of all four segment ends, so only the chunker's own upper bound can end
// the chunks inside it. The neighbouring ends 5000 and 5001 force a chunk of a single byte.
TEST(CdcChunks, StayInBoundsAndEndAtEverySegmentEnd) {
  std::vector<uint8_t> data = RandomBytes(3 << 20, 2);
  std::fill(data.begin() + (1 << 20), data.begin() + (1 << 20) + 300000, 0);  // a zero run
  std::vector<uint64_t> segmentEnds = {5000, 5001, 123457, 2000000};
  ScratchDir dir;
  std::unique_ptr<Store> store = test_support::MakeStore(dir / "store", ChunkerKind::kCdc);
  ASSERT_EQ(test_support::WriteWhole(store.get(), "f", data, 65536, segmentEnds), 0u);
  std::vector<uint32_t> lengths = test_support::ChunkLengths(dir / "store", "f");
  std::vector<uint64_t> ends = Ends(lengths);
  // The lengths must add up to the whole file before single ends mean anything; a missing tail
  // would otherwise pass the bounds below.
  ASSERT_EQ(ends.back(), data.size());
  for (uint64_t end : segmentEnds) {
    EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), end)) << "no chunk ends at " << end;
  }
  uint64_t start = 0;
  for (uint64_t end : ends) {
    uint64_t length = end - start;
    // A chunk that ends at a segment end or at the end of the file may be shorter than the
    // minimum, as the one from 5000 to 5001 is. The maximum has no such exception.
    bool cutShort =
        end == data.size() || std::binary_search(segmentEnds.begin(), segmentEnds.end(), end);
    EXPECT_LE(length, kCdcMaxBytes) << "chunk at " << start;
    if (!cutShort) {
      EXPECT_GE(length, kCdcMinBytes) << "chunk at " << start;
    }
    start = end;
  }
  // For 3145728 bytes these limits allow between 197 and 629 chunks, the ones cut short by segment
  // ends and the long ones of the zero run included.
  double average = static_cast<double>(data.size()) / static_cast<double>(lengths.size());
  EXPECT_GT(average, 5000.0);
  EXPECT_LT(average, 16000.0);
}

// The 1000 bytes put in front are no multiple of 8192, so every fixed chunk of the shifted file
// holds other bytes than before, while content-defined cuts fall into step again soon after the
// inserted bytes.
TEST(CdcChunks, FindTheSameCutsInShiftedData) {
  std::vector<uint8_t> original = RandomBytes(2 << 20, 3);
  std::vector<uint8_t> shifted = RandomBytes(1000, 4);
  shifted.insert(shifted.end(), original.begin(), original.end());
  for (ChunkerKind kind : {ChunkerKind::kCdc, ChunkerKind::kFixed}) {
    ScratchDir dir;
    std::unique_ptr<Store> store = test_support::MakeStore(dir / "store", kind);
    ASSERT_EQ(test_support::WriteWhole(store.get(), "original", original), 0u);
    // The counters run on over the life of the store object, so the second write's share is the
    // difference between two readings.
    StoreCounters before = store->Counters();
    ASSERT_EQ(test_support::WriteWhole(store.get(), "shifted", shifted), 0u);
    StoreCounters after = store->Counters();
    uint64_t reused = after.chunksExisting - before.chunksExisting;
    uint64_t total = reused + after.chunksNew - before.chunksNew;
    if (kind == ChunkerKind::kCdc) {
      // More than 95 in 100 in whole numbers: 200 of 210 passes, as 20000 is above 19950.
      EXPECT_GT(reused * 100, total * 95) << reused << " of " << total;
    } else {
      EXPECT_EQ(reused, 0u) << "fixed chunks cannot follow a shift";
    }
  }
}

// The cuts NextCut makes from a given start, chunk after chunk, over
// data[0, n) with the file ending at n.
std::vector<size_t> SequentialCuts(const Chunker& chunker, const std::vector<uint8_t>& data) {
  std::vector<size_t> cuts;
  for (size_t at = 0; at < data.size();) {
    // The loop moves on by what NextCut returns, so it relies on a final stretch always giving a
    // cut above 0; a 0 would repeat the same call for ever.
    at += chunker.NextCut(data.data() + at, data.size() - at, true);
    cuts.push_back(at);
  }
  return cuts;
}

// The same from the scanned marks, the scan split at `split` to show that
// pieces scanned apart join into the marks of the whole; `probe` bytes
// short of the end, a cut that needs more bytes must say so (0).
std::vector<size_t> MarkedCuts(const Chunker& chunker, const std::vector<uint8_t>& data,
                               size_t split) {
  std::vector<uint32_t> marks;
  // This is the first position with a whole window of bytes up to and including it.
  size_t from = kScanWindow - 1;
  // The split is held within the range to scan. A split of 0 becomes `from` and leaves the first
  // scan empty; one past the data becomes its size and leaves the second empty. Both scans add to
  // the same marks, so they must run in this order to keep the positions rising.
  size_t middle = std::min(std::max(split, from), data.size());
  if (data.size() > from) {
    chunker.Scan(data.data(), from, middle, &marks);
    chunker.Scan(data.data(), middle, data.size(), &marks);
  }
  std::vector<size_t> cuts;
  // Carried from chunk to chunk, since the marks are those of the whole data. For the same reason
  // NextCutMarked gets the data's first byte and `start` apart, where NextCut gets a pointer to
  // the chunk.
  size_t at = 0;
  for (size_t start = 0; start < data.size();) {
    size_t n = data.size() - start;
    size_t cut = chunker.NextCutMarked(data.data(), start, n, true, marks, &at);
    // No case is empty, so an empty result differs from the sequential cuts and the comparison
    // fails instead of this loop running on.
    if (cut == 0 || cut > n) return {};  // never for a final stretch
    start += cut;
    cuts.push_back(start);
  }
  return cuts;
}

TEST(CdcChunks, MarkedCutsAreTheSequentialCuts) {
  const Chunker& chunker = ChunkerFor(ChunkerKind::kCdc);
  ASSERT_TRUE(chunker.Scans());
  std::vector<uint8_t> repeating(300000);
  // The product is cut to a byte, so i = 37 gives 259 and is stored as 3. The pattern repeats
  // every 251 bytes.
  for (size_t i = 0; i < repeating.size(); ++i) repeating[i] = static_cast<uint8_t>(i % 251 * 7);
  std::vector<uint8_t> mixed = RandomBytes(200000, 11);
  mixed.insert(mixed.end(), 150000, 0);  // no marks at all: cuts at the longest chunk
  std::vector<uint8_t> tail = RandomBytes(70000, 12);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"random", RandomBytes(3 << 20, 7)},
      {"repeating bytes, marks everywhere or nowhere", repeating},
      {"random, zeros, random", mixed},
      {"shorter than the skipped bytes", RandomBytes(kCdcMinBytes - 1, 8)},
      {"ends inside the first window", RandomBytes(kCdcMinBytes + 40, 9)},
  };
  for (const Case& c : cases) {
    std::vector<size_t> expected = SequentialCuts(chunker, c.data);
    for (size_t split : {size_t{0}, size_t{65536}, c.data.size() / 3 + 1})
      EXPECT_EQ(MarkedCuts(chunker, c.data, split), expected) << c.what << ", split " << split;
  }
}

TEST(CdcChunks, AMarkedCutWaitsForBytesLikeTheSequentialOne) {
  const Chunker& chunker = ChunkerFor(ChunkerKind::kCdc);
  std::vector<uint8_t> data = RandomBytes(1 << 20, 21);
  std::vector<uint32_t> marks;
  // All the data is scanned beforehand, so the marks reach past the n bytes offered below; a
  // marked cut must not answer from a mark beyond them.
  chunker.Scan(data.data(), kScanWindow - 1, data.size(), &marks);
  size_t at = 0;
  for (size_t start = 0; start + kCdcMaxBytes < data.size();) {
    // With fewer bytes than the chunk turns out to need, both say 0 and
    // a later call with all the bytes still finds the same cut.
    size_t whole = chunker.NextCut(data.data() + start, kCdcMaxBytes, false);
    ASSERT_GT(whole, 0u);
    for (size_t n : {whole - 1, whole}) {
      // One byte less is left out when that is no more than the minimum; the full length is always
      // tried.
      if (n <= kCdcMinBytes && n != whole) continue;
      size_t sequential = chunker.NextCut(data.data() + start, n, false);
      size_t marked = chunker.NextCutMarked(data.data(), start, n, false, marks, &at);
      ASSERT_EQ(marked, sequential) << "chunk at " << start << ", " << n << " bytes";
    }
    start += whole;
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
        // The last edge is the file's end, 300000. Reading 2 bytes from 299999 gives 1, reading 1
        // from 300000 gives 0 and still succeeds, and reading 18000 from 291000 gives 9000.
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
