// What a store holds, in bytes and chunks.
#ifndef GRAINMERE_STORE_STORE_STATS_H_
#define GRAINMERE_STORE_STORE_STATS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "chunking/chunker_kind.h"
#include "store/compression_setting.h"

namespace grainmere_host {

// Statistics of one stored file.
struct FileStats {
  std::string name;             // UTF-8, as the store keeps it
  uint64_t logicalBytes = 0;    // the file's size
  uint64_t chunks = 0;          // chunks in its recipe
  uint64_t distinctChunks = 0;  // different chunks among them
  uint64_t distinctBytes = 0;   // uncompressed bytes of its distinct chunks
  uint64_t storedBytes = 0;     // compressed bytes of the entries that hold its distinct chunks
};

// Statistics of a whole store.
struct StoreStats {
  ChunkerKind chunker = ChunkerKind::kFixed;
  Compression compression;       // how the store compresses new chunks
  uint64_t logicalBytes = 0;     // sum of the sizes of every snapshot's files
  uint64_t storedBytes = 0;      // compressed bytes of all stored chunks
  uint64_t chunks = 0;           // distinct chunks stored
  uint64_t chunkBytes = 0;       // uncompressed bytes of those chunks
  uint64_t packBytes = 0;        // bytes of the pack files on disk, entries that
                                 // no committed file names included
  std::vector<FileStats> files;  // the latest snapshots' files, by name
  // logicalBytes / storedBytes; 0 for an empty store.
  double DedupRatio() const {
    return storedBytes == 0 ? 0.0 : static_cast<double>(logicalBytes) / storedBytes;
  }
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_STORE_STATS_H_
