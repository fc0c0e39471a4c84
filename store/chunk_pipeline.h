// The chunks of a file being written, named and encoded on a worker pool
// while the writer goes on: a batch of consecutive chunks (about
// kBatchBytes) is hashed on the workers; then, in file order on the
// writer's thread, each chunk is looked up in the store (a batch as soon
// as its chunks are named, while earlier batches are still encoded), the
// new ones are encoded on the workers, and the batches are appended to the
// pack in order. The file's content hasher takes the batches' bytes, in
// file order, on its own thread. So pack entries and recipe entries
// come in the same order as without the pool, and the file is committed
// only after Settle has appended every chunk.
#ifndef GRAINMERE_STORE_CHUNK_PIPELINE_H_
#define GRAINMERE_STORE_CHUNK_PIPELINE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <memory>
#include <vector>

#include "chunking/chunk_hash.h"
#include "chunking/content_hasher.h"
#include "chunking/worker_pool.h"
#include "store/chunk_sink.h"
#include "store/pack_store.h"

namespace grainmere_host {

// Bytes of chunks gathered before they are handed to the workers.
constexpr size_t kBatchBytes = 1 << 20;

// The workers that the pipelines of one store share, and one encoder for
// each of them (a worker runs one item at a time).
struct IngestWorkers {
  // Starts `threads` (at least 1) workers; throws std::bad_alloc when an
  // encoder cannot be made. With `runInline`, a pipeline over them runs
  // every item on its calling thread instead, as worker 0 (the pool then
  // starts one thread that is never given work).
  explicit IngestWorkers(unsigned threads, bool runInline = false);
  WorkerPool pool;
  const bool runsInline;
  std::vector<std::unique_ptr<ChunkEncoder>> encoders;  // encoders[i] for worker i
  std::vector<std::unique_ptr<ChunkDecoder>> decoders;  // decoders[i] for worker i
  std::vector<std::vector<uint8_t>> frameInputs;        // a frame's chunks, for worker i
};

// Not thread-safe: owned and called by one FileWriter, under the store's
// lock. Memory: at most pool threads + 2 batches in flight (8 at most),
// each about kBatchBytes of chunk bytes or more (held in the writer's
// blocks, which they share) and as much again for their encoded form.
class ChunkPipeline {
 public:
  // `workers` and `sink` must outlive the pipeline.
  ChunkPipeline(IngestWorkers* workers, ChunkSink* sink);
  // Waits for the workers still on its batches and drops them.
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // One chunk of a batch: data[offset, offset + n) of the batch's bytes,
  // for (*recipe)[recipeIndex].
  struct Span {
    size_t offset;
    uint32_t n;
    size_t recipeIndex;
    uint64_t fileOffset;  // the chunk's first byte in the file
  };
  // With frames, the chunks that start in one window of the file (file
  // offset / FrameBytes()) that a batch holds share a frame; 0 when the
  // store keeps no frames. A batch that holds only whole windows frames
  // them as any number of threads does.
  size_t FrameBytes() const;
  // Hands over the bytes (*block)[begin, end) holding `spans` in file
  // order (span offsets count from the block's start). The batch keeps
  // `block` until it is done, and those bytes must not change until then;
  // nothing is copied. The chunks fill (*recipe)[span.recipeIndex] by the
  // time Settle returns; `recipe` must stay alive and no entry it names
  // may move until then. When `hasher` is not null, those bytes are queued
  // to it after those of earlier batches. Then waits while too many
  // batches are in flight. 0, or the sink's failure, after which nothing
  // more is done.
  uint32_t Submit(std::shared_ptr<const std::vector<uint8_t>> block, size_t begin, size_t end,
                  const std::vector<Span>& spans, std::vector<RecipeChunk>* recipe,
                  ContentHasher* hasher);
  // Waits until every batch handed over is in the store and in its
  // recipe. 0 or the sink's failure (kept: every later call returns it).
  uint32_t Settle();

 private:
  struct Batch;
  // Takes the batches in flight as far as they can go; waits for the
  // front one while more than `keep` are in flight.
  uint32_t Advance(size_t keep);
  // Looks a named batch's chunks up and starts encoding its new ones.
  uint32_t LookUp(Batch* batch);
  // Appends an encoded batch's new chunks to the store.
  uint32_t Put(Batch* batch);
  // Waits until no thread works on `batch` any more.
  void Quiesce(Batch* batch);
  // Has the workers run `count` items of `batch` (or runs them now).
  void Start(Batch* batch, size_t count);

  IngestWorkers* workers_;
  WorkerPool* pool_;
  ChunkSink* sink_;
  size_t maxInFlight_;
  std::deque<std::unique_ptr<Batch>> inFlight_;  // in file order
  // The chunks found new in the batches in flight (how many times), which
  // a later batch takes for stored: what is new does not depend on how far
  // the batches before got.
  std::unordered_map<ChunkHash, size_t, ChunkHashKey> inFlightNew_;
  std::vector<std::unique_ptr<Batch>> spare_;    // batches to reuse
  uint32_t broken_ = 0;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_CHUNK_PIPELINE_H_
