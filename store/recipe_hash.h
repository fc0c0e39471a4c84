// The hash of a file's recipe: SHA-256 over its chunks in order, each as
// its name (32 bytes) and its length (8 bytes, little-endian). Kept with
// every file whose content is checked by XXH3-128, so that the snapshot's
// list of files, whose digest covers it, binds the file's bytes by SHA-256
// through the chunk names.
#ifndef GRAINMERE_STORE_RECIPE_HASH_H_
#define GRAINMERE_STORE_RECIPE_HASH_H_

#include <vector>

#include "chunking/chunk_hash.h"
#include "store/store_index.h"

namespace grainmere_host {

// The hash of `recipe` (the hash of nothing for an empty one). Thread-safe.
ChunkHash RecipeHash(const std::vector<RecipeChunk>& recipe);
// Feeds the entries of `chunks` to *stream after those fed before, so that
// a recipe hashed in parts gives RecipeHash of the whole. Cannot fail.
void FeedRecipeHash(const std::vector<RecipeChunk>& chunks, Sha256Stream* stream);

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_RECIPE_HASH_H_
