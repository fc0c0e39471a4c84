// The store's deduplicating engine: chunks named by their SHA-256, each kept
// once in the packs and found through the index, with the chunks appended
// since the last commit waiting in memory until the index names them.
#ifndef GRAINMERE_STORE_DEDUP_ENGINE_H_
#define GRAINMERE_STORE_DEDUP_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chunking/chunk_hash.h"
#include "store/chunk_row_writer.h"
#include "store/chunk_sink.h"
#include "store/pack_store.h"
#include "store/store_counters.h"
#include "store/store_index.h"
#include "store/store_log.h"
#include "store/stored_names.h"
#include "store/waiting_chunks.h"

namespace grainmere_host {

// Works on an index and the packs that the store owns, logging failures and
// counting chunks for it. Not thread-safe: the store calls it under its lock.
class DedupEngine final : public ChunkSink {
 public:
  // Uses *index, *packs, *log and *counters, which must outlive the engine.
  DedupEngine(StoreIndex* index, PackStore* packs, StoreLog* log, StoreCounters* counters)
      : index_(index), packs_(packs), log_(log), counters_(counters) {}
  DedupEngine(const DedupEngine&) = delete;
  DedupEngine& operator=(const DedupEngine&) = delete;

  // ChunkSink: a chunk is looked up among the waiting ones, then in the
  // index, and appended to the packs only when neither has it; runs of
  // zeros are remembered by length. Failures are logged; the results are
  // 14 for memory, 30 (read fault) for a failed lookup, 112 (disk full) or
  // 29 (write fault) for a failed append, 23 or 30 for a chunk that cannot
  // be read back. A chunk that reads back damaged (23) is recorded as
  // damaged in the index where the index can be written; a chunk recorded
  // so counts as not stored.
  uint32_t PutChunk(const uint8_t* data, size_t n, RecipeChunk* chunk) override;
  // As PutChunk, for data[0, n) already named `hash` (all zero bytes when
  // `zero`).
  uint32_t PutNamedChunk(const uint8_t* data, size_t n, bool zero, const ChunkHash& hash,
                         RecipeChunk* chunk);
  uint32_t GetChunk(const RecipeChunk& chunk, std::vector<uint8_t>* data) override;
  uint32_t FindNamedChunk(size_t n, bool zero, const ChunkHash& hash, RecipeChunk* chunk,
                          bool* found) override;
  uint32_t PutEncodedChunk(size_t n, bool zero, const ChunkHash& hash, const uint8_t* stored,
                           size_t storedBytes, RecipeChunk* chunk) override;
  uint32_t PutEncodedFrame(const FrameChunk* chunks, size_t count, const uint8_t* frame,
                           size_t frameBytes) override;

  // Makes the appended chunk data durable, then commits `snapshots` in one
  // index transaction (their ids to *ids); the chunks they name are then
  // found through the index (an entry marked checkpoint adds its files'
  // chunks to their checkpoints instead). 0, or a result number with
  // *error set and the index as it was.
  uint32_t Commit(const std::vector<SnapshotToCommit>& snapshots, std::vector<int64_t>* ids,
                  std::string* error);

  // Forgets every waiting chunk (their pack bytes are left for prune).
  void Forget();

  // From now on a chunk is looked up in the index only when the filter of
  // stored names kept at `filterPath` may hold it (see StoredNames); the
  // filter is read at the first lookup.
  void FilterLookups(const std::string& filterPath);
  // Notes chunks that are in the index, or are about to be, without this
  // engine having appended them (rows that another host's records add):
  // the filter then holds their names. Throws std::bad_alloc.
  void NoteStored(const std::vector<ChunkHash>& hashes);
  // At the end of the engine's use: writes the filter of stored names back
  // to its file when it changed (see StoredNames::Save).
  // True, or false with *error (also logged; the next job then catches up
  // or rebuilds the filter).
  bool SaveFilter(std::string* error);

  // From now on the rows of appended chunks are written ahead, in sets of
  // `setChunks` (0: kEarlyRowChunks), on a thread of their own with its
  // own connection to the index at `indexPath`, each set once the packs
  // made its bytes durable. Throws std::system_error when the thread
  // cannot be had.
  void WriteRowsAhead(const std::string& indexPath, size_t setChunks);

 private:
  // The stored chunk of n zero bytes, when this engine met one: true with
  // *chunk set and counted as existing; false otherwise.
  bool KnownZeroChunk(size_t n, RecipeChunk* chunk);
  // The chunk named `hash` among the stored ones: true with its row and
  // location; false, without reading the index, when the filter says it
  // is not stored. *failed set when the index could not be read.
  bool FindStored(const ChunkHash& hash, RecipeChunk* chunk, bool* failed, std::string* error);
  // Notes an appended chunk for the rows written ahead.
  void Appended(const ChunkHash& hash, const ChunkLocation& location);

  StoreIndex* const index_;
  PackStore* const packs_;
  StoreLog* const log_;
  StoreCounters* const counters_;
  // Chunks appended since the last commit, by name, with the rows written
  // ahead for them.
  WaitingChunks pending_;
  // A chunk of zeros of each length seen, stored or waiting.
  std::map<uint32_t, RecipeChunk> zeroChunks_;
  // With rows written ahead: the writer, and the chunks appended since the
  // last set was handed to it.
  std::unique_ptr<ChunkRowWriter> rows_;
  ChunkRowWriter::Chunks appended_;
  size_t setChunks_ = 0;
  // With filtered lookups: the stored chunks' names.
  std::unique_ptr<StoredNames> names_;
};

// Chunks appended before their rows are written ahead as one set.
constexpr size_t kEarlyRowChunks = 32768;

// 112 (disk full) for an error that says the disk is full, else `otherwise`.
uint32_t IoResult(const IoError& error, uint32_t otherwise);

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_DEDUP_ENGINE_H_
