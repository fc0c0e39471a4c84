// The store's 26 operations. Each takes the store's lock, checks its
// arguments, and turns any exception into a result number at the slot.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <system_error>

#include "platform/process_heap.h"
#include "platform/utf8.h"
#include "protocol/protocol_codes.h"
#include "store/log_messages.h"
#include "store/name_rules.h"
#include "store/recipe_hash.h"
#include "store/snapshot_names.h"
#include "store/store.h"

namespace grainmere_host {
namespace {

using namespace gm_result;


// The high half is widened before the shift, which would otherwise push every bit out of 32. With
// `high` 1 and `low` 5 the result is 4294967296 + 5 = 4294967301.
uint64_t Offset64(uint32_t low, uint32_t high) { return static_cast<uint64_t>(high) << 32 | low; }

// The store's records: size and name; every other byte 0.
void FillRecord(FileInfoRecord* record, const WideChar* name, uint64_t size) {
  // The record is optional: Create and QueryInfo pass on what their caller gave without a check,
  // so null has to end here.
  if (record == nullptr) return;
  std::memset(record->bytes, 0, sizeof record->bytes);
  record->SetSize(size);
  size_t length = 0;
  while (name[length] != 0) ++length;
  record->SetName(name, length);  // fits: CheckStoreName bounds the length
}

// Runs `body` and maps what it throws to a result number.
template <typename Body>
uint32_t AtBoundary(Body body) {
  // No exception may leave a slot, since its caller knows only result numbers. A lock_guard made
  // inside `body` is released while the exception unwinds, before the number is returned.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    // Anything but a failed allocation gets this one number, also from a slot that only reads.
    return kWriteFault;
  }
}

}  // namespace

// Null for a handle not in the table. The table keeps ownership, so the pointer holds only while
// the caller has the store's lock and the entry stays in `handles_`.
Store::OpenFile* Store::Find(uint32_t handle) {
  auto found = handles_.find(handle);
  return found == handles_.end() ? nullptr : found->second.get();
}

uint32_t Store::NewHandle() {
  // Never 0; skips values still in use after the counter wraps.
  do {
    ++lastHandle_;
  } while (lastHandle_ == 0 || handles_.count(lastHandle_) != 0);
  return lastHandle_;
}

// Makes the thread pool at the first call that needs it. Null means that chunks are handled on the
// calling thread, so every caller must cope with it.
IngestWorkers* Store::Workers() {
  if (!workers_ && threads_ > 1) {
    try {
      workers_.reset(new IngestWorkers(threads_));
      // The encoders have to be set to the store's compression and frame size before the pool is
      // handed out, as they build what goes into its packs.
      for (auto& encoder : workers_->encoders) {
        encoder->SetCompression(compression_);
        encoder->SetFrameBytes(packs_->frameBytes());
      }
      // With cores to spare, chunk rows go into the index while the
      // backup goes on.
      // A shared store's chunk rows reach other hosts only through its
      // records: they go in the snapshot's record.
      if (!readOnly_ && shared_ == nullptr)
        engine_->WriteRowsAhead(dir_ + "/" + kIndexFileName, earlyRowChunks_);
    } catch (const std::system_error&) {
      // No threads to be had: chunks are handled on the calling thread.
      if (!workers_) threads_ = 1;
    }
  }
  return workers_.get();
}

// The pool for writers, which differs from Workers() only in a store of frames: there a
// single-threaded pool stands in when the shared one is absent. If that thread cannot be started,
// `frameWorker_` stays empty and the next file opened for writing tries again.
IngestWorkers* Store::WriterWorkers() {
  IngestWorkers* workers = Workers();
  if (workers != nullptr || packs_->frameBytes() == 0) return workers;
  if (!frameWorker_) {
    try {
      frameWorker_.reset(new IngestWorkers(1, true));
      frameWorker_->encoders[0]->SetCompression(compression_);
      frameWorker_->encoders[0]->SetFrameBytes(packs_->frameBytes());
    } catch (const std::system_error&) {
      // No thread to be had for the idle pool: the chunks go one by one,
      // each an entry.
      return nullptr;
    }
  }
  return frameWorker_.get();
}

// Needs the store's lock held. The OpenFile is completed before it enters `handles_`, so each
// early return simply frees it and gives out no handle.
uint32_t Store::CreateLocked(const WideChar* name, uint32_t mode, uint32_t* handle,
                             FileInfoRecord* record) {
  std::string utf8;
  if (!CheckStoreName(name, &utf8)) return kInvalidName;
  if (mode != kOpenModeRead && mode != kOpenModeWrite) return kInvalidParameter;
  std::unique_ptr<OpenFile> file(new OpenFile());
  file->name = utf8;
  if (mode == kOpenModeRead) {
    file->snapshotName = SnapshotNameOf(utf8);
    uint32_t result = ResolveSnapshot(file->snapshotName, &file->snapshotId);
    if (result != 0) return result;
    // The snapshot's own file list is checked before a file is looked up in it, so that a damaged
    // list is reported as damage and not as a missing file.
    result = CheckSnapshotSound(file->snapshotId, file->snapshotName);
    if (result != 0) return result;
    StoredFile stored;
    bool failed = false;
    std::string error;
    // A false return has two meanings, told apart by `failed`: the file is not in the snapshot, or
    // the index could not be read.
    if (!index_->FindFile(file->snapshotId, utf8, &stored, &failed, &error)) {
      if (!failed) return kFileNotFound;
      log_.Format(kLogError, kMsgIndexFailed, error.c_str());
      return kReadFault;
    }
    if (!index_->LoadRecipe(stored.id, &file->recipe, &error)) {
      log_.Format(kLogError, kMsgIndexFailed, error.c_str());
      return kCrcError;
    }
    file->starts = ChunkStarts(file->recipe);
    IngestWorkers* workers = Workers();
    // The hash kind comes from the stored hash, since the two are compared at the end. The reader
    // feeds this hasher as it goes, and VerifyRead draws the conclusion.
    file->hasher.reset(new ContentHasher(workers != nullptr, stored.contentHash.kind()));
    file->reader.HashContent(file->hasher.get());
    // The read-ahead keeps plain pointers to the recipe and the hasher. They stay valid because
    // the OpenFile lives on the heap and only its unique_ptr moves into the table; the recipe must
    // not be replaced while the file is open.
    file->readAhead.reset(
        new ChunkReadAhead(workers, packs_.get(), &file->recipe, file->hasher.get()));
    file->reader.SetReadAhead(file->readAhead.get());
    file->size = stored.size;
    file->expectedHash = stored.contentHash;
    // The end of the last chunk: if it starts at 4096 and holds 1000 bytes, the recipe covers
    // 5096, which must equal the stored size. An empty file is hashed in the test below because
    // Read returns early for it and would never reach VerifyRead.
    uint64_t covered =
        file->recipe.empty() ? 0 : file->starts.back() + file->recipe.back().location.rawBytes;
    // An XXH3-128 content hash comes with its recipe's SHA-256, which the
    // snapshot's digest covers: the recipe read must be the one committed.
    if (covered != file->size || !stored.hashValid ||
        (stored.contentHash.kind() == ContentHashKind::kXxh3 &&
         RecipeHash(file->recipe) != stored.recipeHash) ||
        (file->size == 0 &&
         HashContent(stored.contentHash.kind(), "", 0) != file->expectedHash)) {
      log_.Format(kLogError, kMsgIndexFailed,
                  ("the index entry of " + utf8 + " is damaged").c_str());
      return kCrcError;
    }
    // The side files of a VMDK are opened one after the other; while one is
    // open, the other comes from the same snapshot.
    if (IsSideFileName(utf8)) {
      // The first reader fixes the snapshot and later ones only raise the count, which Unpin
      // lowers at close. This comes after the last check that can refuse the open, so a refused
      // open leaves no pin behind.
      Pin& pin = pins_[file->snapshotName];
      if (pin.readers == 0) pin.snapshotId = file->snapshotId;
      ++pin.readers;
    }
  } else {
    if (readOnly_) return kAccessDenied;
    uint32_t result = 0;
    // The name's lock is taken before the file's present state is looked up. It stays with the
    // open file and passes to the HeldFile when the file is closed for commit.
    if (!LockName(utf8, &file->nameLock, &result)) return result;
    ChunkSink* sink = engine_.get();
    // The file that the name holds now, if any, tells what is likely to
    // come again; without it (or when it cannot be told) every chunk is
    // looked up.
    StoredFile previous;
    bool failed = false;
    std::string error;
    if (index_->FindFile(utf8, &previous, &failed, &error)) {
      // The hinted sink sits in front of the engine and is owned by the OpenFile, because the
      // writer made below goes on using it through `sink`.
      file->hinted.reset(
          new HintedSink(engine_.get(), index_.get(), previous.id, &counters_, &log_,
                         hintPartChunks_));
      sink = file->hinted.get();
    } else if (failed) {
      // The earlier file is only a hint, so a failed lookup costs speed and not the backup: the
      // writer goes straight to the engine.
      log_.Format(kLogWarning, kMsgHintUnusable, error.c_str());
    }
    file->writer.reset(new FileWriter(chunker_, sink, WriterWorkers(), index_->contentHashKind()));
  }
  uint32_t value = NewHandle();
  // Read now, because the next line moves `file` away.
  uint64_t size = file->size;
  handles_.emplace(value, std::move(file));
  *handle = value;
  FillRecord(record, name, size);
  return kSuccess;
}

// Checks a snapshot's file list once and remembers only a good outcome; a damaged or unreadable
// one is examined again at the next open.
uint32_t Store::CheckSnapshotSound(int64_t snapshotId, const std::string& name) {
  if (soundSnapshots_.count(snapshotId) != 0) return kSuccess;
  SnapshotInfo snapshot;
  bool failed = false;
  std::string error;
  bool sound = false;
  if (!index_->FindSnapshot(snapshotId, &snapshot, &failed, &error)) {
    if (!failed) return kFileNotFound;
    log_.Format(kLogError, kMsgIndexFailed, error.c_str());
    return kReadFault;
  }
  if (!index_->SnapshotSound(snapshot, &sound, &error)) {
    log_.Format(kLogError, kMsgIndexFailed, error.c_str());
    return kReadFault;
  }
  if (!sound) {
    log_.Format(kLogError, kMsgSnapshotListDamaged, static_cast<long long>(snapshotId),
                name.c_str());
    return kCrcError;
  }
  soundSnapshots_.insert(snapshotId);
  return kSuccess;
}

// The name test must match the one in CreateLocked, which counts only side files. When the last
// reader goes the pin goes too, and ListDirectory no longer shows that snapshot on its account.
void Store::Unpin(const OpenFile& file) {
  if (!IsSideFileName(file.name)) return;
  auto pin = pins_.find(file.snapshotName);
  if (pin != pins_.end() && --pin->second.readers <= 0) pins_.erase(pin);
}

// Judges the content once the hasher has taken in all of it. With 4096 of 5096 bytes hashed it
// returns success without a verdict; at 5096 it compares.
uint32_t Store::VerifyRead(OpenFile* file) {
  if (file->checked || file->reader.hashedTo() != file->size) return kSuccess;
  // Set before Finish, so that later reads of the same file do not finish the hash a second time.
  file->checked = true;
  if (file->hasher->Finish() == file->expectedHash) return kSuccess;
  // The read that completes the hash fails, and this mark makes every later Read of the handle
  // fail as well.
  file->damaged = true;
  log_.Format(kLogError, kMsgContentMismatch, file->name.c_str(),
              static_cast<long long>(file->snapshotId));
  return kCrcError;
}

// Needs the store's lock held. A written file ends in one of five ways: discarded, failed, put
// into the batch, left waiting for its side file, or committed at once.
uint32_t Store::CloseLocked(uint32_t handle, bool commit) {
  auto found = handles_.find(handle);
  if (found == handles_.end()) return kInvalidHandle;
  std::unique_ptr<OpenFile> file = std::move(found->second);
  // The handle is gone from here on, whatever the result: a failed commit cannot be retried
  // through it, and a second close gets kInvalidHandle.
  handles_.erase(found);
  if (!file->writer) {
    Unpin(*file);
    return kSuccess;
  }
  // A side file waiting for this one is committed with it, or dropped
  // with it: one side file makes no sense without the other.
  std::vector<HeldFile> files;
  // Empty when the name is not that of a side file, which the test before the wait below relies
  // on.
  const std::string sibling = SiblingSideFile(file->name);
  for (auto it = siblingWait_.begin(); it != siblingWait_.end(); ++it) {
    if (it->name == sibling) {
      files.push_back(std::move(*it));
      siblingWait_.erase(it);
      break;
    }
  }
  if (!commit) {
    log_.Format(kLogInfo, kMsgDiscarded, file->name.c_str());
    for (const HeldFile& held : files) log_.Format(kLogInfo, kMsgDiscarded, held.name.c_str());
    return kSuccess;
  }
  // Finish comes first because it deals with what the writer still has pending; only then are the
  // hash, the size and the recipe those of the whole file.
  uint32_t result = file->writer->Finish();
  HeldFile held;
  if (result == 0) result = file->writer->WholeContentHash(&held.contentHash);
  if (result != 0) {
    log_.Format(kLogError, kMsgCommitFailed, file->name.c_str(), "a chunk could not be stored");
    // The waiting side file was already moved into `files`, so it is dropped here together with
    // the one that failed.
    return result;
  }
  held.name = file->name;
  held.size = file->writer->size();
  held.recipe = file->writer->TakeRecipe();  // the writer goes with `file`
  held.checkpoint = std::move(file->checkpoint);
  held.nameLock = std::move(file->nameLock);
  // In a batch, success means only that the file was accepted: nothing is committed here, and the
  // batch keeps its name lock and checkpoint along with the recipe.
  if (batching_) {
    // A file closed twice in one batch keeps its last content.
    batch_.erase(std::remove_if(batch_.begin(), batch_.end(),
                                [&](const HeldFile& other) { return other.name == held.name; }),
                 batch_.end());
    batch_.push_back(std::move(held));
    for (HeldFile& waiting : files) batch_.push_back(std::move(waiting));
    return kSuccess;
  }
  // While the other side file is still open for writing, this one waits and success is returned
  // without a commit; that file's close then commits or drops both. A handle that only reads the
  // other file does not count.
  if (!sibling.empty()) {
    for (const auto& entry : handles_) {
      if (entry.second->writer && entry.second->name == sibling) {
        log_.Format(kLogInfo, kMsgWaitingForSideFile, held.name.c_str());
        siblingWait_.push_back(std::move(held));
        return kSuccess;
      }
    }
  }
  files.push_back(std::move(held));
  std::string error;
  // Both side files, when there are two, go into one call, so that they are committed together.
  result = CommitLocked(&files, true, nullptr, &error);
  if (result != 0) log_.Format(kLogError, kMsgCommitFailed, file->name.c_str(), error.c_str());
  return result;
}

// Called after each successful write. Either limit is off at 0. With `checkpointBytes_` at
// 268435456 and writes of 1048576 bytes, the 256th write reaches it. Time is looked at only here,
// so a store that gets no writes makes no checkpoint however long it waits.
void Store::CountForCheckpoint(uint64_t bytes) {
  sinceCheckpoint_ += bytes;
  const bool byBytes = checkpointBytes_ != 0 && sinceCheckpoint_ >= checkpointBytes_;
  const auto sinceLast = std::chrono::steady_clock::now() - lastCheckpoint_;
  const bool byTime =
      checkpointSeconds_ != 0 && sinceLast >= std::chrono::seconds(checkpointSeconds_);
  if (byBytes || byTime) CheckpointLocked();
}

void Store::CheckpointLocked() {
  // Both counters restart before the outcome is known, so a failed or empty checkpoint is not
  // tried again at the very next write.
  sinceCheckpoint_ = 0;
  lastCheckpoint_ = std::chrono::steady_clock::now();
  if (readOnly_) return;
  SnapshotToCommit checkpoint;
  checkpoint.checkpoint = true;
  std::vector<OpenFile*> kept;
  uint64_t bytes = 0;
  size_t chunks = 0;
  for (auto& entry : handles_) {
    OpenFile* file = entry.second.get();
    // A writer that failed keeps its failure for its close.
    if (!file->writer || file->writer->SettleCut() != 0) continue;
    // A reference, whose address goes into the commit below: the recipe must stay as it is until
    // Commit returns.
    const std::vector<RecipeChunk>& recipe = file->writer->recipe();
    if (recipe.empty()) continue;
    checkpoint.name = SnapshotNameOf(file->name);
    // Size 0 and an empty hash stand in because the file is unfinished and neither is known yet.
    checkpoint.files.push_back({file->name, 0, ContentHash(), &recipe, &file->checkpoint});
    kept.push_back(file);
    for (const RecipeChunk& chunk : recipe) bytes += chunk.location.rawBytes;
    chunks += recipe.size();
  }
  if (kept.empty()) return;
  std::string error;
  if (engine_->Commit({checkpoint}, nullptr, &error) != 0) {
    log_.Format(kLogWarning, kMsgCheckpointFailed, error.c_str());
    // Nothing has been dropped from memory at this point, so the writers go on as before and a
    // later checkpoint or the final commit takes the same chunks.
    return;
  }
  for (OpenFile* file : kept) {
    // Frees the recipe entries only now that the index holds them. The callback given along loads
    // them back if the writer needs them; it captures `file` by pointer, which stays valid as the
    // writer belongs to that same OpenFile.
    file->writer->DropCutChunks(
        file->writer->recipe().size(), [this, file](std::vector<RecipeChunk>* dropped) {
          std::string why;
          if (!index_->LoadRecipe(file->checkpoint.fileId, dropped, &why)) {
            log_.Format(kLogError, kMsgIndexFailed, why.c_str());
            return static_cast<uint32_t>(kReadFault);
          }
          // The file changes below its checkpoint: the next checkpoint or
          // the commit writes its recipe again from the start.
          file->checkpoint.rows = 0;
          // Row count and running hash describe the same written part of the recipe, so they must
          // be reset together.
          file->checkpoint.recipeHash.Reset();
          return static_cast<uint32_t>(kSuccess);
        });
  }
  log_.Format(kLogInfo, kMsgCheckpointed, kept.size(), static_cast<unsigned long long>(bytes),
              chunks);
}

uint32_t GM_CALL Store::Create(const WideChar* name, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t p5, uint32_t, uint32_t, void*, uint32_t* handle, void*,
                               FileInfoRecord* record) {
  return AtBoundary([&]() -> uint32_t {
    // Tested outside the lock, as it concerns only the argument. The handle is then set to 0, a
    // value NewHandle never returns, so a failed open cannot be taken for a success.
    if (handle == nullptr) return kInvalidParameter;
    *handle = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return kInvalidFunction;
    // Of the many parameters only the sixth, the open mode, has a say; the others are ignored.
    return CreateLocked(name, p5, handle, record);
  });
}

uint32_t GM_CALL Store::Close(uint32_t handle, uint32_t arg) {
  return AtBoundary([&]() -> uint32_t {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return kInvalidFunction;
    // Only the discard value drops the file; every other argument commits it.
    return CloseLocked(handle, arg != kCloseDiscard);
  });
}

uint32_t GM_CALL Store::Release(uint32_t handle) {
  return AtBoundary([&]() -> uint32_t {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return kInvalidFunction;
    // The same as Close without discard: a file being written is committed.
    return CloseLocked(handle, true);
  });
}

uint32_t GM_CALL Store::QueryInfo(const WideChar* name, FileInfoRecord* record) {
  return AtBoundary([&]() -> uint32_t {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return kInvalidFunction;
    std::string utf8;
    if (!CheckStoreName(name, &utf8)) return kInvalidName;
    int64_t snapshotId = 0;
    // The answer comes from the index, so for a file being written it is not the size its writer
    // has reached.
    uint32_t result = ResolveSnapshot(SnapshotNameOf(utf8), &snapshotId);
    if (result != 0) return result;
    StoredFile stored;
    bool failed = false;
    std::string error;
    if (!index_->FindFile(snapshotId, utf8, &stored, &failed, &error)) {
      if (!failed) return kFileNotFound;
      log_.Format(kLogError, kMsgIndexFailed, error.c_str());
      return kReadFault;
    }
    FillRecord(record, name, stored.size);
    return kSuccess;
  });
}

uint32_t GM_CALL Store::SetInfo(uint32_t handle, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t,
                                uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return AtBoundary([&]() -> uint32_t {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return kInvalidFunction;
    OpenFile* file = Find(handle);
    if (file == nullptr) return kInvalidHandle;
    if (a1 != kSetInfoSize) return kInvalidParameter;
    if (!file->writer) return kAccessDenied;
    // `a2` is the low half of the new size and `a3` the high half.
    return file->writer->SetSize(Offset64(a2, a3));
  });
}

uint32_t GM_CALL Store::Flush(uint32_t handle, uint32_t) {
  return AtBoundary([&]() -> uint32_t {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return kInvalidFunction;
    OpenFile* file = Find(handle);
    if (file == nullptr) return kInvalidHandle;
    if (!file->writer) return kSuccess;
    // A writer that has failed reports its first concern, the failure, before any disk work, so a
    // flush cannot hide it.
    if (file->writer->broken() != 0) return file->writer->broken();
    IoError ioError;
    // Forces the store's packs as a whole, not just this file's chunks, and commits nothing: the
    // file gets its place in the index at close.
    if (!packs_->Sync(&ioError)) {
      log_.Format(kLogError, kMsgChunkWriteFailed, ioError.text.c_str());
      return IoResult(ioError, kWriteFault);
    }
    return kSuccess;
  });
}

uint32_t GM_CALL Store::ListDirectory(uint32_t directory, FileInfoRecord** records,
                                      uint32_t* count) {
  return AtBoundary([&]() -> uint32_t {
    if (records == nullptr || count == nullptr) return kInvalidParameter;
    *records = nullptr;
    *count = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return kInvalidFunction;
    // There is a single directory, 0, and no folders below it.
    if (directory != 0) return kPathNotFound;
    std::vector<StoredFile> files;
    std::string error;
    if (!index_->ListFiles(&files, &error)) {
      log_.Format(kLogError, kMsgIndexFailed, error.c_str());
      return kReadFault;
    }
    // Names whose reads see another snapshot than the latest list that one.
    std::map<std::string, int64_t> held(chosen_);
    // emplace leaves an existing key alone, so a chosen snapshot wins over a pinned one of the
    // same name.
    for (const auto& pin : pins_) held.emplace(pin.first, pin.second.snapshotId);
    if (!held.empty()) {
      // If the latest snapshot of a name is 7 and `held` says 5, the files from 7 are taken out
      // here and those of 5 are added below, so no file is listed twice.
      files.erase(std::remove_if(
                      files.begin(), files.end(),
                      [&](const StoredFile& f) { return held.count(SnapshotNameOf(f.name)) != 0; }),
                  files.end());
      for (const auto& entry : held) {
        std::vector<StoredFile> some;
        if (!index_->SnapshotFiles(entry.second, &some, &error)) {
          log_.Format(kLogError, kMsgIndexFailed, error.c_str());
          return kReadFault;
        }
        files.insert(files.end(), some.begin(), some.end());
      }
      // The added files stand at the end, so the list has to be put back in name order.
      std::sort(files.begin(), files.end(),
                [](const StoredFile& a, const StoredFile& b) { return a.name < b.name; });
    }
    if (files.empty()) return kSuccess;
    // Keeps the byte size of the array within 32 bits, and with it the count returned.
    if (files.size() > UINT32_MAX / sizeof(FileInfoRecord)) return kOutOfMemory;
    auto* array = static_cast<FileInfoRecord*>(
        grainmere::ProcessHeapAllocate(files.size() * sizeof(FileInfoRecord)));
    if (array == nullptr) return kOutOfMemory;
    for (size_t i = 0; i < files.size(); ++i) {
      WideString name = grainmere::Utf8ToWide(files[i].name);
      std::memset(array[i].bytes, 0, sizeof array[i].bytes);
      array[i].SetSize(files[i].size);
      // A name longer than the record allows is cut to kMaxNameUnits.
      array[i].SetName(name.data(), std::min(name.size(), kMaxNameUnits));
    }
    *records = array;
    *count = static_cast<uint32_t>(files.size());
    return kSuccess;
  });
}

uint32_t GM_CALL Store::Read(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh,
                             uint32_t length, void* buffer, uint32_t* count) {
  return AtBoundary([&]() -> uint32_t {
    if (count == nullptr) return kInvalidParameter;
    *count = 0;
    if (buffer == nullptr && length != 0) return kInvalidParameter;
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return kInvalidFunction;
    OpenFile* file = Find(handle);
    if (file == nullptr) return kInvalidHandle;
    uint64_t offset = Offset64(offsetLow, offsetHigh);
    auto* out = static_cast<uint8_t*>(buffer);
    if (file->writer) {
      size_t got = 0;
      // A file being written is read back through its writer, and the count is passed on even when
      // the result is an error.
      uint32_t result = file->writer->Read(offset, out, length, &got);
      *count = static_cast<uint32_t>(got);
      return result;
    }
    if (file->damaged) return kCrcError;
    // Reading at or past the end is no error: it succeeds with a count of 0.
    if (offset >= file->size || length == 0) return kSuccess;
    // Cuts the read at the end of the file: of 5096 bytes, a read of 4096 at offset 4096 gets
    // 1000. The test above keeps the subtraction from going below zero.
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, file->size - offset));
    uint32_t result = file->reader.Read(file->recipe, file->starts, offset, out, n, engine_.get());
    if (result == 0) result = VerifyRead(file);
    // Set only after VerifyRead has agreed. On a mismatch the buffer may already be filled, but
    // the count stays 0.
    if (result == 0) *count = static_cast<uint32_t>(n);
    return result;
  });
}

uint32_t GM_CALL Store::Write(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh,
                              uint32_t length, const void* buffer, uint32_t* count) {
  return AtBoundary([&]() -> uint32_t {
    if (count == nullptr) return kInvalidParameter;
    *count = 0;
    if (buffer == nullptr && length != 0) return kInvalidParameter;
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return kInvalidFunction;
    OpenFile* file = Find(handle);
    if (file == nullptr) return kInvalidHandle;
    if (!file->writer) return kAccessDenied;
    uint32_t result = file->writer->Write(Offset64(offsetLow, offsetHigh),
                                          static_cast<const uint8_t*>(buffer), length);
    if (result == 0) {
      *count = length;
      counters_.bytesWritten += length;
      // Runs after the writer has taken the bytes, so a checkpoint may happen within this call and
      // make it slower. Its failure is only logged and does not change the write's result.
      CountForCheckpoint(length);
    }
    return result;
  });
}

uint32_t GM_CALL Store::Control(uint32_t handle, uint32_t code, uint32_t arg) {
  return AtBoundary([&]() -> uint32_t {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return kInvalidFunction;
    OpenFile* file = Find(handle);
    if (file == nullptr) return kInvalidHandle;
    // Only one control code is known, and it needs a file open for writing and an argument of 0.
    if (code != kControlEndSegment) return kInvalidFunction;
    if (arg != 0) return kInvalidParameter;
    if (!file->writer) return kAccessDenied;
    uint32_t result = file->writer->EndSegment();
    if (result == 0) ++counters_.segmentEnds;
    return result;
  });
}

uint32_t GM_CALL Store::Log(uint32_t level, const char* text) {
  return AtBoundary([&]() -> uint32_t {
    // Null has to be refused here, because the call below builds a std::string from `text`.
    if (text == nullptr) return kInvalidParameter;
    // Takes neither the store's lock nor a look at `shut_`: the log has its own lock, so messages
    // still get through during a long operation and after shutdown.
    log_.Write(level, text);
    return kSuccess;
  });
}

}  // namespace grainmere_host
