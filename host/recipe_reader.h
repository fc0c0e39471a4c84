// Reads a file's bytes through its recipe, chunk by chunk.
#ifndef GRAINMERE_HOST_RECIPE_READER_H_
#define GRAINMERE_HOST_RECIPE_READER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/chunk_read_ahead.h"
#include "host/chunk_sink.h"

namespace grainmere_host {

// The start offset in the file of each chunk of `recipe`, in order.
std::vector<uint64_t> ChunkStarts(const std::vector<RecipeChunk>& recipe);

// Serves reads of the bytes [0, end) that recipe chunks with the given
// starts cover. Keeps the chunk it read last, so that consecutive reads
// fetch each chunk once. Not thread-safe.
class RecipeReader {
 public:
  // Copies bytes [offset, offset + n) into out[0, n); the range lies inside
  // the recipe. 0 or the sink's result number.
  uint32_t Read(const std::vector<RecipeChunk>& recipe, const std::vector<uint64_t>& starts,
                uint64_t offset, uint8_t* out, size_t n, ChunkSink* sink);
  // Forgets the kept chunk (the recipe changed).
  void Forget() { cachedIndex_ = kNone; }
  // From now on chunks are taken from `readAhead` (which must read the
  // same recipe and outlive the reader) where it has them; null: none.
  void SetReadAhead(ChunkReadAhead* readAhead) { readAhead_ = readAhead; }

 private:
  static constexpr size_t kNone = ~static_cast<size_t>(0);
  size_t cachedIndex_ = kNone;   // recipe index of cached_, or kNone
  std::vector<uint8_t> cached_;  // cached_[0, rawBytes) holds that chunk
  ChunkReadAhead* readAhead_ = nullptr;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_HOST_RECIPE_READER_H_
