/*
 * Maps a file offset to the recipe chunk that holds it, then copies piece by piece until the range
 * is filled. Each chunk comes from the read-ahead if it has it, else from the sink, and stays
 * cached for the next read. Bytes that extend the hashed prefix also go to the hasher.
 */
#include "store/recipe_reader.h"

#include <algorithm>
#include <cstring>

namespace grainmere_host {

std::vector<uint64_t> ChunkStarts(const std::vector<RecipeChunk>& recipe) {
  std::vector<uint64_t> starts;
  starts.reserve(recipe.size());
  uint64_t at = 0;
  for (const RecipeChunk& chunk : recipe) {
    starts.push_back(at);
    at += chunk.location.rawBytes;
  }
  return starts;
}

uint32_t RecipeReader::Read(const std::vector<RecipeChunk>& recipe,
                            const std::vector<uint64_t>& starts, uint64_t offset, uint8_t* out,
                            size_t n, ChunkSink* sink) {
  // With starts 0, 4, 10 and offset 4 this gives 2, hence chunk 1; of chunks sharing a start, the
  // last is taken.
  size_t index =
      static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
  --index;  // the chunk that holds `offset`; starts[0] is 0
  while (n > 0) {
    if (index != cachedIndex_) {
      // Dropped before the fetch, so a failed GetChunk leaves nothing marked as cached.
      Forget();
      cachedAhead_ = readAhead_ != nullptr && readAhead_->Take(index, &cachedData_);
      if (!cachedAhead_) {
        uint32_t result = sink->GetChunk(recipe[index], &cached_);
        if (result != 0) return result;
        cachedData_ = cached_.data();
      }
      cachedIndex_ = index;
    }
    uint64_t within = offset - starts[index];
    size_t take =
        static_cast<size_t>(std::min<uint64_t>(n, recipe[index].location.rawBytes - within));
    std::memcpy(out, cachedData_ + within, take);
    // With hashedTo_ at 100 and a piece covering 80 to 180, only its last 80 bytes are hashed.
    if (hasher_ != nullptr && offset <= hashedTo_ && hashedTo_ < offset + take) {
      const uint8_t* from = cachedData_ + within + (hashedTo_ - offset);
      size_t length = static_cast<size_t>(offset + take - hashedTo_);
      if (cachedAhead_)
        readAhead_->KeepFor(index, hasher_->Queue(from, length));
      else
        hasher_->AddNow(from, length);
      hashedTo_ = offset + take;
    }
    out += take;
    offset += take;
    n -= take;
    ++index;
  }
  return 0;
}

}  // namespace grainmere_host
