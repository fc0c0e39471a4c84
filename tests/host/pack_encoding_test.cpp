// Pack entries: a chunk that compresses is kept as a zstd frame, one that
// does not as it is, and decoding tells the two apart by the stored length
// alone and refuses whatever is not a faithful encoding of the chunk.
#include <gtest/gtest.h>

#include <cstring>

#include "store/pack_store.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

TEST(PackEncoding, KeepsTheShorterFormAndDecodesBoth) {
  std::vector<uint8_t> text(8192);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("grain "[i % 6]);
  struct {
    const char* what;
    std::vector<uint8_t> chunk;
    bool raw;
  } cases[] = {
      {"random", test_support::RandomBytes(8192, 7), true},
      {"one random byte", test_support::RandomBytes(1, 8), true},
      {"text", text, false},
      {"zeros", std::vector<uint8_t>(65536, 0), false},
  };
  ChunkEncoder encoder;
  ChunkDecoder decoder;
  for (const auto& c : cases) {
    std::vector<uint8_t> stored(ChunkEncoder::Bound(c.chunk.size()));
    std::string error;
    size_t n = encoder.Encode(c.chunk.data(), c.chunk.size(), stored.data(), &error);
    ASSERT_NE(n, 0u) << c.what << ": " << error;
    EXPECT_EQ(n == c.chunk.size(), c.raw) << c.what;
    EXPECT_LE(n, c.chunk.size()) << c.what;
    ChunkHash hash = HashChunk(c.chunk.data(), c.chunk.size());
    uint32_t rawBytes = static_cast<uint32_t>(c.chunk.size());
    std::vector<uint8_t> out(c.chunk.size());
    ASSERT_TRUE(decoder.Decode(stored.data(), static_cast<uint32_t>(n), rawBytes, hash,
                               out.data()))
        << c.what;
    EXPECT_EQ(out, c.chunk) << c.what;
    // Any flipped bit, a stored length longer than the chunk, or another
    // chunk's hash is refused.
    stored[n / 2] ^= 0x10;
    EXPECT_FALSE(decoder.Decode(stored.data(), static_cast<uint32_t>(n), rawBytes, hash,
                                out.data()))
        << c.what;
    stored[n / 2] ^= 0x10;
    std::vector<uint8_t> longer(stored.begin(), stored.begin() + static_cast<long>(n));
    longer.push_back(0);
    EXPECT_FALSE(decoder.Decode(longer.data(), static_cast<uint32_t>(longer.size()), rawBytes,
                                hash, out.data()))
        << c.what;
    ChunkHash other = hash;
    other.bytes[0] ^= 1;
    EXPECT_FALSE(decoder.Decode(stored.data(), static_cast<uint32_t>(n), rawBytes, other,
                                out.data()))
        << c.what;
  }
}

}  // namespace
}  // namespace grainmere_host
