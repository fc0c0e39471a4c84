// The hash a snapshot keeps of a file's whole content, read front to back:
// XXH3-128 in stores of format 5 and later (the bytes are already named
// by SHA-256 through their chunks, so one fast non-cryptographic check
// over the whole file is enough to catch a recipe that names other valid
// chunks), SHA-256 in stores of format 4.
#ifndef GRAINMERE_CHUNKING_CONTENT_HASH_H_
#define GRAINMERE_CHUNKING_CONTENT_HASH_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "chunking/chunk_hash.h"

namespace grainmere_host {

// Which function a content hash is.
enum class ContentHashKind : uint8_t {
  kSha256,  // 32 bytes, format 4
  kXxh3,    // XXH3-128, 16 bytes in canonical (big-endian) order
};

// The number of bytes a content hash of `kind` has.
constexpr size_t ContentHashBytes(ContentHashKind kind) {
  return kind == ContentHashKind::kXxh3 ? 16 : 32;
}

// A content hash: bytes[0, size) hold it, the rest is zero. A hash of
// size 0 is none (no row read, or a malformed one).
struct ContentHash {
  std::array<uint8_t, 32> bytes{};
  uint8_t size = 0;
  bool operator==(const ContentHash& other) const {
    return size == other.size && bytes == other.bytes;
  }
  bool operator!=(const ContentHash& other) const { return !(*this == other); }
  bool operator<(const ContentHash& other) const {
    return size != other.size ? size < other.size : bytes < other.bytes;
  }
  // The kind its size names; kSha256 for 32 bytes, kXxh3 for any other.
  ContentHashKind kind() const {
    return size == 32 ? ContentHashKind::kSha256 : ContentHashKind::kXxh3;
  }
};

// The content hash of `kind` of a stream of bytes fed in order. Move-only;
// not thread-safe.
class ContentStream {
 public:
  explicit ContentStream(ContentHashKind kind);
  ~ContentStream();
  ContentStream(ContentStream&& other) noexcept;
  ContentStream& operator=(ContentStream&& other) noexcept;
  ContentStream(const ContentStream&) = delete;
  ContentStream& operator=(const ContentStream&) = delete;

  ContentHashKind kind() const { return kind_; }
  // Adds data[0, n) after the bytes fed so far.
  void Update(const void* data, size_t n);
  // The hash of everything fed since construction or the last Reset; the
  // stream then starts afresh.
  ContentHash Finish();
  // Drops everything fed so far.
  void Reset();

 private:
  ContentHashKind kind_;
  Sha256Stream sha256_;   // fed for kSha256 only
  void* xxh3_ = nullptr;  // the XXH3 state for kXxh3; null otherwise or after a move
};

// The content hash of `kind` of data[0, n). Thread-safe.
ContentHash HashContent(ContentHashKind kind, const void* data, size_t n);

}  // namespace grainmere_host

#endif  // GRAINMERE_CHUNKING_CONTENT_HASH_H_
