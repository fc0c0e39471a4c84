#include "store/recipe_hash.h"

#include <algorithm>

#include "protocol/little_endian.h"

namespace grainmere_host {

ChunkHash RecipeHash(const std::vector<RecipeChunk>& recipe) {
  Sha256Stream stream;
  FeedRecipeHash(recipe, &stream);
  return stream.Finish();
}

void FeedRecipeHash(const std::vector<RecipeChunk>& recipe, Sha256Stream* stream) {
  // Entries are gathered so that the digest is driven a few KiB at a time.
  uint8_t entries[64 * 40];
  size_t used = 0;
  for (const RecipeChunk& chunk : recipe) {
    std::copy(chunk.hash.bytes.begin(), chunk.hash.bytes.end(), entries + used);
    grainmere::WriteUint64LE(entries + used + 32, chunk.location.rawBytes);
    used += 40;
    if (used == sizeof entries) {
      stream->Update(entries, used);
      used = 0;
    }
  }
  stream->Update(entries, used);
}

}  // namespace grainmere_host
