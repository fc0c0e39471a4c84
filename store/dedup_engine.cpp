// The deduplicating engine: lookups among the waiting chunks and in the
// index, appends to the packs, and the commit that hands the waiting chunks
// over to the index.
#include "store/dedup_engine.h"

#include "protocol/protocol_manager.h"
#include "store/log_messages.h"

namespace grainmere_host {

uint32_t IoResult(const IoError& error, uint32_t otherwise) {
  return error.DiskFull() ? gm_result::kDiskFull : otherwise;
}

bool DedupEngine::KnownZeroChunk(size_t n, RecipeChunk* chunk) {
  auto known = zeroChunks_.find(static_cast<uint32_t>(n));
  if (known == zeroChunks_.end()) return false;
  *chunk = known->second;
  ++counters_->chunksExisting;
  return true;
}

uint32_t DedupEngine::PutChunk(const uint8_t* data, size_t n, RecipeChunk* chunk) {
  bool zero = AllZero(data, n);
  if (zero && KnownZeroChunk(n, chunk)) return 0;
  return PutNamedChunk(data, n, zero, HashChunk(data, n), chunk);
}

uint32_t DedupEngine::PutNamedChunk(const uint8_t* data, size_t n, bool zero,
                                    const ChunkHash& hash, RecipeChunk* chunk) {
  if (zero && KnownZeroChunk(n, chunk)) return 0;
  chunk->hash = hash;
  chunk->chunkId = 0;
  const WaitingChunk* waiting = pending_.Find(chunk->hash);
  bool found = false;
  if (waiting != nullptr) {
    chunk->location = waiting->location;
    found = true;
  } else {
    bool failed = false;
    std::string error;
    found = FindStored(chunk->hash, chunk, &failed, &error);
    if (failed) {
      log_->Format(kLogError, kMsgIndexFailed, error.c_str());
      return gm_result::kReadFault;
    }
  }
  if (found) {
    ++counters_->chunksExisting;
  } else {
    IoError ioError;
    if (!packs_->Append(chunk->hash, data, n, &chunk->location, &ioError)) {
      log_->Format(kLogError, kMsgChunkWriteFailed, ioError.text.c_str());
      return IoResult(ioError, gm_result::kWriteFault);
    }
    pending_.Insert(chunk->hash, chunk->location);
    ++counters_->chunksNew;
    counters_->newStoredBytes += kPackEntryHeaderBytes + chunk->location.storedBytes;
    Appended(chunk->hash, chunk->location);
  }
  if (zero) zeroChunks_.emplace(static_cast<uint32_t>(n), *chunk);
  return 0;
}

bool DedupEngine::FindStored(const ChunkHash& hash, RecipeChunk* chunk, bool* failed,
                             std::string* error) {
  *failed = false;
  if (names_) {
    std::string why;
    bool may = names_->MayBeStored(hash, &why);
    if (!why.empty()) log_->Format(kLogWarning, kMsgFilterUnusable, why.c_str());
    if (!may) return false;
  }
  return index_->FindChunk(hash, &chunk->chunkId, &chunk->location, failed, error);
}

uint32_t DedupEngine::FindNamedChunk(size_t n, bool zero, const ChunkHash& hash, RecipeChunk* chunk,
                              bool* found) {
  *found = zero && KnownZeroChunk(n, chunk);
  if (*found) return 0;
  chunk->hash = hash;
  chunk->chunkId = 0;
  const WaitingChunk* waiting = pending_.Find(hash);
  if (waiting != nullptr) {
    chunk->location = waiting->location;
    *found = true;
  } else {
    bool failed = false;
    std::string error;
    *found = FindStored(hash, chunk, &failed, &error);
    if (failed) {
      log_->Format(kLogError, kMsgIndexFailed, error.c_str());
      return gm_result::kReadFault;
    }
  }
  if (*found) {
    ++counters_->chunksExisting;
    if (zero) zeroChunks_.emplace(static_cast<uint32_t>(n), *chunk);
  }
  return 0;
}

uint32_t DedupEngine::PutEncodedChunk(size_t n, bool zero, const ChunkHash& hash, const uint8_t* stored,
                               size_t storedBytes, RecipeChunk* chunk) {
  chunk->hash = hash;
  chunk->chunkId = 0;
  // The same chunk may have come twice within the chunks in flight.
  const WaitingChunk* waiting = pending_.Find(hash);
  if (waiting != nullptr) {
    chunk->location = waiting->location;
    ++counters_->chunksExisting;
    return 0;
  }
  IoError ioError;
  if (!packs_->AppendEncoded(hash, static_cast<uint32_t>(n), stored,
                             static_cast<uint32_t>(storedBytes), &chunk->location, &ioError)) {
    log_->Format(kLogError, kMsgChunkWriteFailed, ioError.text.c_str());
    return IoResult(ioError, gm_result::kWriteFault);
  }
  pending_.Insert(hash, chunk->location);
  ++counters_->chunksNew;
  counters_->newStoredBytes += kPackEntryHeaderBytes + chunk->location.storedBytes;
  if (zero) zeroChunks_.emplace(static_cast<uint32_t>(n), *chunk);
  Appended(hash, chunk->location);
  return 0;
}

uint32_t DedupEngine::PutEncodedFrame(const FrameChunk* chunks, size_t count, const uint8_t* frame,
                                      size_t frameBytes) {
  std::vector<ChunkHash> hashes(count);
  std::vector<uint32_t> lengths(count);
  std::vector<ChunkLocation> locations(count);
  for (size_t i = 0; i < count; ++i) {
    hashes[i] = chunks[i].hash;
    lengths[i] = static_cast<uint32_t>(chunks[i].n);
  }
  // Chunks that came twice within the chunks in flight are named where
  // they were stored first; when all were, the frame is not needed.
  bool anyNew = false;
  for (size_t i = 0; i < count && !anyNew; ++i) anyNew = pending_.Find(hashes[i]) == nullptr;
  if (anyNew) {
    IoError ioError;
    if (!packs_->AppendEncodedFrame(hashes.data(), lengths.data(), count, frame,
                                    static_cast<uint32_t>(frameBytes), locations.data(),
                                    &ioError)) {
      log_->Format(kLogError, kMsgChunkWriteFailed, ioError.text.c_str());
      return IoResult(ioError, gm_result::kWriteFault);
    }
    counters_->newStoredBytes += kPackEntryHeaderBytes + locations[0].storedBytes;
  }
  for (size_t i = 0; i < count; ++i) {
    RecipeChunk* chunk = chunks[i].chunk;
    chunk->hash = hashes[i];
    chunk->chunkId = 0;
    const WaitingChunk* waiting = pending_.Find(hashes[i]);
    if (waiting != nullptr) {
      chunk->location = waiting->location;
      ++counters_->chunksExisting;
      continue;
    }
    chunk->location = locations[i];
    pending_.Insert(hashes[i], chunk->location);
    ++counters_->chunksNew;
    if (chunks[i].zero) zeroChunks_.emplace(lengths[i], *chunk);
    Appended(hashes[i], chunk->location);
  }
  return 0;
}

void DedupEngine::WriteRowsAhead(const std::string& indexPath, size_t setChunks) {
  setChunks_ = setChunks != 0 ? setChunks : kEarlyRowChunks;
  if (!rows_) rows_.reset(new ChunkRowWriter(indexPath));
}

void DedupEngine::Appended(const ChunkHash& hash, const ChunkLocation& location) {
  if (names_) names_->Add(hash);
  if (!rows_) return;
  appended_.emplace_back(hash, location);
  if (appended_.size() < setChunks_) return;
  // A row may name only durable bytes. When the packs cannot be made so
  // now, these chunks get their rows at the commit, which then fails the
  // same way if the packs still cannot be made durable.
  IoError ignored;
  if (packs_->Sync(&ignored)) rows_->Add(std::move(appended_));
  appended_.clear();
}

uint32_t DedupEngine::GetChunk(const RecipeChunk& chunk, std::vector<uint8_t>* data) {
  std::string error;
  ChunkReadStatus status = packs_->Read(chunk.location, chunk.hash, data, &error);
  if (status == ChunkReadStatus::kOk) return 0;
  log_->Format(kLogError, kMsgChunkReadFailed, error.c_str());
  if (status != ChunkReadStatus::kCorrupt) return gm_result::kReadFault;
  // A chunk that does not match its name is recorded as damaged, so that
  // the next backup of its data stores it again (a read that failed may
  // work another time and records nothing).
  std::string why;
  size_t marked = 0;
  if (chunk.chunkId != 0 && index_->RecordsDamage() &&
      !index_->MarkDamaged({{chunk.chunkId, error}}, &marked, &why))
    log_->Format(kLogError, kMsgIndexFailed, why.c_str());
  return gm_result::kCrcError;
}

uint32_t DedupEngine::Commit(const std::vector<SnapshotToCommit>& snapshots,
                             std::vector<int64_t>* ids, std::string* error) {
  IoError ioError;
  // Chunk data first, so the index never names bytes that a crash can lose.
  if (!packs_->Sync(&ioError)) {
    *error = ioError.text;
    return IoResult(ioError, gm_result::kWriteFault);
  }
  if (rows_) {
    // The rows written ahead are found here; the waiting chunks not yet in
    // a set get theirs in this commit.
    std::vector<std::pair<ChunkHash, int64_t>> written;
    std::string rowsError;
    if (!rows_->Collect(&written, &rowsError))
      log_->Format(kLogWarning, kMsgEarlyRowsFailed, rowsError.c_str());
    for (const auto& row : written) {
      WaitingChunk* waiting = pending_.Find(row.first);
      if (waiting != nullptr) waiting->rowId = row.second;
    }
    appended_.clear();
  }
  const ChunkIdLookup known = [this](const ChunkHash& hash) -> int64_t {
    const WaitingChunk* waiting = pending_.Find(hash);
    return waiting != nullptr ? waiting->rowId : 0;
  };
  if (!index_->Commit(snapshots, ids, error, rows_ ? &known : nullptr))
    return index_->LastWriteFoundDiskFull() ? gm_result::kDiskFull : gm_result::kWriteFault;
  // At a backup's checkpoint the index's log goes into the index too, so
  // that it stays small however long the backup runs.
  for (const SnapshotToCommit& snapshot : snapshots) {
    if (snapshot.checkpoint) {
      index_->TrimLog();
      break;
    }
  }
  for (const SnapshotToCommit& snapshot : snapshots) {
    for (const FileToCommit& file : snapshot.files) {
      for (const RecipeChunk& chunk : *file.recipe) {
        if (chunk.chunkId == 0) pending_.Erase(chunk.hash);
      }
    }
  }
  // Zero chunks that were waiting are in the index now; forget them so
  // that they are looked up again by hash.
  for (auto it = zeroChunks_.begin(); it != zeroChunks_.end();) {
    if (it->second.chunkId == 0 && pending_.Find(it->second.hash) == nullptr)
      it = zeroChunks_.erase(it);
    else
      ++it;
  }
  // The filter goes to its file now and then, so that a job killed later
  // leaves the next one little to catch up.
  std::string why;
  if (names_ && !names_->SaveIfGrown(&why)) log_->Format(kLogWarning, kMsgFilterUnsaved, why.c_str());
  return 0;
}

void DedupEngine::FilterLookups(const std::string& filterPath) {
  names_.reset(new StoredNames(index_, filterPath));
}

void DedupEngine::NoteStored(const std::vector<ChunkHash>& hashes) {
  if (names_) names_->Add(hashes);
}

bool DedupEngine::SaveFilter(std::string* error) {
  if (!names_ || names_->Save(error)) return true;
  log_->Format(kLogWarning, kMsgFilterUnsaved, error->c_str());
  return false;
}

void DedupEngine::Forget() {
  pending_.Clear();
  zeroChunks_.clear();
  if (rows_) {
    // Rows written ahead stay, naming durable bytes, until a prune.
    std::vector<std::pair<ChunkHash, int64_t>> ignoredRows;
    std::string ignored;
    rows_->Collect(&ignoredRows, &ignored);
    appended_.clear();
  }
}

}  // namespace grainmere_host
