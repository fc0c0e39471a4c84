// The whole-content hash worked out behind a reader: pieces queued (those
// that follow each other merged) and pieces added at once hash as their
// bytes in the order given, on the hasher's thread or the caller's.
#include "chunking/content_hasher.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

TEST(ContentHasher, HashesThePiecesInTheOrderGiven) {
  const std::vector<uint8_t> data = test_support::RandomBytes(300000, 4);
  for (ContentHashKind kind : {ContentHashKind::kXxh3, ContentHashKind::kSha256})
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(testing::Message() << "xxh3 " << (kind == ContentHashKind::kXxh3));
    ContentHasher hasher(threaded, kind);
    uint64_t first = hasher.Queue(data.data(), 60000);
    uint64_t merged = hasher.Queue(data.data() + 60000, 40000);  // straight after the first
    std::vector<uint8_t> elsewhere(data.begin() + 100000, data.begin() + 200000);
    hasher.Queue(elsewhere.data(), elsewhere.size());
    std::vector<uint8_t> now(data.begin() + 200000, data.begin() + 250000);
    hasher.AddNow(now.data(), now.size());
    std::fill(now.begin(), now.end(), 0);  // free to change once added
    uint64_t last = hasher.Queue(data.data() + 250000, 50000);
    EXPECT_LE(first, merged) << threaded;
    EXPECT_LE(merged, last) << threaded;
    hasher.Wait(last);
    EXPECT_TRUE(hasher.Finish() == HashContent(kind, data.data(), data.size())) << threaded;
    // Then it starts afresh.
    hasher.Queue(data.data() + 7, 1000);
    EXPECT_TRUE(hasher.Finish() == HashContent(kind, data.data() + 7, 1000)) << threaded;
    EXPECT_TRUE(hasher.Finish() == HashContent(kind, "", 0)) << threaded;
  }
}

// The stored form of each kind: its length, and the bytes in the order a
// store written before keeps them (XXH3-128 canonical, high half first).
TEST(ContentHash, KeepsEachKindsStoredForm) {
  ContentHash xxh3 = HashContent(ContentHashKind::kXxh3, "", 0);
  EXPECT_EQ(xxh3.size, 16);
  const uint8_t emptyXxh3[16] = {0x99, 0xaa, 0x06, 0xd3, 0x01, 0x47, 0x98, 0xd8,
                                 0x60, 0x01, 0xc3, 0x24, 0x46, 0x8d, 0x49, 0x7f};
  EXPECT_TRUE(std::equal(emptyXxh3, emptyXxh3 + 16, xxh3.bytes.begin()));
  EXPECT_TRUE(std::all_of(xxh3.bytes.begin() + 16, xxh3.bytes.end(), [](uint8_t b) { return b == 0; }));
  ContentHash sha = HashContent(ContentHashKind::kSha256, "", 0);
  EXPECT_EQ(sha.size, 32);
  EXPECT_TRUE(std::equal(sha.bytes.begin(), sha.bytes.end(), HashChunk("", 0).bytes.begin()));
  EXPECT_TRUE(sha != xxh3);
}

}  // namespace
}  // namespace grainmere_host
