#include "host/waiting_chunks.h"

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
    if (entries_[entry - 1].hash == hash) return &entries_[entry - 1];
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
  for (uint32_t entry = 0; entry < entries_.size(); ++entry)
    slots_[SlotOf(entries_[entry].hash, kNone)] = entry + 1;
}

void WaitingChunks::Insert(const ChunkHash& hash, const ChunkLocation& location) {
  if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
  entries_.push_back(WaitingChunk{hash, location, 0});
  slots_[SlotOf(hash, kNone)] = static_cast<uint32_t>(entries_.size());
}

void WaitingChunks::Erase(const ChunkHash& hash) {
  size_t hole = Home(hash);
  for (;; hole = (hole + 1) & mask_) {
    if (slots_[hole] == 0) return;
    if (entries_[slots_[hole] - 1].hash == hash) break;
  }
  const uint32_t erased = slots_[hole] - 1;
  // Entries further on in the run move back into the hole when it lies on
  // their way from their home slot, so that every probe still reaches them.
  for (size_t next = (hole + 1) & mask_; slots_[next] != 0; next = (next + 1) & mask_) {
    size_t home = Home(entries_[slots_[next] - 1].hash);
    if (((next - home) & mask_) >= ((next - hole) & mask_)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = 0;
  // The last entry takes the erased one's place.
  const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
  if (erased != last) {
    slots_[SlotOf(entries_[last].hash, last)] = erased + 1;
    entries_[erased] = entries_[last];
  }
  entries_.pop_back();
  if (entries_.empty()) Clear();
}

void WaitingChunks::Clear() {
  // A large backup's table is given back once it is committed (where the
  // allocator lets it: shrinking never throws).
  entries_.clear();
  entries_.shrink_to_fit();
  slots_.resize(kFirstSlots);
  std::fill(slots_.begin(), slots_.end(), 0);
  slots_.shrink_to_fit();
  mask_ = kFirstSlots - 1;
}

}  // namespace grainmere_host
