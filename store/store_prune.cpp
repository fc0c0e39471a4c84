// Prune: drops the index rows of chunks no snapshot uses, rewrites packs
// that are mostly unused, deletes packs nothing uses, and clears tmp/.
//
// Order, so that a kill at any point leaves every snapshot readable and a
// later prune finishes the work: the used chunks of the packs to rewrite
// are copied into new packs, which are forced to disk; one index
// transaction then drops the unused rows and names the new places; only
// after that commit are the old packs deleted. New packs that a killed
// prune never got into the index, and old packs it did not get to delete,
// hold no chunk the index names and go at the next prune.
#include <algorithm>
#include <map>
#include <new>
#include <set>

#include "store/log_messages.h"
#include "store/store.h"

namespace grainmere_host {
namespace {

// A pack is rewritten when less than this share of it (in 1/100) is used:
// after a prune no pack wastes more than 8% of its bytes.
constexpr uint64_t kRewriteBelowUsedPercent = 92;

// One pack as the prune plans it.
struct PackPlan {
  uint64_t size = 0;       // bytes of the pack file
  uint64_t usedBytes = 0;  // bytes of the entries that snapshots or checkpoints use
  bool rewrite = false;    // its used entries are copied into new packs
};

uint64_t EntryBytes(const ChunkLocation& location) {
  return kPackEntryHeaderBytes + static_cast<uint64_t>(location.storedBytes);
}

}  // namespace

bool Store::Prune(const ProgressFn& progress, PruneReport* report, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  *report = PruneReport();
  // Files closed into a batch or waiting for their side file name chunks
  // that the index does not, which the prune would take for unused.
  if (shut_ || !exclusive_ || readOnly_ || !handles_.empty() || !batch_.empty() ||
      !siblingWait_.empty()) {
    *error = "prune needs the store to itself";
    return false;
  }
  // The chunks this object appended and the index does not name may go
  // with the packs they lie in, so later writes must not reuse them; and
  // the pack it appends to is ended, so that the chunks copied below go
  // into new packs and not into one that is about to be deleted.
  engine_->Forget();
  IoError ioError;
  if (!packs_->EndPack(&ioError)) {
    *error = "cannot write a pack: " + ioError.text + "; prune changed nothing";
    return false;
  }
  // What the index names, read in one transaction that holds the index's
  // write lock, after the store lock is checked: a job that lost the store
  // lock (its lock file removed, say) and goes on writing cannot commit
  // once this prune holds it, and none of its commits lands between these
  // reads and the deletions they lead to. The chunk rows are streamed by
  // pack and offset twice, to plan and to copy, so that memory holds a
  // few words per pack and one location per chunk moved, never the rows.
  std::map<uint32_t, PackPlan> packs;
  std::map<uint32_t, uint64_t> sizes;
  if (!packs_->ListPacks(&sizes, &ioError)) {
    *error = ioError.text;
    return false;
  }
  for (const auto& entry : sizes) {
    packs[entry.first].size = entry.second;
    report->packBytesBefore += entry.second;
  }
  if (!index_->BeginExclusiveRead(error)) return false;
  struct ReadEnd {
    StoreIndex* index;
    bool open = true;
    void End() {
      if (open) index->EndRead();
      open = false;
    }
    ~ReadEnd() { End(); }
  } readEnd{index_.get()};
  std::string failure;
  bool listed = index_->ForEachChunkInPlace(
      [&](const ChunkRow& row, bool used) {
        if (!used) {
          ++report->chunksRemoved;
          return true;
        }
        auto pack = packs.find(row.location.pack);
        if (pack == packs.end()) {
          failure = "pack " + PackStore::PackFileName(row.location.pack) +
                    ", which snapshots use, is missing; prune changed nothing (grainmere check"
                    " tells which snapshots are affected)";
          return false;
        }
        pack->second.usedBytes += EntryBytes(row.location);
        return true;
      },
      error);
  if (!listed) {
    if (!failure.empty()) *error = failure;
    return false;
  }

  // Packs to delete: those no used chunk lies in, and those rewritten.
  std::vector<uint32_t> doomed;
  uint64_t toCopy = 0;
  for (auto& entry : packs) {
    PackPlan& plan = entry.second;
    if (plan.usedBytes == 0) {
      doomed.push_back(entry.first);
    } else if (plan.usedBytes * 100 < plan.size * kRewriteBelowUsedPercent) {
      doomed.push_back(entry.first);
      plan.rewrite = true;
      ++report->packsRewritten;
      toCopy += plan.usedBytes;
    }
  }

  // On a failure before the index commit, the packs this prune made go
  // again: nothing names them, and no other job has the store open.
  auto dropNewPacks = [&]() {
    std::map<uint32_t, uint64_t> now;
    IoError ignored;
    if (!packs_->ListPacks(&now, &ignored)) return;
    for (const auto& entry : now) {
      if (sizes.count(entry.first) == 0) packs_->RemovePack(entry.first, &ignored);
    }
  };

  // Copy the used chunks of the rewritten packs, each read and checked,
  // in the order they lie in.
  std::vector<std::pair<int64_t, ChunkLocation>> moved;
  std::vector<uint8_t> data;
  uint64_t copied = 0;
  if (toCopy > 0) {
    bool copiedAll = index_->ForEachChunkInPlace(
        [&](const ChunkRow& row, bool used) {
          auto pack = packs.find(row.location.pack);
          if (!used || pack == packs.end() || !pack->second.rewrite) return true;
          std::string why;
          if (packs_->Read(row.location, row.hash, &data, &why) != ChunkReadStatus::kOk) {
            failure = "a chunk in use cannot be copied: " + why +
                      "; prune changed nothing (grainmere check tells which snapshots are"
                      " affected)";
            return false;
          }
          ChunkLocation location;
          if (!packs_->Append(row.hash, data.data(), data.size(), &location, &ioError)) {
            failure = "cannot write a new pack: " + ioError.text + "; prune changed nothing";
            return false;
          }
          moved.emplace_back(row.id, location);
          copied += EntryBytes(row.location);
          if (progress) progress(copied, toCopy);
          return true;
        },
        error);
    if (!copiedAll) {
      if (!failure.empty()) *error = failure;
      dropNewPacks();
      return false;
    }
  }
  readEnd.End();
  if (!packs_->Sync(&ioError)) {
    *error = "cannot write a new pack: " + ioError.text + "; prune changed nothing";
    dropNewPacks();
    return false;
  }
  if (!index_->ApplyPrune(moved, error)) {
    *error = "cannot commit the index: " + *error + "; prune changed nothing";
    dropNewPacks();
    return false;
  }
  report->chunksMoved = moved.size();
  index_->Compact();
  log_.Format(kLogInfo, kMsgPruneCommitted,
              static_cast<unsigned long long>(report->chunksRemoved),
              static_cast<unsigned long long>(moved.size()));

  // The index no longer names anything in the doomed packs.
  for (uint32_t number : doomed) {
    if (!packs_->RemovePack(number, &ioError)) {
      *error = "cannot delete an unused pack: " + ioError.text +
               "; every snapshot is intact, and a later prune deletes it";
      return false;
    }
    ++report->packsDeleted;
  }
  // The deletions made durable.
  if (!packs_->Sync(&ioError)) {
    *error = ioError.text;
    return false;
  }
  // No other job has the store open, so whatever scratch the backend holds
  // is left over.
  grainmere_backends::BackendError scratchError;
  backend_->RemoveScratch(&report->tempFilesRemoved, &scratchError);
  if (!packs_->TotalBytes(&report->packBytesAfter, &ioError)) {
    *error = ioError.text;
    return false;
  }
  return true;
}

}  // namespace grainmere_host
