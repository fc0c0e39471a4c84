// The chunks appended to the packs since the last commit, by name: a flat
// table, because a first backup holds one entry for every new chunk (some
// 130 thousand a GiB) and looks every chunk up in it, some several times.
#ifndef GRAINMERE_STORE_WAITING_CHUNKS_H_
#define GRAINMERE_STORE_WAITING_CHUNKS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "chunking/chunk_hash.h"
#include "store/pack_store.h"

namespace grainmere_host {

// One waiting chunk: where its bytes are, and the row written ahead for it
// (0 while there is none).
struct WaitingChunk {
  ChunkHash hash;
  ChunkLocation location;
  int64_t rowId = 0;
};

// Entries sit side by side in blocks of a fixed size (no slack beyond the
// last block, nothing moved as the table grows); a power-of-two array of
// their numbers, probed in order from the place the hash's first bytes
// give, finds them. Not thread-safe.
class WaitingChunks {
 public:
  WaitingChunks();

  // The entry named `hash`, or nullptr when there is none. Valid until the
  // next Erase or Clear.
  WaitingChunk* Find(const ChunkHash& hash);
  // Adds an entry for `hash` at `location` with no row. The caller has
  // made sure that there is none yet. Throws std::bad_alloc when the table
  // finds no room, and is then as it was.
  void Insert(const ChunkHash& hash, const ChunkLocation& location);
  // Removes the entry named `hash`; no entry is no change.
  void Erase(const ChunkHash& hash);
  // Removes every entry.
  void Clear();
  size_t size() const { return count_; }

 private:
  // The slot that holds entry `entry` (+1), or the empty slot where `hash`
  // would go when `entry` is kNone.
  size_t SlotOf(const ChunkHash& hash, uint32_t entry) const;
  size_t Home(const ChunkHash& hash) const { return ChunkHashKey()(hash) & mask_; }
  void Grow();
  WaitingChunk& Entry(uint32_t entry) const {
    return blocks_[entry >> kBlockBits][entry & kBlockMask];
  }

  static constexpr uint32_t kNone = ~0u;
  static constexpr unsigned kBlockBits = 12;
  static constexpr uint32_t kBlockMask = (1u << kBlockBits) - 1;
  std::vector<std::unique_ptr<WaitingChunk[]>> blocks_;
  uint32_t count_ = 0;
  std::vector<uint32_t> slots_;  // an entry's number + 1, or 0 for none
  size_t mask_ = 0;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_WAITING_CHUNKS_H_
