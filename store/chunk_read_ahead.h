// Reading a file's chunks ahead of its reader: runs of consecutive chunks
// that lie one after the other in a pack are read in one piece (up to
// kReadAheadBytes) and decoded and checked on the store's workers, a few
// runs ahead of the chunk the reader needs. A run's chunks are decoded one
// after the other into one buffer, as they follow each other in the file.
// A chunk that could not be read ahead, or did not decode to its hash, is
// left to the reader's own read, which reports the failure as it always
// does.
#ifndef GRAINMERE_STORE_CHUNK_READ_AHEAD_H_
#define GRAINMERE_STORE_CHUNK_READ_AHEAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "chunking/content_hasher.h"
#include "store/chunk_pipeline.h"
#include "store/pack_store.h"
#include "store/store_index.h"

namespace grainmere_host {

// Pack bytes read in one piece at most.
constexpr size_t kReadAheadBytes = 1 << 20;

// Not thread-safe: owned by one read handle and called under the store's
// lock. Memory: at most threads + 2 runs (4 without workers; 4 more with
// workers for a recipe of 8 runs or more, read on threads of its own),
// each about kReadAheadBytes of pack bytes and as much again decoded.
class ChunkReadAhead {
 public:
  // `workers`, `packs`, `recipe` and `hasher` (null: none) must outlive
  // it, and `recipe` must not change. With no workers (null) each run is
  // read and decoded on the calling thread when its first chunk is
  // needed, still in one piece. Throws std::bad_alloc when a decoder
  // cannot be made.
  ChunkReadAhead(IngestWorkers* workers, PackStore* packs, const std::vector<RecipeChunk>* recipe,
                 ContentHasher* hasher = nullptr);
  // Waits for the workers still on its runs, and for `hasher` to be done
  // with the bytes it was given of them.
  ~ChunkReadAhead();
  ChunkReadAhead(const ChunkReadAhead&) = delete;
  ChunkReadAhead& operator=(const ChunkReadAhead&) = delete;

  // True with *data pointing at the bytes of recipe chunk `index` (its
  // rawBytes) when it was read ahead and matched its hash; they stay put
  // until a Take of a chunk of a later run, or one before it. False (*data
  // null) when the reader must read it itself. Also starts reading the
  // runs after it.
  bool Take(size_t index, const uint8_t** data);
  // Bytes of chunk `index`, as Take gave them, were queued on the hasher
  // with `ticket`: its run is kept until they are hashed.
  void KeepFor(size_t index, uint64_t ticket);

 private:
  struct Run;
  void Refill();
  // Waits until `run` is read and decoded.
  void Wait(Run* run);
  // Done with the first run: its workers and its hashing are finished.
  void DropFront();

  IngestWorkers* workers_;
  PackStore* packs_;
  const std::vector<RecipeChunk>* recipe_;
  ContentHasher* hasher_;
  // The workers' decoders, or with no workers one of its own.
  std::vector<std::unique_ptr<ChunkDecoder>> ownDecoders_;
  std::vector<std::unique_ptr<ChunkDecoder>>* decoders_;
  // The workers' pool, or one thread of its own; null when runs are read
  // on the reader's thread.
  std::unique_ptr<WorkerPool> ownPool_;
  WorkerPool* pool_ = nullptr;
  // With workers, for a long recipe: threads that read the runs' pack
  // bytes, each run then decoded on a worker; null: a run is read by the
  // thread that decodes it.
  std::unique_ptr<WorkerPool> readPool_;
  size_t maxRuns_;
  // False once the backend answered that it cannot read past its cache.
  std::atomic<bool> uncached_{true};
  size_t next_ = 0;  // the first chunk no run holds yet
  std::deque<std::unique_ptr<Run>> runs_;  // in recipe order
  // Runs handed out whose bytes the content hasher may still be reading,
  // oldest first; they become spare once it is done with them.
  std::deque<std::unique_ptr<Run>> hashing_;
  std::vector<std::unique_ptr<Run>> spare_;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_CHUNK_READ_AHEAD_H_
