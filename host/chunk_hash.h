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

// SHA-256 of data[0, n). Thread-safe.
ChunkHash HashChunk(const void* data, size_t n);

}  // namespace grainmere_host

#endif  // GRAINMERE_HOST_CHUNK_HASH_H_
