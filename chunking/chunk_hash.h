// The name of a chunk: the SHA-256 of its bytes.
#ifndef GRAINMERE_CHUNKING_CHUNK_HASH_H_
#define GRAINMERE_CHUNKING_CHUNK_HASH_H_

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

// SHA-256 of a stream of bytes fed in order: a whole file's content, which
// each snapshot records for its files. Move-only; not thread-safe.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&& other) noexcept;
  Sha256Stream& operator=(Sha256Stream&& other) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // Adds data[0, n) after the bytes fed so far.
  void Update(const void* data, size_t n);
  // The hash of everything fed since construction or the last Reset; the
  // stream then starts afresh.
  ChunkHash Finish();
  // Drops everything fed so far.
  void Reset();

 private:
  void* context_ = nullptr;  // the digest context; null only after a move
};

}  // namespace grainmere_host

#endif  // GRAINMERE_CHUNKING_CHUNK_HASH_H_
