// A file written again under a name the store holds: its previous recipe,
// read in order a part at a time, tells the chunks likely to come next, so
// that an unchanged stretch of a disk is found without a lookup per chunk.
// The writer's chunks are followed by their offsets in the file: the
// previous chunk at the same offset is tried first, then any previous chunk
// near it (data that moved a little); everything else goes to the engine.
#ifndef GRAINMERE_STORE_HINTED_SINK_H_
#define GRAINMERE_STORE_HINTED_SINK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "chunking/chunk_hash.h"
#include "store/chunk_sink.h"
#include "store/dedup_engine.h"
#include "store/store_counters.h"
#include "store/store_index.h"
#include "store/store_log.h"

namespace grainmere_host {

// Previous chunks read into memory at a time.
constexpr size_t kHintPartChunks = 4096;

// Not thread-safe: called by one FileWriter under the store's lock. Memory:
// at most 4 parts of the previous recipe (about 400 KiB each at
// kHintPartChunks) and a table of their names.
class HintedSink final : public ChunkSink {
 public:
  // Forwards to *engine what the previous recipe, that of file row
  // `previousFile` in *index read `partChunks` (at least 1) at a time,
  // does not find; counts the chunks it finds in *counters and logs to
  // *log. All must outlive it.
  HintedSink(DedupEngine* engine, StoreIndex* index, int64_t previousFile, StoreCounters* counters,
             StoreLog* log, size_t partChunks = kHintPartChunks)
      : engine_(engine), index_(index), file_(previousFile), counters_(counters), log_(log),
        part_(partChunks != 0 ? partChunks : 1) {}
  HintedSink(const HintedSink&) = delete;
  HintedSink& operator=(const HintedSink&) = delete;

  // ChunkSink, as the engine's; a chunk of the previous recipe (not of
  // zeros, not recorded as damaged) is taken from it. A previous recipe
  // that cannot be read is logged and no longer used. Each PutChunk and
  // FindNamedChunk is taken as the chunk after the one before in the file.
  uint32_t PutChunk(const uint8_t* data, size_t n, RecipeChunk* chunk) override;
  uint32_t GetChunk(const RecipeChunk& chunk, std::vector<uint8_t>* data) override {
    return engine_->GetChunk(chunk, data);
  }
  uint32_t FindNamedChunk(size_t n, bool zero, const ChunkHash& hash, RecipeChunk* chunk,
                          bool* found) override;
  uint32_t PutEncodedChunk(size_t n, bool zero, const ChunkHash& hash, const uint8_t* stored,
                           size_t storedBytes, RecipeChunk* chunk) override {
    return engine_->PutEncodedChunk(n, zero, hash, stored, storedBytes, chunk);
  }
  uint32_t PutEncodedFrame(const FrameChunk* chunks, size_t count, const uint8_t* frame,
                           size_t frameBytes) override {
    return engine_->PutEncodedFrame(chunks, count, frame, frameBytes);
  }

 private:
  struct Previous {
    RecipeChunk chunk;   // chunkId 0: recorded as damaged, not to be used
    uint64_t start = 0;  // its offset in the previous file
  };
  // The chunk of n bytes named `hash` that comes next in the file, when
  // the previous recipe has it near there: true with *chunk.
  bool Hint(size_t n, const ChunkHash& hash, RecipeChunk* chunk);
  // Reads the next part of the previous recipe. False once it has ended
  // or cannot be read.
  bool ReadPart();
  const Previous& At(uint64_t position) const {
    return window_[static_cast<size_t>(position - first_)];
  }

  DedupEngine* const engine_;
  StoreIndex* const index_;
  const int64_t file_;
  StoreCounters* const counters_;
  StoreLog* const log_;
  const size_t part_;  // previous chunks read at a time
  uint64_t offset_ = 0;  // where the next chunk starts in the file
  // window_[i] is previous chunk first_ + i; window_ covers [first_, end_).
  std::deque<Previous> window_;
  uint64_t first_ = 0;
  uint64_t end_ = 0;
  uint64_t endStart_ = 0;  // the previous file's offset at chunk end_
  uint64_t cursor_ = 0;    // the previous chunk at or after offset_
  // While named_: the window's chunks by name (the last position of
  // each); made at a chunk not where it was before, dropped after a long
  // run of chunks that are (inPlace_ counts them).
  std::unordered_map<ChunkHash, uint64_t, ChunkHashKey> byName_;
  bool named_ = false;
  uint64_t inPlace_ = 0;
  int64_t nextSeq_ = 0;  // the recipe entry the next part starts at
  bool ended_ = false;   // the whole previous recipe was read (or failed)
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_HINTED_SINK_H_
