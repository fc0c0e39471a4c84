// Gives chunks their index rows on a thread and a connection of its own
// while a backup goes on, once their pack bytes are durable, so that the
// commit at the end of the backup has only the rest to add. The rows name
// chunks that no snapshot names yet; should the backup fail, they wait
// for a prune like the pack bytes they name.
#ifndef GRAINMERE_STORE_CHUNK_ROW_WRITER_H_
#define GRAINMERE_STORE_CHUNK_ROW_WRITER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chunking/chunk_hash.h"
#include "store/pack_store.h"
#include "store/store_index.h"

namespace grainmere_host {

// Thread-safe for one caller at a time.
class ChunkRowWriter {
 public:
  using Chunks = std::vector<std::pair<ChunkHash, ChunkLocation>>;

  // Writes to the index at `indexPath`, opened on first use. Throws
  // std::system_error when its thread cannot be had.
  explicit ChunkRowWriter(std::string indexPath);
  // Waits for the rows queued.
  ~ChunkRowWriter();
  ChunkRowWriter(const ChunkRowWriter&) = delete;
  ChunkRowWriter& operator=(const ChunkRowWriter&) = delete;

  // Queues rows for `chunks`, whose pack bytes must be durable; returns at
  // once.
  void Add(Chunks chunks);
  // Waits until every queued set has its rows, then appends the chunks'
  // names and row ids to *ids. True when all were written; false with
  // *error saying why a set was not (its chunks simply get no row here).
  bool Collect(std::vector<std::pair<ChunkHash, int64_t>>* ids, std::string* error);

 private:
  void Run();

  const std::string indexPath_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunks> queue_;  // sets waiting; the front one is being written
  std::vector<std::pair<ChunkHash, int64_t>> done_;  // rows written since the last Collect
  std::string failure_;       // the first failure since then
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_CHUNK_ROW_WRITER_H_
