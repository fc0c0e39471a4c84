// Reads a file's bytes through its recipe, chunk by chunk.
#ifndef GRAINMERE_STORE_RECIPE_READER_H_
#define GRAINMERE_STORE_RECIPE_READER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/chunk_read_ahead.h"
#include "store/chunk_sink.h"

namespace grainmere_host {

// The start offset in the file of each chunk of `recipe`, in order.
std::vector<uint64_t> ChunkStarts(const std::vector<RecipeChunk>& recipe);

// Serves reads of the bytes [0, end) that recipe chunks with the given
// starts cover. Keeps the chunk it read last, so that consecutive reads
// fetch each chunk once. Can hash what it serves front to back. Not
// thread-safe.
class RecipeReader {
 public:
  // Copies bytes [offset, offset + n) into out[0, n); the range lies inside
  // the recipe. 0 or the sink's result number (the bytes before the chunk
  // that failed are copied and hashed).
  uint32_t Read(const std::vector<RecipeChunk>& recipe, const std::vector<uint64_t>& starts,
                uint64_t offset, uint8_t* out, size_t n, ChunkSink* sink);
  // Forgets the kept chunk (the recipe changed).
  void Forget() {
    cachedIndex_ = kNone;
    cachedData_ = nullptr;
  }
  // From now on chunks are taken from `readAhead` (which must read the
  // same recipe and outlive the reader) where it has them; null: none.
  void SetReadAhead(ChunkReadAhead* readAhead) { readAhead_ = readAhead; }
  // From now on the bytes served front to back from offset 0 are given to
  // `hasher` (which must outlive the reader), each once, in file order: a
  // read that starts at or before hashedTo() carries the hash on to its
  // end; one that starts after it adds nothing. Bytes of the read-ahead's
  // chunks are queued (their run is kept until they are hashed); others
  // are hashed on the calling thread.
  void HashContent(ContentHasher* hasher) { hasher_ = hasher; }
  // The bytes [0, hashedTo()) were given to the hasher.
  uint64_t hashedTo() const { return hashedTo_; }

 private:
  static constexpr size_t kNone = ~static_cast<size_t>(0);
  size_t cachedIndex_ = kNone;  // recipe index of the kept chunk, or kNone
  // cachedData_[0, rawBytes) holds the kept chunk: in cached_, or in the
  // read-ahead's run when cachedAhead_.
  const uint8_t* cachedData_ = nullptr;
  bool cachedAhead_ = false;
  std::vector<uint8_t> cached_;
  ChunkReadAhead* readAhead_ = nullptr;
  ContentHasher* hasher_ = nullptr;
  uint64_t hashedTo_ = 0;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_RECIPE_READER_H_
