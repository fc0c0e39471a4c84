// The store's life: making and opening store folders, the chunk sink that
// files write through, commits and batches.
#include "store/store.h"

#include "store/commit_journal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "backends/local_backend.h"
#include "store/backend_errors.h"
#include "store/commit_journal.h"
#include "store/log_messages.h"
#include "store/snapshot_names.h"
#include "store/store_nesting.h"
#include "platform/host/cpu_count.h"
#include "platform/host/host_file.h"

namespace grainmere_host {
namespace {

// Stops at the first folder that cannot be made. Store::Open runs this again at each writable
// open, so a store that lost one of the three folders gets it back before it is locked.
bool MakeFolders(const std::string& dir, std::string* error) {
  for (const char* folder : {kPacksFolder, kLocksFolder, kTmpFolder}) {
    IoError ioError;
    if (!MakeDirectory(dir + "/" + folder, &ioError)) {
      *error = ioError.text;
      return false;
    }
  }
  return true;
}

// True when `dir` (holding `names`) is what a store's making leaves when
// it is stopped before the index is in place: only the empty packs/ and
// locks/ folders, tmp/ with at most the index being built, and the log.
// Making a store there again starts over.
bool IsUnfinishedStore(const std::string& dir, const std::vector<std::string>& names) {
  // A name outside this list, the finished index included, means the folder holds something that
  // must be kept, so making a store there is refused.
  for (const std::string& name : names) {
    if (name != kPacksFolder && name != kLocksFolder && name != kTmpFolder && name != kLogFileName)
      return false;
  }
  IoError ioError;
  for (const char* folder : {kPacksFolder, kLocksFolder, kTmpFolder}) {
    std::string path = dir + "/" + folder;
    // The making may have stopped before this folder existed, so a missing one still counts as
    // unfinished.
    if (StatPath(path) == PathKind::kMissing) continue;
    std::vector<std::string> inside;
    if (!ListDirectoryNames(path, &inside, &ioError)) return false;
    for (const std::string& name : inside) {
      // Anything inside packs/ or locks/ rules the folder out. In tmp/ only the start of the name
      // is compared, so the index's -journal, -wal and -shm files pass along with the index
      // itself.
      if (folder != std::string(kTmpFolder) ||
          name.compare(0, std::strlen(kIndexFileName), kIndexFileName) != 0)
        return false;
    }
  }
  return true;
}

}  // namespace

// Compares the data with a block of zeros piece by piece: 10000 bytes take pieces of 4096, 4096
// and 1808. An empty range counts as all zero.
bool AllZero(const uint8_t* data, size_t n) {
  static const uint8_t kZeros[4096] = {};
  while (n > 0) {
    size_t piece = std::min(n, sizeof kZeros);
    if (std::memcmp(data, kZeros, piece) != 0) return false;
    data += piece;
    n -= piece;
  }
  return true;
}

// Builds the index under tmp/ and renames it into place once it is complete. CheckStoreFolder
// looks for the index at its final name, so a making that stops earlier leaves a folder that is no
// store yet and can be started over. Keep the rename after every step that builds or protects the
// index.
bool CreateStoreFolder(const std::string& dir, ChunkerKind chunker, std::string* error,
                       uint32_t minSegment, const Compression& compression) {
  IoError ioError;
  // A store inside another would be that store's files: its prune removes
  // what lies in its tmp/.
  std::string outer;
  if (FindEnclosingStore(dir, &outer)) {
    *error = "will not make a store at " + dir + ": it is inside the store " + outer;
    return false;
  }
  PathKind kind = StatPath(dir);
  if (kind == PathKind::kDirectory) {
    if (IsStoreFolder(dir, nullptr)) {
      *error = dir + " holds a store already";
      return false;
    }
    std::vector<std::string> names;
    if (!ListDirectoryNames(dir, &names, &ioError)) {
      *error = ioError.text;
      return false;
    }
    // A folder whose index exists but cannot be opened also gets here, since IsStoreFolder answers
    // false for it. The index's name then makes IsUnfinishedStore false, so that folder is refused
    // and not built over.
    if (!names.empty() && !IsUnfinishedStore(dir, names)) {
      std::string inner;
      *error = FindStoreInside(dir, &inner)
                   ? "will not make a store at " + dir + ": it holds the store " + inner
                   : dir + " is not empty and not a store";
      return false;
    }
  } else if (kind != PathKind::kMissing) {
    *error = dir + " is not a folder";
    return false;
  } else if (!MakeDirectory(dir, &ioError)) {
    *error = ioError.text;
    return false;
  }
  if (!MakePrivate(dir, &ioError)) {
    *error = ioError.text;
    return false;
  }
  if (!MakeFolders(dir, error)) return false;
  std::string building = dir + "/" + kTmpFolder + "/" + kIndexFileName;
  // An earlier making may have left these behind. SQLite could take a leftover journal or
  // write-ahead log for the new database's own and play it into it, so they go together with the
  // old file.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    if (!RemoveFile(building + suffix, &ioError)) {
      *error = ioError.text;
      return false;
    }
  }
  if (!StoreIndex::Create(building, chunker, error, minSegment, compression)) return false;
  // The index's -wal and -shm files take its mode when they are made.
  if (!MakePrivate(building, &ioError)) {
    *error = ioError.text;
    return false;
  }
  // The directory is synced after the rename so that the new name itself survives a power loss.
  if (!RenamePath(building, dir + "/" + kIndexFileName, &ioError) ||
      !SyncDirectory(dir, &ioError)) {
    *error = ioError.text;
    return false;
  }
  // The store lock's file is made with the store, so that a store on a
  // file system that later becomes read-only or full can still be locked
  // for reading. A store made before a stop here gets it at its first
  // writable open.
  HostFile lock;
  if (!HostFile::Open(dir + "/" + kStoreLockPath, HostFile::Mode::kAppend, &lock, &ioError)) {
    *error = ioError.text;
    return false;
  }
  return true;
}

// Tells a store by opening its index for reading, which is closed again on return. It takes no
// store lock, so Store::Open opens the index anew once it holds one. `chunker` and `compression`
// may be null and are set only on success.
bool CheckStoreFolder(const std::string& dir, ChunkerKind* chunker, std::string* error,
                      Compression* compression) {
  PathKind kind = StatPath(dir);
  if (kind == PathKind::kMissing) {
    *error = dir + " does not exist";
    return false;
  }
  if (kind != PathKind::kDirectory) {
    *error = dir + " is not a folder";
    return false;
  }
  if (StatPath(dir + "/" + kIndexFileName) != PathKind::kFile) {
    *error = dir + " is not a store";
    return false;
  }
  StoreIndex index;
  ChunkerKind kind2;
  std::string why;
  // The 15 characters compared are the length of "the store uses ". A reason that begins so comes
  // from an index that was recognised but cannot be used, so it is passed on without the claim
  // that the folder is not a store.
  if (!index.Open(dir + "/" + kIndexFileName, IndexAccess::kReadOnly, &kind2, &why)) {
    *error = why.compare(0, 15, "the store uses ") == 0 ? dir + ": " + why
                                                        : dir + " is not a store (" + why + ")";
    return false;
  }
  if (chunker != nullptr) *chunker = kind2;
  if (compression != nullptr) *compression = index.compression();
  return true;
}

// False covers every reason CheckStoreFolder can fail for, an unreadable index as well as a
// missing folder; callers that need the difference must call that function.
bool IsStoreFolder(const std::string& dir, ChunkerKind* chunker) {
  std::string ignored;
  return CheckStoreFolder(dir, chunker, &ignored);
}

// Sets up only the plain members; Open and OpenShared attach the lock, index, packs and engine
// afterwards. The log's path is built from dir_ because `dir` has been moved from, so dir_ must
// stay declared before log_.
Store::Store(std::string dir, ChunkerKind chunker, const StoreOptions& options)
    : FixedResultProtocolManager(gm_result::kInvalidFunction),
      dir_(std::move(dir)),
      chunkerKind_(chunker),
      chunker_(ChunkerFor(chunker)),
      log_(dir_ + "/" + kLogFileName, options.stderrLevel) {}

Store::~Store() { Shutdown(); }

// Checks the folder, takes the store lock, and only then opens the index it will work with, so a
// prune starts from an index no other job is changing. The packs and the engine are built on top
// of that. Each early return drops what was made so far, the lease included.
std::unique_ptr<Store> Store::Open(const std::string& dir, const StoreOptions& options,
                                   std::string* error, bool* busy) {
  if (busy != nullptr) *busy = false;
  try {
    ChunkerKind chunker;
    if (!CheckStoreFolder(dir, &chunker, error)) return nullptr;
    std::string writeError;
    IoError ioError;
    // Writing needs the folders and a lock folder that can be written; a
    // store that cannot give them is read (kAuto) or refused.
    bool writable = options.access != StoreAccess::kReadOnly && MakeFolders(dir, &writeError);
    // The folders may all exist on a medium that can no longer be written, so MakeFolders
    // succeeding is not enough; the locks folder is tested as well.
    if (writable && !CheckWritable(dir + "/" + kLocksFolder, &ioError)) {
      writeError = ioError.text;
      writable = false;
    }
    // An exclusive job has to write, so it ends here. With any other access the open goes on for
    // reading, and writeError is dropped.
    if (!writable && options.access == StoreAccess::kExclusive) {
      *error = dir + " cannot be written: " + writeError;
      return nullptr;
    }
    std::shared_ptr<grainmere_backends::Backend> backend = options.backend;
    if (backend == nullptr) backend = std::make_shared<grainmere_backends::LocalBackend>(dir, !writable);
    std::unique_ptr<LeaseKeeper> keeper(new LeaseKeeper(kRenewEvery));
    std::unique_ptr<grainmere_backends::Lease> lease;
    grainmere_backends::BackendError lockError;
    // Read-only and ordinary jobs share the lock and may run side by side; an exclusive one waits
    // for none of them but is refused while any holds it.
    const auto mode = options.access == StoreAccess::kExclusive
                          ? grainmere_backends::LockMode::kExclusive
                          : grainmere_backends::LockMode::kShared;
    if (!backend->Lock(kStoreLockName, mode, kLeaseSeconds, &lease, &lockError)) {
      if (lockError.kind == grainmere_backends::BackendErrorKind::kBusy) {
        if (busy != nullptr) *busy = true;
        *error = options.access == StoreAccess::kExclusive
                     ? dir +
                           " is in use by another grainmere job (a backup, restore, check or"
                           " a program serving it); try again when it has finished"
                     : dir + " is being pruned; try again when the prune has finished";
        return nullptr;
      }
      // A store that is only read and has no lock to take (a store made
      // before its lock file, on a medium that cannot be written) is read
      // without one.
      if (writable || (lockError.kind != grainmere_backends::BackendErrorKind::kNotFound &&
                       lockError.kind != grainmere_backends::BackendErrorKind::kDenied)) {
        *error = lockError.text;
        return nullptr;
      }
    }
    std::unique_ptr<Store> store(new Store(dir, chunker, options));
    store->keeper_ = std::move(keeper);
    store->backend_ = std::move(backend);
    // The lease is empty for a store that is read without a lock. StillLocked answers false for
    // such a store.
    store->storeLock_ = KeptLease(std::move(lease), store->keeper_.get());
    store->exclusive_ = options.access == StoreAccess::kExclusive;
    store->index_.reset(new StoreIndex());
    std::string indexError;
    bool opened = writable && store->index_->Open(dir + "/" + kIndexFileName,
                                                  IndexAccess::kReadWrite, &chunker, &indexError);
    // An exclusive open that could not write has returned already, so indexError holds the index's
    // own reason here.
    if (!opened && options.access == StoreAccess::kExclusive) {
      *error = dir + ": " + indexError;
      return nullptr;
    }
    if (!opened) {
      // Starts from a fresh object, since the one before may have failed halfway through opening.
      // A folder that can be written but whose index cannot thus also ends up read-only.
      store->index_.reset(new StoreIndex());
      if (!store->index_->Open(dir + "/" + kIndexFileName, IndexAccess::kReadOnly, &chunker,
                               error)) {
        *error = dir + " cannot be read: " + *error;
        return nullptr;
      }
      store->readOnly_ = true;
    }
    store->compression_ = store->index_->compression();
    Store* self = store.get();
    // The guard holds a plain pointer to the store. That is sound because the store owns the
    // index, and Shutdown drops the index before the lock that StillLocked looks at.
    store->index_->SetWriteGuard([self](std::string* why) { return self->StillLocked(why); });
    store->packs_.reset(new PackStore(store->backend_.get()));
    store->packs_->SetCompression(store->compression_);
    // Stores made before frames keep their packs in their own form.
    store->packs_->SetFrameBytes(FrameBytesOfFormat(store->index_->formatVersion()));
    if (!store->readOnly_) {
      // New packs must be numbered above every pack the index names, or a new one could take the
      // name of a pack in use. A read-only store writes no packs and skips this.
      uint32_t highest = 0;
      std::string packError;
      if (!store->index_->HighestPack(&highest, &packError)) {
        *error = dir + ": " + packError;
        return nullptr;
      }
      store->packs_->SetHighestKnownPack(highest);
    }
    // The engine keeps pointers to the index, the packs, the log and the counters, so they must
    // outlive it; Shutdown resets it before the first two.
    store->engine_.reset(new DedupEngine(store->index_.get(), store->packs_.get(), &store->log_,
                                         &store->counters_));
    if (!store->readOnly_) {
      store->engine_->FilterLookups(ChunkFilterPathOf(dir + "/" + kIndexFileName));
      std::string cacheError;
      if (!store->index_->SetCacheBytes(options.indexCacheBytes, &cacheError)) {
        *error = dir + ": " + cacheError;
        return nullptr;
      }
    }
    // Zero asks for one thread per usable core.
    store->threads_ = options.threads != 0 ? options.threads : UsableCores();
    store->earlyRowChunks_ = options.earlyRowChunks;
    // Zero keeps the member's own default, unlike the checkpoint figures below, which are taken as
    // given.
    if (options.hintPartChunks != 0) store->hintPartChunks_ = options.hintPartChunks;
    store->checkpointBytes_ = options.checkpointBytes;
    store->checkpointSeconds_ = options.checkpointSeconds;
    store->minSegmentKnown_ = store->index_->MinSegment(&store->minSegment_);
    store->KeepCommitJournal(dir + "/" + kCommitJournalFileName);
    store->log_.Format(kLogInfo, kMsgStoreOpened, dir.c_str(), ChunkerName(chunker));
    return store;
  } catch (const std::bad_alloc&) {
    *error = "out of memory opening " + dir;
    return nullptr;
  }
}

// Tears the store down from its users to what they use, and lets go of the locks once the index is
// closed, so that no other job gets the store while this one still has it open. The first call
// does the work; later ones, the destructor's included, return at once.
void Store::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shut_) return;
  shut_ = true;
  for (auto& entry : handles_) {
    // Data still being written through an open handle was never committed, so the log names each
    // file that is lost.
    if (entry.second->writer) log_.Format(kLogWarning, kMsgDiscarded, entry.second->name.c_str());
  }
  handles_.clear();
  batch_.clear();
  // The filter is saved while the engine still exists. The engine is null when an open failed
  // before making it, because the destructor comes through here too.
  if (engine_ && !readOnly_) {
    std::string ignored;  // logged by the engine
    engine_->SaveFilter(&ignored);
  }
  siblingWait_.clear();
  pins_.clear();
  chosen_.clear();
  batching_ = false;
  engine_.reset();
  workers_.reset();
  frameWorker_.reset();
  packs_.reset();
  // The index goes before shared_, because the index of a shared store works on a database that
  // shared_ owns.
  index_.reset();
  shared_.reset();
  // Empty for a store in a folder, which has no cache to lock.
  cacheLock_.Reset();
  storeLock_.Reset();
  // Every lease it renewed is gone with the handles and the batch.
  keeper_.reset();
  // So is the backend: a store kept after its job (for a filter made over
  // it) holds no connection to a storage engine, nor that client's
  // threads, for the rest of the process.
  backend_.reset();
}

// The write guard of a folder store's index. A store on a shared backend has its lease checked by
// SharedIndex instead. False with *error when there is no lock, or when the lease no longer holds
// at the backend.
bool Store::StillLocked(std::string* error) {
  if (storeLock_.get() == nullptr) {
    *error = "the store is not locked";
    return false;
  }
  grainmere_backends::BackendError lost;
  if (storeLock_.get()->Check(&lost)) return true;
  *error = "the store's lock was lost (" + lost.text + "); nothing was committed";
  return false;
}

StoreCounters Store::Counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}






// Hashing gives every name, whatever its length or characters, a lock name of 32 hex digits.
// Should two names ever share those digits, their writers would only shut each other out. *lock is
// replaced on success alone, and *result is set on failure alone.
bool Store::LockName(const std::string& name, KeptLease* lock, uint32_t* result) {
  // One lock per name, named by the name's hash, so that writers in every
  // process exclude each other; the lock dies with its holder.
  std::unique_ptr<grainmere_backends::Lease> lease;
  grainmere_backends::BackendError failed;
  if (!backend_->Lock(HashChunk(name.data(), name.size()).Hex().substr(0, 32),
                      grainmere_backends::LockMode::kExclusive, kLeaseSeconds, &lease, &failed)) {
    if (failed.kind == grainmere_backends::BackendErrorKind::kBusy) {
      log_.Format(kLogWarning, kMsgNameBusy, name.c_str());
      *result = gm_result::kSharingViolation;
      return false;
    }
    log_.Format(kLogError, kMsgLockFailed, name.c_str(), failed.text.c_str());
    *result = IoResult(IoErrorOf(failed), gm_result::kWriteFault);
    return false;
  }
  *lock = KeptLease(std::move(lease), keeper_.get());
  return true;
}

// The caller holds mutex_. All files go to the engine in one call. On success *files is emptied;
// on failure it is left as it was, and the caller decides what becomes of it.
uint32_t Store::CommitLocked(std::vector<HeldFile>* files, bool carrySideFile,
                             std::vector<int64_t>* ids, std::string* error,
                             const SnapshotOrigin* origin) {
  if (readOnly_) {
    *error = "the store is open for reading only";
    return gm_result::kAccessDenied;
  }
  // One snapshot per snapshot name, in the order the names first appear.
  std::vector<SnapshotToCommit> commit;
  // Files of one disk meet under one name: "a.vmdk.hdr" and "a.vmdk.img" both give "a.vmdk", so
  // they become one snapshot with two files, while "b.txt" gets a snapshot of its own.
  for (HeldFile& file : *files) {
    std::string name = SnapshotNameOf(file.name);
    auto same = std::find_if(commit.begin(), commit.end(),
                             [&](const SnapshotToCommit& s) { return s.name == name; });
    if (same == commit.end()) {
      commit.emplace_back();
      commit.back().name = name;
      commit.back().carrySideFile = carrySideFile;
      commit.back().origin = origin;
      // Adding an element may have moved the vector, so the iterator is taken again.
      same = commit.end() - 1;
    }
    // The entry points into *files for the recipe and the checkpoint, so *files must not change
    // until the engine's commit has returned. A checkpoint whose fileId is 0 stands for none and
    // is passed as null.
    same->files.push_back({file.name, file.size, file.contentHash, &file.recipe,
                           file.checkpoint.fileId != 0 ? &file.checkpoint : nullptr});
  }
  std::vector<int64_t> made;
  const uint32_t committed = engine_->Commit(commit, &made, error);
  if (committed != 0) return committed;
  RecordCommit(made);
  if (ids != nullptr) *ids = made;
  for (const HeldFile& file : *files) {
    log_.Format(kLogInfo, kMsgCommitted, file.name.c_str(),
                static_cast<unsigned long long>(file.size),
                file.recipe.size() + static_cast<size_t>(file.checkpoint.rows));
  }
  files->clear();
  return 0;
}

// Looks first for a snapshot set by SelectSnapshot, then for a pinned one, and takes the latest
// only when neither exists. It takes no lock itself, so the caller must hold mutex_ for the two
// maps.
uint32_t Store::ResolveSnapshot(const std::string& name, int64_t* snapshotId) {
  auto chosen = chosen_.find(name);
  if (chosen != chosen_.end()) {
    *snapshotId = chosen->second;
    return 0;
  }
  auto pinned = pins_.find(name);
  if (pinned != pins_.end()) {
    *snapshotId = pinned->second.snapshotId;
    return 0;
  }
  SnapshotInfo latest;
  bool failed = false;
  std::string error;
  if (!index_->LatestSnapshot(name, &latest, &failed, &error)) {
    // A name without snapshots is an ordinary answer and is not logged; only a failing index
    // counts as a read fault.
    if (!failed) return gm_result::kFileNotFound;
    log_.Format(kLogError, kMsgIndexFailed, error.c_str());
    return gm_result::kReadFault;
  }
  *snapshotId = latest.id;
  return 0;
}

void Store::BeginBatch() {
  std::lock_guard<std::mutex> lock(mutex_);
  batching_ = true;
}

// Commits the held files together and ends the batch whether or not that works: a failed batch is
// dropped and cannot be tried again. An empty batch still goes through CommitLocked, so a
// read-only store refuses it too.
bool Store::CommitBatch(std::vector<int64_t>* ids, std::string* error,
                        const SnapshotOrigin* origin) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    // Cleared before anything can fail, so that no way out leaves the store batching.
    batching_ = false;
    if (shut_) {
      *error = "the store is closed";
      return false;
    }
    std::vector<std::string> names;
    for (const HeldFile& file : batch_) names.push_back(file.name);
    uint32_t result = CommitLocked(&batch_, false, ids, error, origin);
    if (result != 0) {
      // The files fail together, so each one is logged with the same reason.
      for (const std::string& name : names)
        log_.Format(kLogError, kMsgCommitFailed, name.c_str(), error->c_str());
      batch_.clear();
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    batch_.clear();
    *error = "out of memory";
    return false;
  }
}

// Drops the held files without committing them, which also ends the leases they hold, and logs
// each name.
void Store::AbortBatch() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const HeldFile& file : batch_) log_.Format(kLogInfo, kMsgDiscarded, file.name.c_str());
  batch_.clear();
  batching_ = false;
}

// Returns copies, so the list stays valid when the batch is committed or dropped afterwards.
std::vector<Store::BatchFile> Store::BatchFiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BatchFile> files;
  for (const HeldFile& file : batch_) files.push_back({file.name, file.size});
  return files;
}

// The index supplies the counts, while the size of the packs comes from the pack store. If that
// size cannot be had, the call fails although the other figures are already filled in.
bool Store::ReadStats(StoreStats* stats, std::string* error) {
  return LockedJob(false, error, [&] {
    if (!index_->ReadStats(stats, error)) return false;
    IoError ioError;
    if (!packs_->TotalBytes(&stats->packBytes, &ioError)) {
      *error = ioError.text;
      return false;
    }
    return true;
  });
}

// Hands each chunk's row and data to `visit`, in the order the index walks them. `packBytes` may
// be null when the size is not wanted.
bool Store::ReadChunks(
    const std::function<bool(const ChunkRow&, const std::vector<uint8_t>&)>& visit,
    uint64_t* packBytes, std::string* error) {
  return LockedJob(false, error, [&] {
    // One buffer serves all chunks, so `visit` must copy whatever it wants to keep after it
    // returns.
    std::vector<uint8_t> data;
    bool read = index_->ForEachChunk(
        [&](const ChunkRow& row) {
          // One unreadable chunk answers false to the walk just as a refusing `visit` does, but
          // here the reason is in *error; a `visit` that refuses has to leave its own.
          if (packs_->Read(row.location, row.hash, &data, error) != ChunkReadStatus::kOk)
            return false;
          return visit(row, data);
        },
        error);
    IoError ioError;
    // The size is asked for only after a complete walk, so *packBytes is not set by a failed one.
    if (read && packBytes != nullptr && !packs_->TotalBytes(packBytes, &ioError)) {
      *error = ioError.text;
      return false;
    }
    return read;
  });
}

// Asks the index alone, without the pack store's size that ReadStats adds.
bool Store::ReadTotals(StoreStats* totals, std::string* error) {
  return LockedJob(false, error, [&] { return index_->ReadTotals(totals, error); });
}

// Fixes which snapshot ResolveSnapshot gives for `name`; an id of 0 picks the latest one at this
// moment. A failed call leaves an earlier choice standing.
bool Store::SelectSnapshot(const std::string& name, int64_t snapshotId, SnapshotInfo* chosen,
                           std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shut_) {
    *error = "the store is closed";
    return false;
  }
  try {
    SnapshotInfo snapshot;
    bool failed = false;
    bool found = snapshotId == 0 ? index_->LatestSnapshot(name, &snapshot, &failed, error)
                                 : index_->FindSnapshot(snapshotId, &snapshot, &failed, error);
    if (failed) return false;
    // An id is looked up without its name, so the name is compared here: if snapshot 7 belongs to
    // "b.vmdk", asking for 7 under "a.vmdk" is refused.
    if (!found || snapshot.name != name) {
      *error = snapshotId == 0
                   ? "no file " + name + " in " + Address()
                   : name + " has no snapshot " + std::to_string(snapshotId) + " in " + Address();
      return false;
    }
    // The id is stored even when the latest was asked for, so snapshots committed later do not
    // change what `name` resolves to.
    chosen_[name] = snapshot.id;
    if (chosen != nullptr) *chosen = snapshot;
    return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

bool Store::ListSnapshots(const std::string& name, std::vector<SnapshotInfo>* snapshots,
                          std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Emptied before the check, so a closed store does not leave an earlier call's list in place.
  snapshots->clear();
  if (shut_) {
    *error = "the store is closed";
    return false;
  }
  try {
    return index_->ListSnapshots(name, snapshots, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

bool Store::SnapshotFiles(int64_t snapshotId, std::vector<StoredFile>* files, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  files->clear();
  if (shut_) {
    *error = "the store is closed";
    return false;
  }
  try {
    return index_->SnapshotFiles(snapshotId, files, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

// Passes all ids to the index in one call. Only index rows are dealt with here; the packs are not
// touched.
bool Store::ForgetSnapshots(const std::string& name, const std::vector<int64_t>& ids,
                            std::string* error) {
  return LockedJob(true, error, [&] {
    if (!index_->Forget(name, ids, error)) return false;
    // Logged after the index has accepted the whole list, so the log names no snapshot of a
    // refused call.
    for (int64_t id : ids)
      log_.Format(kLogInfo, kMsgForgotten, static_cast<long long>(id), name.c_str());
    return true;
  });
}

}  // namespace grainmere_host
