// How a store compresses the chunks it keeps: chosen when the store is made,
// kept in its index, and used by every backup into it.
#ifndef GRAINMERE_STORE_COMPRESSION_SETTING_H_
#define GRAINMERE_STORE_COMPRESSION_SETTING_H_

#include <string>

#include "store/store_settings.h"

namespace grainmere_host {

// The zstd levels a store may use. Higher levels store less and take
// longer; past 19 zstd needs far more memory for no gain on chunks of a
// few KiB.
constexpr int kMinZstdLevel = 1;
constexpr int kMaxZstdLevel = 19;

// A store's compression: zstd at zstdLevel, or none (zstdLevel 0), where
// every chunk is kept as it is.
struct Compression {
  int zstdLevel = kDefaultZstdLevel;  // kMinZstdLevel..kMaxZstdLevel; 0: none

  bool operator==(const Compression& other) const { return zstdLevel == other.zstdLevel; }
  bool operator!=(const Compression& other) const { return !(*this == other); }
};

// The compression of a store that records none (made before stores
// recorded it): zstd at level 3.
constexpr Compression kUnrecordedCompression{3};

// "zstd:N" or "none", the form the index keeps and the commands take.
std::string CompressionName(const Compression& compression);
// Parses "zstd:N" (N a level from kMinZstdLevel to kMaxZstdLevel, plain
// decimal) or "none" into *compression. False for anything else, with
// *error saying what is accepted (not repeating `text`) and *compression
// unchanged.
bool ParseCompression(const std::string& text, Compression* compression, std::string* error);

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_COMPRESSION_SETTING_H_
