// The name of a chunk: the SHA-256 of its bytes.
#ifndef GRAINMERE_HOST_CHUNK_HASH_H_
#define GRAINMERE_HOST_CHUNK_HASH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace grainmere_host {

// 32 bytes of SHA-256, in the digest's own byte order.
struct ChunkHash {
  std::array<uint8_t, 32> bytes{};

  bool operator==(const ChunkHash& other) const { return bytes == other.bytes; }
  bool operator!=(const ChunkHash& other) const { return bytes != other.bytes; }
  bool operator<(const ChunkHash& other) const { return bytes < other.bytes; }
  // Lower-case hexadecimal, 64 characters.
  std::string Hex() const;
};

// For unordered containers: the hash's first 8 bytes, already uniform.
struct ChunkHashKey {
  size_t operator()(const ChunkHash& hash) const {
    size_t key = 0;
    for (size_t i = 0; i < sizeof key; ++i) key = key << 8 | hash.bytes[i];
    return key;
  }
};

// SHA-256 of data[0, n). Thread-safe.
ChunkHash HashChunk(const void* data, size_t n);

}  // namespace grainmere_host

#endif  // GRAINMERE_HOST_CHUNK_HASH_H_
