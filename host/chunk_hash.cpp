#include "host/chunk_hash.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace grainmere_host {

std::string ChunkHash::Hex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (uint8_t b : bytes) {
    // High half first, leading zero kept: byte 0x0A gives "0a".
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

}  // namespace grainmere_host
