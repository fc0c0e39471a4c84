// The stored chunks' names: the filter file's check against the index, its
// catching up, its rebuilding, and when it is written back.
#include "store/stored_names.h"

#include <algorithm>
#include <new>

namespace grainmere_host {

std::string ChunkFilterPathOf(const std::string& indexPath) { return indexPath + ".filter"; }

bool StoredNames::MayBeStored(const ChunkHash& hash, std::string* why) {
  why->clear();
  if (!tried_) {
    tried_ = true;
    if (!Open(why)) filter_.reset();
  }
  return filter_ == nullptr || filter_->MayHold(hash);
}

void StoredNames::Add(const ChunkHash& hash) {
  if (filter_ == nullptr) return;
  filter_->Add(hash);
  changed_ = true;
}

void StoredNames::Add(const std::vector<ChunkHash>& hashes) {
  for (const ChunkHash& hash : hashes) Add(hash);
}

bool StoredNames::Open(std::string* why) {
  std::string ignored;
  filter_ = ChunkFilter::Load(path_, &stamp_, &ignored);
  if (filter_ != nullptr) {
    // Rows are numbered upwards from the highest one there is, so while
    // the stamp's row is there with its name, every row above it is one
    // added since. When it is gone (a prune removed it, the index lost
    // commits) a row below it may be new: the filter is rebuilt.
    // A stamp of no row (an index without rows when it was saved) is not
    // trusted: only a full read tells whether a row went meanwhile.
    bool matches = false;
    if (stamp_.rowId != 0) {
      bool present = false;
      ChunkHash hash;
      if (!index_->ChunkNameAt(stamp_.rowId, &present, &hash, why)) return false;
      matches = present && FilterKeyOf(hash) == stamp_.key;
    }
    if (matches) {
      int64_t before = stamp_.rowId;
      if (!CatchUp(why)) return false;
      changed_ = stamp_.rowId != before;
      addedAtSave_ = filter_->added();
      return true;
    }
  }
  return Rebuild(why);
}

bool StoredNames::Rebuild(std::string* why) {
  int64_t highest = 0;
  if (!index_->HighestChunkId(&highest, why)) return false;
  // Planned for a quarter more than the rows there may be, so that the
  // store can grow by that much before the filter needs a second layer.
  const uint64_t rows = static_cast<uint64_t>(std::max<int64_t>(highest, 0));
  filter_.reset(new ChunkFilter(rows + rows / 4));
  stamp_ = FilterStamp();
  if (!CatchUp(why)) return false;
  changed_ = true;
  addedAtSave_ = 0;
  return true;
}

bool StoredNames::CatchUp(std::string* why) {
  int64_t highest = stamp_.rowId;
  ChunkHash last;
  bool any = false;
  ChunkFilter* filter = filter_.get();
  if (!index_->VisitChunkNames(
          stamp_.rowId,
          [filter, &last, &any](const ChunkHash& hash) {
            filter->Add(hash);
            last = hash;
            any = true;
          },
          &highest, why))
    return false;
  if (any) {
    stamp_.rowId = highest;
    stamp_.key = FilterKeyOf(last);
  }
  return true;
}

bool StoredNames::Save(std::string* error) {
  if (filter_ == nullptr) return true;
  // A filter that outgrew its plan is made again, planned for the rows
  // there are now: the job is ending, so every chunk it keeps has its row.
  if (filter_->grown() && !Rebuild(error)) {
    filter_.reset();
    return false;
  }
  uint64_t before = filter_->added();
  if (!CatchUp(error)) return false;
  if (!changed_ && filter_->added() == before) return true;
  if (stamp_.rowId == 0) return true;  // nothing worth keeping
  if (!filter_->Save(path_, stamp_, error)) return false;
  changed_ = false;
  addedAtSave_ = filter_->added();
  return true;
}

bool StoredNames::SaveIfGrown(std::string* error) {
  if (filter_ == nullptr) return true;
  uint64_t grown = filter_->added() - addedAtSave_;
  if (grown < std::max<uint64_t>(filter_->added() / 8, 65536)) return true;
  if (!CatchUp(error) || !filter_->Save(path_, stamp_, error)) return false;
  changed_ = false;
  addedAtSave_ = filter_->added();
  return true;
}

}  // namespace grainmere_host
