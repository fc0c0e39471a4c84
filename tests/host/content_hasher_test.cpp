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
  for (bool threaded : {false, true}) {
    ContentHasher hasher(threaded);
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
    EXPECT_TRUE(hasher.Finish() == HashChunk(data.data(), data.size())) << threaded;
    // Then it starts afresh.
    hasher.Queue(data.data() + 7, 1000);
    EXPECT_TRUE(hasher.Finish() == HashChunk(data.data() + 7, 1000)) << threaded;
    EXPECT_TRUE(hasher.Finish() == HashChunk("", 0)) << threaded;
  }
}

}  // namespace
}  // namespace grainmere_host
