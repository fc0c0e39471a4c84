/*
 * Computes content hashes either in one call or over a stream, with SHA-256 or XXH3-128 behind one
 * ContentHash result of 32 or 16 bytes. A stream picks its function by kind_ on each call. The
 * XXH3 state is made in the constructor and handed over by a move, so the calls that need it make
 * a new one when they find none.
 */
#include "chunking/content_hash.h"

#include <xxhash.h>

#include <cstdlib>
#include <utility>

namespace grainmere_host {

namespace {

// A state that cannot be made or reset leaves nothing sound to hash with.
XXH3_state_t* NewXxh3State() {
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr || XXH3_128bits_reset(state) != XXH_OK) std::abort();
  return state;
}

ContentHash FromXxh3(XXH128_hash_t value) {
  // The canonical form has the same byte order on every machine. bytes[16] to bytes[31] stay zero,
  // which operator== needs as it compares all 32.
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, value);
  ContentHash hash;
  static_assert(sizeof canonical.digest == 16, "XXH3-128 is 16 bytes");
  for (size_t i = 0; i < sizeof canonical.digest; ++i) hash.bytes[i] = canonical.digest[i];
  hash.size = 16;
  return hash;
}

ContentHash FromSha256(const ChunkHash& value) {
  ContentHash hash;
  hash.bytes = value.bytes;
  hash.size = 32;
  return hash;
}

}  // namespace

ContentStream::ContentStream(ContentHashKind kind) : kind_(kind) {
  if (kind_ == ContentHashKind::kXxh3) xxh3_ = NewXxh3State();
}

// The pointer is null for SHA-256 and after a move; freeing null does nothing.
ContentStream::~ContentStream() { XXH3_freeState(static_cast<XXH3_state_t*>(xxh3_)); }

ContentStream::ContentStream(ContentStream&& other) noexcept
    : kind_(other.kind_), sha256_(std::move(other.sha256_)), xxh3_(other.xxh3_) {
  // Otherwise both destructors would free one state.
  other.xxh3_ = nullptr;
}

ContentStream& ContentStream::operator=(ContentStream&& other) noexcept {
  // A self-move would free the state and then go on using it.
  if (this != &other) {
    XXH3_freeState(static_cast<XXH3_state_t*>(xxh3_));
    kind_ = other.kind_;
    sha256_ = std::move(other.sha256_);
    xxh3_ = other.xxh3_;
    other.xxh3_ = nullptr;
  }
  return *this;
}

void ContentStream::Update(const void* data, size_t n) {
  if (kind_ == ContentHashKind::kSha256) {
    sha256_.Update(data, n);
    return;
  }
  if (xxh3_ == nullptr) xxh3_ = NewXxh3State();
  // Empty input is not passed on, so data may be null when n is 0.
  if (n > 0 && XXH3_128bits_update(static_cast<XXH3_state_t*>(xxh3_), data, n) != XXH_OK)
    std::abort();
}

ContentHash ContentStream::Finish() {
  if (kind_ == ContentHashKind::kSha256) return FromSha256(sha256_.Finish());
  if (xxh3_ == nullptr) xxh3_ = NewXxh3State();
  ContentHash hash = FromXxh3(XXH3_128bits_digest(static_cast<XXH3_state_t*>(xxh3_)));
  // Taking the digest leaves the state as it was, so it has to be reset for the next content.
  Reset();
  return hash;
}

void ContentStream::Reset() {
  if (kind_ == ContentHashKind::kSha256) {
    sha256_.Reset();
    return;
  }
  if (xxh3_ == nullptr) xxh3_ = NewXxh3State();
  if (XXH3_128bits_reset(static_cast<XXH3_state_t*>(xxh3_)) != XXH_OK) std::abort();
}

ContentHash HashContent(ContentHashKind kind, const void* data, size_t n) {
  if (kind == ContentHashKind::kSha256) return FromSha256(HashChunk(data, n));
  return FromXxh3(XXH3_128bits(data, n));
}

}  // namespace grainmere_host
