// What a file being written or read needs from the store: somewhere to put
// chunks and a way to get them back.
#ifndef GRAINMERE_HOST_CHUNK_SINK_H_
#define GRAINMERE_HOST_CHUNK_SINK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/store_index.h"

namespace grainmere_host {

class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // Names data[0, n) (n >= 1) and stores it unless a chunk of that name is
  // stored already; *chunk describes it. 0 or a result number.
  virtual uint32_t PutChunk(const uint8_t* data, size_t n, RecipeChunk* chunk) = 0;
  // The bytes of `chunk` into *data. 0 or a result number.
  virtual uint32_t GetChunk(const RecipeChunk& chunk, std::vector<uint8_t>* data) = 0;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_HOST_CHUNK_SINK_H_
