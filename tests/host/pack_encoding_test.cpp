// Pack entries: a chunk that compresses is kept as a zstd frame, one that
// does not as it is, and decoding tells the two apart by the stored length
// alone and refuses whatever is not a faithful encoding of the chunk; a
// frame entry of several chunks gives each by its name and refuses a list
// or frame that does not hold it.
#include <gtest/gtest.h>

#include <cstring>

#include "store/pack_frame.h"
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

namespace grainmere_host {
namespace {

// A frame entry of three chunks: each is found by its name in the frame's
// list and decoded, the frame decoded once for all of them; a list that
// does not add up, a chunk it does not name, a length that differs, a
// truncated entry and a flipped bit in the frame are all refused.
TEST(PackEncoding, FrameEntriesGiveEachChunkAndRefuseWhatDoesNotAddUp) {
  std::vector<std::vector<uint8_t>> chunks;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> text(5000 + 1000 * i);
    for (size_t j = 0; j < text.size(); ++j) text[j] = static_cast<uint8_t>("frame "[(j + i) % 6]);
    chunks.push_back(text);
  }
  std::vector<ChunkHash> hashes;
  std::vector<uint32_t> lengths;
  std::vector<uint8_t> joined;
  for (const auto& chunk : chunks) {
    hashes.push_back(HashChunk(chunk.data(), chunk.size()));
    lengths.push_back(static_cast<uint32_t>(chunk.size()));
    joined.insert(joined.end(), chunk.begin(), chunk.end());
  }
  ChunkEncoder encoder;
  std::vector<uint8_t> frame(ChunkEncoder::Bound(joined.size()));
  std::string error;
  size_t frameBytes = encoder.EncodeFrame(joined.data(), joined.size(), frame.data(), &error);
  ASSERT_NE(frameBytes, 0u) << error;
  ASSERT_LT(frameBytes, joined.size());
  std::vector<uint8_t> entry(FrameHeaderBytes(3) + frameBytes);
  WriteFrameHeader(hashes.data(), lengths.data(), 3, static_cast<uint32_t>(frameBytes),
                   entry.data());
  std::copy(frame.begin(), frame.begin() + static_cast<long>(frameBytes),
            entry.begin() + static_cast<long>(FrameHeaderBytes(3)));

  auto decode = [](const std::vector<uint8_t>& bytes, const ChunkHash& hash, uint32_t rawBytes,
                   ChunkDecoder* decoder, uint64_t token, std::vector<uint8_t>* out) {
    ChunkLocation location;
    location.pack = 1;
    location.offset = 16;
    location.storedBytes = static_cast<uint32_t>(bytes.size() - kPackEntryHeaderBytes);
    location.rawBytes = rawBytes;
    out->assign(rawBytes, 0);
    return PackStore::DecodeEntry(bytes.data(), location, hash, decoder, out->data(), token);
  };
  ChunkDecoder decoder;
  const uint64_t token = NewDecodeToken();
  std::vector<uint8_t> out;
  for (int i = 2; i >= 0; --i) {
    ASSERT_TRUE(decode(entry, hashes[i], lengths[i], &decoder, token, &out)) << i;
    EXPECT_EQ(out, chunks[i]) << i;
  }

  ChunkHash unknown = hashes[0];
  unknown.bytes[5] ^= 1;
  struct {
    const char* what;
    size_t at;        // byte to change (entry.size(): none)
    uint8_t flip;
    size_t cut;       // bytes cut off the end
    ChunkHash hash;
    uint32_t rawBytes;
  } cases[] = {
      {"a chunk the list does not name", entry.size(), 0, 0, unknown, lengths[0]},
      {"another length than the list's", entry.size(), 0, 0, hashes[1], lengths[1] + 1},
      {"a member count that does not fit", 4, 0x01, 0, hashes[0], lengths[0]},
      {"a decoded length that does not add up", 12, 0x01, 0, hashes[0], lengths[0]},
      {"a listed length that does not add up", kFrameFixedBytes + 32, 0x01, 0, hashes[1],
       lengths[1]},
      {"a truncated entry", entry.size(), 0, 1, hashes[0], lengths[0]},
      {"a flipped bit in the frame", entry.size() - frameBytes / 2, 0x20, 0, hashes[2],
       lengths[2]},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bad(entry.begin(), entry.end() - static_cast<long>(c.cut));
    if (c.at < bad.size()) bad[c.at] ^= c.flip;
    ChunkDecoder fresh;
    EXPECT_FALSE(decode(bad, c.hash, c.rawBytes, &fresh, NewDecodeToken(), &out)) << c.what;
  }
}

}  // namespace
}  // namespace grainmere_host
