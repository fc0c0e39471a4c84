#include "store/waiting_chunks.h"

#include <algorithm>

namespace grainmere_host {
namespace {

// Slots of an empty table; the table doubles while more than half full.
constexpr size_t kFirstSlots = 1024;

}  // namespace

WaitingChunks::WaitingChunks() : slots_(kFirstSlots, 0), mask_(kFirstSlots - 1) {}

WaitingChunk* WaitingChunks::Find(const ChunkHash& hash) {
  for (size_t slot = Home(hash);; slot = (slot + 1) & mask_) {
    uint32_t entry = slots_[slot];
    if (entry == 0) return nullptr;
    if (Entry(entry - 1).hash == hash) return &Entry(entry - 1);
  }
}

size_t WaitingChunks::SlotOf(const ChunkHash& hash, uint32_t entry) const {
  const uint32_t wanted = entry == kNone ? 0 : entry + 1;
  size_t slot = Home(hash);
  while (slots_[slot] != wanted) slot = (slot + 1) & mask_;
  return slot;
}

void WaitingChunks::Grow() {
  std::vector<uint32_t> slots(slots_.size() * 2, 0);
  slots_.swap(slots);
  mask_ = slots_.size() - 1;
  for (uint32_t entry = 0; entry < count_; ++entry)
    slots_[SlotOf(Entry(entry).hash, kNone)] = entry + 1;
}

void WaitingChunks::Insert(const ChunkHash& hash, const ChunkLocation& location) {
  if ((static_cast<size_t>(count_) + 1) * 2 > slots_.size()) Grow();
  if ((count_ >> kBlockBits) == blocks_.size()) {
    blocks_.emplace_back();
    try {
      blocks_.back().reset(new WaitingChunk[kBlockMask + 1]);
    } catch (const std::bad_alloc&) {
      blocks_.pop_back();
      throw;
    }
  }
  Entry(count_) = WaitingChunk{hash, location, 0};
  ++count_;
  slots_[SlotOf(hash, kNone)] = count_;
}

void WaitingChunks::Erase(const ChunkHash& hash) {
  size_t hole = Home(hash);
  for (;; hole = (hole + 1) & mask_) {
    if (slots_[hole] == 0) return;
    if (Entry(slots_[hole] - 1).hash == hash) break;
  }
  const uint32_t erased = slots_[hole] - 1;
  // Entries further on in the run move back into the hole when it lies on
  // their way from their home slot, so that every probe still reaches them.
  for (size_t next = (hole + 1) & mask_; slots_[next] != 0; next = (next + 1) & mask_) {
    size_t home = Home(Entry(slots_[next] - 1).hash);
    if (((next - home) & mask_) >= ((next - hole) & mask_)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = 0;
  // The last entry takes the erased one's place.
  const uint32_t last = count_ - 1;
  if (erased != last) {
    slots_[SlotOf(Entry(last).hash, last)] = erased + 1;
    Entry(erased) = Entry(last);
  }
  --count_;
  // Blocks left empty are given back but one, so that entries coming and
  // going at a block's edge do not make and free it each time.
  const size_t used = (static_cast<size_t>(count_) + kBlockMask) >> kBlockBits;
  if (blocks_.size() > used + 1) blocks_.pop_back();
  if (count_ == 0) Clear();
}

void WaitingChunks::Clear() {
  // A large backup's table is given back once it is committed (where the
  // allocator lets it: shrinking never throws).
  blocks_.clear();
  blocks_.shrink_to_fit();
  count_ = 0;
  slots_.resize(kFirstSlots);
  std::fill(slots_.begin(), slots_.end(), 0);
  slots_.shrink_to_fit();
  mask_ = kFirstSlots - 1;
}

}  // namespace grainmere_host
