/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for a buffer or step by step for a
 * stream, and turns a hash into hex text. A stream owns one digest context that is kept
 * initialised, so bytes can be fed at once after construction, Finish or Reset. A move leaves the
 * source without a context, and its next use makes a new one. A digest failure aborts the process,
 * so no caller ever gets a wrong hash.
 */
#include "chunking/chunk_hash.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace grainmere_host {

std::string ChunkHash::Hex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (uint8_t b : bytes) {
    // High half first, so 0xA7 becomes "a7".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

ChunkHash HashChunk(const void* data, size_t n) {
  ChunkHash hash;
  unsigned int length = 0;
  // EVP_Digest fails only when the digest cannot be set up at all, which
  // leaves nothing sound to name chunks with.
  if (EVP_Digest(data, n, hash.bytes.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != hash.bytes.size())
    std::abort();
  return hash;
}

namespace {

// A digest context that cannot be made or driven leaves nothing sound to
// hash with.
EVP_MD_CTX* NewSha256Context() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) std::abort();
  return context;
}

}  // namespace

Sha256Stream::Sha256Stream() : context_(NewSha256Context()) {}

// EVP_MD_CTX_free accepts null, so a moved-from stream can be destroyed.
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : context_(other.context_) {
  other.context_ = nullptr;
}

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  // Without this test a self-move would free the context and then lose it.
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    context_ = other.context_;
    other.context_ = nullptr;
  }
  return *this;
}

void Sha256Stream::Update(const void* data, size_t n) {
  if (context_ == nullptr) context_ = NewSha256Context();
  // Skipping n == 0 lets an empty piece come with a null pointer.
  if (n > 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, n) != 1) std::abort();
}

ChunkHash Sha256Stream::Finish() {
  if (context_ == nullptr) context_ = NewSha256Context();
  ChunkHash hash;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), hash.bytes.data(), &length) != 1 ||
      length != hash.bytes.size())
    std::abort();
  // A finalised context takes no more data until it is initialised again.
  Reset();
  return hash;
}

void Sha256Stream::Reset() {
  if (context_ == nullptr) context_ = NewSha256Context();
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1)
    std::abort();
}

}  // namespace grainmere_host
