// What a file being written or read needs from the store: somewhere to put
// chunks and a way to get them back.
#ifndef GRAINMERE_STORE_CHUNK_SINK_H_
#define GRAINMERE_STORE_CHUNK_SINK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/store_index.h"

namespace grainmere_host {

// True when data[0, n) holds only zero bytes. Thread-safe.
bool AllZero(const uint8_t* data, size_t n);

class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // Names data[0, n) (n >= 1) and stores it unless a chunk of that name is
  // stored already; *chunk describes it. 0 or a result number.
  virtual uint32_t PutChunk(const uint8_t* data, size_t n, RecipeChunk* chunk) = 0;
  // The bytes of `chunk` into *data. 0 or a result number.
  virtual uint32_t GetChunk(const RecipeChunk& chunk, std::vector<uint8_t>* data) = 0;
  // For a chunk of n bytes named `hash` (all zero bytes when `zero`)
  // already: *found true with *chunk describing it when the store holds
  // it, else false. 0, or a result number with *found false.
  virtual uint32_t FindNamedChunk(size_t n, bool zero, const ChunkHash& hash, RecipeChunk* chunk,
                                  bool* found) = 0;
  // Stores the chunk of n bytes named `hash` that a ChunkEncoder turned
  // into stored[0, storedBytes), unless a chunk of that name was stored
  // since FindNamedChunk said it was not; *chunk describes it. 0 or a
  // result number.
  virtual uint32_t PutEncodedChunk(size_t n, bool zero, const ChunkHash& hash,
                                   const uint8_t* stored, size_t storedBytes,
                                   RecipeChunk* chunk) = 0;
  // One chunk of a frame given to PutEncodedFrame.
  struct FrameChunk {
    size_t n = 0;
    bool zero = false;
    ChunkHash hash;
    RecipeChunk* chunk = nullptr;  // described here once stored
  };
  // Stores the `count` (at least 2) chunks of chunks[0, count), which a
  // ChunkEncoder compressed together, in their order, into frame[0,
  // frameBytes), as one frame entry; each chunks[i].chunk describes its
  // chunk (one stored since FindNamedChunk said it was not is taken as
  // it is, and its copy in the frame is not named). 0 or a result number.
  virtual uint32_t PutEncodedFrame(const FrameChunk* chunks, size_t count, const uint8_t* frame,
                                   size_t frameBytes) = 0;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_CHUNK_SINK_H_
