// The content hash of a file's whole content worked out from the packs
// through its recipe, reading each run of entries that follow one another
// in a pack in one piece; for checking a file's recorded content hash.
#ifndef GRAINMERE_STORE_RECIPE_CONTENT_HASH_H_
#define GRAINMERE_STORE_RECIPE_CONTENT_HASH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "chunking/content_hash.h"
#include "store/pack_store.h"
#include "store/store_index.h"

namespace grainmere_host {

// Bytes of a run read in one piece at most (a longer entry is read alone).
constexpr size_t kRecipeRunBytes = 4u << 20;

// Hashes, with the function `kind`, the content that `recipe` names, read
// from `backend`'s packs and decoded (each chunk checked against its name)
// with `decoder`. True with *hash; false with *error when an entry cannot be read or does not hold
// its chunk. *bytesRead gets the pack bytes read. Holds one run and one
// chunk. Thread-safe with a decoder per thread.
bool HashThroughRecipe(grainmere_backends::Backend* backend, const std::vector<RecipeChunk>& recipe,
                       ContentHashKind kind, ChunkDecoder* decoder, ContentHash* hash,
                       uint64_t* bytesRead,
                       std::string* error);

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_RECIPE_CONTENT_HASH_H_
