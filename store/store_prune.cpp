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
  uint64_t size = 0;        // bytes of the pack file
  uint64_t usedBytes = 0;   // bytes of its entries that snapshots or checkpoints use
  uint64_t usedChunks = 0;  // chunks in it that they use
  bool rewrite = false;     // its used chunks are copied into new packs
};

// The chunk rows of one pack entry, met one after the other by pack and
// offset: the chunks of a frame entry all name the whole entry, which
// counts as used by the share of its chunk bytes that used chunks hold (a
// frame with unused chunks wastes that much).
struct EntryTally {
  bool open = false;
  ChunkLocation location;  // the entry (pack, offset, stored bytes)
  uint64_t raw = 0;        // chunk bytes of all its rows
  uint64_t usedRaw = 0;    // of its used rows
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
  // Adds a row to the tally of its entry; `done` gets the tally of the
  // entry before it when the row begins another.
  auto tallyRow = [](EntryTally* tally, const ChunkRow& row, bool used, EntryTally* done) {
    const bool same = tally->open && tally->location.pack == row.location.pack &&
                      tally->location.offset == row.location.offset;
    if (!same) {
      *done = *tally;
      *tally = EntryTally{true, row.location, 0, 0};
    }
    tally->raw += row.location.rawBytes;
    if (used) tally->usedRaw += row.location.rawBytes;
    return !same && done->open;
  };
  auto usedShare = [](const EntryTally& tally) {
    return tally.raw == 0 ? EntryBytes(tally.location)
                          : EntryBytes(tally.location) * tally.usedRaw / tally.raw;
  };
  std::string failure;
  EntryTally tally;
  EntryTally done;
  auto addUsedShare = [&](const EntryTally& entry) {
    auto pack = packs.find(entry.location.pack);
    if (entry.usedRaw > 0 && pack != packs.end()) pack->second.usedBytes += usedShare(entry);
  };
  bool listed = index_->ForEachChunkInPlace(
      [&](const ChunkRow& row, bool used) {
        if (tallyRow(&tally, row, used, &done)) addUsedShare(done);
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
        ++pack->second.usedChunks;
        return true;
      },
      error);
  if (!listed) {
    if (!failure.empty()) *error = failure;
    return false;
  }
  if (tally.open) addUsedShare(tally);

  // Packs to delete: those no used chunk lies in, and those rewritten.
  std::vector<uint32_t> doomed;
  uint64_t toCopy = 0;
  for (auto& entry : packs) {
    PackPlan& plan = entry.second;
    if (plan.usedChunks == 0) {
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

  // Copy the used chunks of the rewritten packs, each read and checked, in
  // the order they lie in; in a store of frames, those that follow each
  // other go into new frames.
  std::vector<std::pair<int64_t, ChunkLocation>> moved;
  std::vector<uint8_t> data;
  uint64_t copied = 0;
  const size_t frameBytes = packs_->frameBytes();
  std::vector<uint8_t> gathered;
  std::vector<ChunkHash> gatheredHashes;
  std::vector<uint32_t> gatheredLengths;
  std::vector<int64_t> gatheredIds;
  auto appendGathered = [&]() {
    std::vector<ChunkLocation> locations(gatheredIds.size());
    if (!gatheredIds.empty() &&
        !packs_->AppendFramed(gatheredHashes.data(), gatheredLengths.data(), gatheredIds.size(),
                              gathered.data(), locations.data(), &ioError))
      return false;
    for (size_t i = 0; i < gatheredIds.size(); ++i) moved.emplace_back(gatheredIds[i], locations[i]);
    gathered.clear();
    gatheredHashes.clear();
    gatheredLengths.clear();
    gatheredIds.clear();
    return true;
  };
  auto copiedEntry = [&](const EntryTally& entry) {
    copied += usedShare(entry);
    if (progress) progress(std::min(copied, toCopy), toCopy);
  };
  if (toCopy > 0) {
    tally = EntryTally();
    bool copiedAll = index_->ForEachChunkInPlace(
        [&](const ChunkRow& row, bool used) {
          auto pack = packs.find(row.location.pack);
          if (pack == packs.end() || !pack->second.rewrite) return true;
          if (tallyRow(&tally, row, used, &done) && done.usedRaw > 0) copiedEntry(done);
          if (!used) return true;
          std::string why;
          if (packs_->Read(row.location, row.hash, &data, &why) != ChunkReadStatus::kOk) {
            failure = "a chunk in use cannot be copied: " + why +
                      "; prune changed nothing (grainmere check tells which snapshots are"
                      " affected)";
            return false;
          }
          bool appended = true;
          if (frameBytes != 0) {
            gathered.insert(gathered.end(), data.begin(), data.end());
            gatheredHashes.push_back(row.hash);
            gatheredLengths.push_back(static_cast<uint32_t>(data.size()));
            gatheredIds.push_back(row.id);
            if (gathered.size() >= frameBytes) appended = appendGathered();
          } else {
            ChunkLocation location;
            appended = packs_->Append(row.hash, data.data(), data.size(), &location, &ioError);
            if (appended) moved.emplace_back(row.id, location);
          }
          if (!appended) {
            failure = "cannot write a new pack: " + ioError.text + "; prune changed nothing";
            return false;
          }
          return true;
        },
        error);
    if (!copiedAll) {
      if (!failure.empty()) *error = failure;
      dropNewPacks();
      return false;
    }
    if (tally.open && tally.usedRaw > 0) copiedEntry(tally);
  }
  readEnd.End();
  if (!appendGathered()) {
    *error = "cannot write a new pack: " + ioError.text + "; prune changed nothing";
    dropNewPacks();
    return false;
  }
  if (!packs_->Sync(&ioError)) {
    *error = "cannot write a new pack: " + ioError.text + "; prune changed nothing";
    dropNewPacks();
    return false;
  }
  if (!index_->ApplyPrune(moved, error)) {
    // A shared store's prune record may have landed with its answer lost:
    // then it names the new packs, which stay, and the old ones are left
    // for the next prune, which finishes the work either way.
    if (index_->LastWriteOutcomeUnknown()) {
      *error = "cannot tell whether the prune committed: " + *error +
               "; every snapshot is intact, and a later prune finishes the work";
      return false;
    }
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
