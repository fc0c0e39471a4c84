// A file's content hash from the packs through its recipe, a run of
// neighbouring entries at a time.
#include "store/recipe_content_hash.h"

namespace grainmere_host {

// Chunks reach the hash in recipe order, however the runs are cut. An empty recipe reads nothing
// and gives the hash of no bytes.
bool HashThroughRecipe(grainmere_backends::Backend* backend, const std::vector<RecipeChunk>& recipe,
                       ContentHashKind kind, ChunkDecoder* decoder, ContentHash* hash,
                       uint64_t* bytesRead, std::string* error) {
  *bytesRead = 0;
  ContentStream stream(kind);
  std::vector<uint8_t> run;
  std::vector<uint8_t> chunk;
  for (size_t first = 0; first < recipe.size();) {
    // The run: the chunks after `first` whose entries follow one another.
    const ChunkLocation& start = recipe[first].location;
    // (or lie in the frame entry of the chunk before).
    uint64_t end = start.offset + kPackEntryHeaderBytes + start.storedBytes;
    // Chunks of one frame entry share its offset and length, so a repeat of the last offset adds
    // no bytes to the run.
    uint64_t lastOffset = start.offset;
    size_t last = first + 1;
    while (last < recipe.size()) {
      const ChunkLocation& next = recipe[last].location;
      const uint64_t nextEnd = next.offset + kPackEntryHeaderBytes + next.storedBytes;
      const bool sameEntry = next.offset == lastOffset && nextEnd == end;
      // With a start at 16 and 100 stored bytes, end is 160: a next entry at 160 joins, as does
      // another chunk at 16. The size limit is tested only here, so the first entry is taken
      // whatever its length.
      if (next.pack != start.pack || (next.offset != end && !sameEntry) ||
          nextEnd - start.offset > kRecipeRunBytes)
        break;
      end = nextEnd;
      lastOffset = next.offset;
      ++last;
    }
    const size_t n = static_cast<size_t>(end - start.offset);
    run.resize(n);
    size_t got = 0;
    grainmere_backends::BackendError failed;
    if (!backend->Get(PackStore::PackKey(start.pack), start.offset, run.data(), n, &got, &failed)) {
      *error = failed.text;
      return false;
    }
    *bytesRead += got;
    if (got != n) {
      *error = "pack " + PackStore::PackFileName(start.pack) + " ends before the entry at offset " +
               std::to_string(start.offset + got);
      return false;
    }
    // The buffer is refilled for each run, so a new token keeps frames decoded from earlier bytes
    // from being matched, while chunks sharing a frame within this run decode it once.
    const uint64_t token = NewDecodeToken();
    for (size_t i = first; i < last; ++i) {
      const ChunkLocation& at = recipe[i].location;
      chunk.resize(at.rawBytes);
      // Offsets never fall within a run, so the subtraction cannot wrap.
      if (!PackStore::DecodeEntry(run.data() + (at.offset - start.offset), at, recipe[i].hash,
                                  decoder, chunk.data(), token)) {
        *error = "pack " + PackStore::PackFileName(at.pack) + " does not hold chunk " +
                 recipe[i].hash.Hex().substr(0, 16) + " intact at offset " +
                 std::to_string(at.offset);
        return false;
      }
      stream.Update(chunk.data(), chunk.size());
    }
    first = last;
  }
  *hash = stream.Finish();
  return true;
}

}  // namespace grainmere_host
