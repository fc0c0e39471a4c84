// The deduplicating store: an inner protocol manager over a store folder.
//
// Folder layout: index.sqlite (with its -wal and -shm files), packs/ (the
// chunk packs), locks/ (one lock file per name being written), tmp/
// (scratch files of the command), store.log.
//
// A store on a shared backend (Store::OpenShared: RADOS, S3, memory) keeps
// its packs on the engine, written whole, and the same index as this
// host's cache of the store's commit records (docs/distributed-store.md);
// it works through the same interface.
//
// Every commit adds a snapshot of a name (SnapshotNameOf: a VMDK's two side
// files share one); nothing is replaced. Clients see each name as its
// latest snapshot.
//
// The interface as this store gives it meaning:
// - Create(name, p1..p7, sd, handle, extra, record): p5 is the open mode:
//   1 opens the committed file for reading (2 when there is none), 2
//   creates the file or replaces it: the handle starts with an empty file,
//   which becomes visible under the name, atomically, when it is closed.
//   A read handle reads the latest snapshot of its name (or the one
//   SelectSnapshot chose). While a read handle of a side file is open,
//   further opens and QueryInfo of that VMDK's side files see the same
//   snapshot, so both side files of a VMDK come from one snapshot even when
//   a backup commits in between. A read that reaches the end of a file read front to
//   back checks the file's recorded SHA-256 and gives 23 on a mismatch.
//   On a store opened read-only mode 2 gives 5.
//   Any other mode gives 87. p1..p4, p6, p7, sd and extra are accepted and
//   not used. A name being written through another handle (of any process)
//   gives 32 for mode 2. The record, if given, is filled as for QueryInfo
//   (a mode-2 handle reports size 0). A refused name gives 123.
// - Close(handle, arg): ends the handle. For a write handle, arg 1
//   (kCloseDiscard) drops what was written and leaves the name as it was;
//   any other arg commits: the file's chunks are made durable, then the
//   index (a new snapshot of the name), and then Close returns 0. A
//   failure to commit is the result, and the name keeps its earlier
//   content. A side file closed while its other side file is open for
//   writing waits for it, and both are committed as one snapshot when the
//   other closes (alone if that one is dropped). A side file committed
//   alone takes the other side file of the latest snapshot along.
// - Release(handle): as Close with arg 0.
// - QueryInfo(name, record): 0 with the record filled for a committed
//   file, 2 when there is none, 123 for a refused name.
// - SetInfo(handle, a1..a9): a1 = 1 (kSetInfoSize) sets the size of a
//   write handle's file to a2 + a3 * 2^32 (cut, or extended with zeros);
//   5 on a read handle. Every other a1 gives 87.
// - Flush(handle, arg): 0 once all chunks the handle has stored are on
//   stable storage. A write handle's bytes are committed at Close and
//   nothing of an unclosed file survives a crash, so this only makes the
//   later Close shorter.
// - ListDirectory(directory, records, count): the store has one folder;
//   directory 0 names it and lists every committed file, by name (UTF-8
//   byte order). Other values give 3. The array comes from the process
//   heap (ProcessHeapAllocate); null with count 0 when the store is empty.
// - Read: up to `length` bytes at the offset, served from the chunks; the
//   count is short at the end of the file and 0 at or past it (result 0).
// - Write: on a write handle, any offset (a gap reads as zeros); 5 on a
//   read handle.
// - Control(handle, 15, 0) on a write handle ends the file's current dedup
//   segment at the file's size: the chunk holding the last byte written so
//   far ends there and the next chunk starts afresh. 87 for argument not 0,
//   5 on a read handle; other codes give 1.
// - Log(level, text): to store.log and, for level <= the chosen level, to
//   standard error.
// - Every other slot, TwSetAssociatedFiles and TwClearAssociatedFiles
//   included, answers 1. Unknown handles give 6.
// Failures of the storage give 29 (writing), 30 (reading), 112 (disk full)
// or 23 (stored data damaged), and are logged.
#ifndef GRAINMERE_STORE_STORE_H_
#define GRAINMERE_STORE_STORE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/backend.h"
#include "chunking/chunker.h"
#include "chunking/chunker_kind.h"
#include "chunking/content_hasher.h"
#include "protocol/fixed_result_protocol_manager.h"
#include "protocol/protocol_manager.h"
#include "store/chunk_pipeline.h"
#include "store/chunk_read_ahead.h"
#include "store/chunk_sink.h"
#include "store/compression_setting.h"
#include "store/dedup_engine.h"
#include "store/file_writer.h"
#include "store/hinted_sink.h"
#include "store/lease_keeper.h"
#include "store/pack_store.h"
#include "store/progress.h"
#include "store/recipe_reader.h"
#include "store/shared_index.h"
#include "store/store_counters.h"
#include "store/store_index.h"
#include "store/store_log.h"
#include "store/store_reports.h"
#include "store/store_settings.h"
#include "store/store_stats.h"

namespace grainmere_host {

// Close's argument that drops a write handle's data.
constexpr uint32_t kCloseDiscard = 1;
// SetInfo's first argument that sets the file size.
constexpr uint32_t kSetInfoSize = 1;

// What a store is opened for.
enum class StoreAccess {
  kAuto,       // reading and writing; reading only when the store cannot be
               // written (read-only file system, no permission, full disk)
  kReadOnly,   // reading only
  kExclusive,  // reading and writing, with no other store object open on
               // it in any process (for prune)
};

// How a store is opened.
struct StoreOptions {
  uint32_t stderrLevel = 0;  // Log levels 1..stderrLevel also go to stderr
  StoreAccess access = StoreAccess::kAuto;
  // Worker threads that hash and compress the chunks of files being
  // written; 0: one per core this process may run on. With 1 the chunks
  // are stored on the writing thread, one by one.
  unsigned threads = 0;
  // With more than one thread, the index rows of new chunks are written
  // ahead while files are written, in sets of this many chunks (0:
  // kEarlyRowChunks).
  size_t earlyRowChunks = 0;
  // A file written again under a name the store holds takes that file's
  // recipe as a hint, read this many chunks at a time (0: kHintPartChunks).
  size_t hintPartChunks = 0;
  // Bytes of the index's pages kept in memory by the store's connection.
  uint64_t indexCacheBytes = kDefaultIndexCacheBytes;
  // Files being written are checkpointed (their chunks and the recipe so
  // far committed to the index, then let go from memory) after every
  // checkpointBytes written to the store, and after checkpointSeconds
  // when more is written; 0 for either: never for that reason.
  uint64_t checkpointBytes = kCheckpointBytes;
  unsigned checkpointSeconds = kCheckpointSeconds;
  // Where the packs and locks are kept; null: the store folder itself (a
  // local backend over it, changing nothing when the store is opened for
  // reading). The store's index and log stay files in the folder.
  std::shared_ptr<grainmere_backends::Backend> backend;
};

// Makes a new store in `dir` (made if missing; if present it must be an
// empty folder) with `chunker` and `compression`, recording `minSegment`
// for the filter (see Store::MinSegment). The index appears last, under its
// final name, so a folder is a store only once it is complete. False with
// *error.
bool CreateStoreFolder(const std::string& dir, ChunkerKind chunker, std::string* error,
                       uint32_t minSegment = kDefaultMinSegment,
                       const Compression& compression = Compression());
// True when `dir` holds a store's index; its chunker into *chunker if not
// null.
bool IsStoreFolder(const std::string& dir, ChunkerKind* chunker);
// As IsStoreFolder, with a sentence in *error saying why `dir` is not a
// usable store (not a folder, not a store, another format version); the
// store's compression into *compression if not null.
bool CheckStoreFolder(const std::string& dir, ChunkerKind* chunker, std::string* error,
                      Compression* compression = nullptr);
// A store kept on a backend of its own (an object engine) rather than in
// a local folder: the backend holding its objects, the host's cache
// folder for its index (empty: the default cache folder of the store's id,
// under $XDG_CACHE_HOME/grainmere/) and the store's address as the command
// names it ("rados:pool/ns", "s3://bucket/prefix"), for messages and stats.
struct SharedStoreLocation {
  std::shared_ptr<grainmere_backends::Backend> backend;
  std::string cacheDir;
  std::string address;
};

// Makes a new store on location.backend with `chunker` and `compression`,
// recording `minSegment` for the filter. True once the store's identity is
// written; false with *error otherwise ("a store exists there already"
// when one does, and then nothing changed).
bool CreateSharedStore(const SharedStoreLocation& location, ChunkerKind chunker, std::string* error,
                       uint32_t minSegment = kDefaultMinSegment,
                       const Compression& compression = Compression());

// The folders inside a store folder.
constexpr const char* kPacksFolder = "packs";
constexpr const char* kLocksFolder = "locks";
constexpr const char* kTmpFolder = "tmp";
// The store lock: every open store holds it shared, prune holds it
// exclusively (in a local folder the file locks/store.lock). Every commit
// first checks that the store still holds it, so that a job whose lock
// was lost (its lease broken, its lock file removed) commits nothing.
constexpr const char* kStoreLockName = "store";
// The store lock's file, which a store is made with.
constexpr const char* kStoreLockPath = "locks/store.lock";

// Thread-safe: one lock orders all operations on one store.
class Store final : public FixedResultProtocolManager {
 public:
  // Opens the store in `dir`, taking the store lock (shared, or exclusive
  // for kExclusive) for the object's life. Null with *error when `dir` is
  // not a store, holds another format version, cannot be written
  // (kExclusive), or its lock is held the other way (a prune runs, or for
  // kExclusive any other store object is open), in which last case *busy,
  // if not null, is set.
  static std::unique_ptr<Store> Open(const std::string& dir, const StoreOptions& options,
                                     std::string* error, bool* busy = nullptr);
  // Opens the store on location.backend, with its index cached in
  // location.cacheDir (made when missing, rebuilt from the store's records
  // when missing, damaged or another store's) and caught up with the
  // store's records before it returns. Null with *error (and *busy, as for
  // Open) when there is no store there, the engine cannot be reached, or
  // the cache cannot be made.
  static std::unique_ptr<Store> OpenShared(const SharedStoreLocation& location,
                                           const StoreOptions& options, std::string* error,
                                           bool* busy = nullptr);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  ChunkerKind chunker() const { return chunkerKind_; }
  // How the store compresses the chunks its writers add.
  Compression compression() const { return compression_; }
  // True with *size set to the filter's minimum segment size the store
  // was made with; false for a store that records none.
  bool MinSegment(uint32_t* size) const {
    *size = minSegment_;
    return minSegmentKnown_;
  }
  // True when the store was opened for reading only.
  bool readOnly() const { return readOnly_; }
  const std::string& dir() const { return dir_; }
  // Where the store is, for a person: its folder, or a shared store's
  // address.
  std::string Address() const;
  StoreCounters Counters() const;
  // The first error the store logged since the last call (what failed,
  // in words), and forgets it; empty when there was none.
  std::string TakeLastError() { return log_.TakeLastError(); }

  // From here until CommitBatch or AbortBatch, files committed by Close are
  // held back (their names stay locked) and then made visible together.
  void BeginBatch();
  // Makes every file closed since BeginBatch visible in one transaction:
  // one new snapshot per snapshot name, holding just those files, each
  // with `origin` recorded when it is not null. The new snapshots' ids go
  // to *ids if not null. False with *error, nothing kept.
  bool CommitBatch(std::vector<int64_t>* ids, std::string* error,
                   const SnapshotOrigin* origin = nullptr);
  // Drops the files closed since BeginBatch.
  void AbortBatch();
  // A file closed into the batch.
  struct BatchFile {
    std::string name;  // UTF-8
    uint64_t size;
  };
  // The files closed into the batch so far, in closing order.
  std::vector<BatchFile> BatchFiles() const;

  // The store's statistics (see StoreStats), the bytes of its packs
  // included. False with *error when the index or the packs cannot be read.
  bool ReadStats(StoreStats* stats, std::string* error);
  // Calls `visit` with every chunk row and its chunk, read from its pack
  // and checked against its hash, in the index's order; stops when it
  // returns false. *packBytes (if not null) gets the bytes of all packs.
  // False with *error when a chunk cannot be read or is damaged, or the
  // index cannot be read.
  bool ReadChunks(const std::function<bool(const ChunkRow&, const std::vector<uint8_t>&)>& visit,
                  uint64_t* packBytes, std::string* error);
  // The totals of ReadStats only (see StoreIndex::ReadTotals). False with
  // *error when the store is closed or its index cannot be read.
  bool ReadTotals(StoreStats* totals, std::string* error);
  // From now on, reads and QueryInfo of the files of `name` (a snapshot
  // name) see snapshot `snapshotId` of it, or with 0 the latest one as of
  // this call. *chosen, if not null, gets the snapshot. False with *error
  // when `name` has no such snapshot (or none at all).
  bool SelectSnapshot(const std::string& name, int64_t snapshotId, SnapshotInfo* chosen,
                      std::string* error);
  // The snapshots of `name` (every name when empty), oldest first. False
  // with *error when the store is closed or its index cannot be read.
  bool ListSnapshots(const std::string& name, std::vector<SnapshotInfo>* snapshots,
                     std::string* error);
  // The files of snapshot `snapshotId` (none for an unknown id). False
  // with *error when the store is closed or its index cannot be read.
  bool SnapshotFiles(int64_t snapshotId, std::vector<StoredFile>* files, std::string* error);
  // Removes the snapshots `ids` of `name` from the index in one
  // transaction; false, changing nothing, when one is not a snapshot of
  // `name` or the store is read-only.
  bool ForgetSnapshots(const std::string& name, const std::vector<int64_t>& ids,
                       std::string* error);
  // Records `source` as where snapshot `snapshotId` came from. False with
  // *error (also logged) when the store is closed or read-only or the
  // index cannot be written; the snapshot stays as it is.
  bool RecordSource(int64_t snapshotId, const SnapshotSource& source, std::string* error);
  // The latest snapshot of `name` and where it came from: true with *found
  // set when it has a source recorded and its list of files is sound (then
  // *latest and *source are filled), *found false when the name has no
  // snapshot, none recorded or an unsound one. False with *error when the
  // store is closed or its index cannot be read.
  bool LatestSource(const std::string& name, SnapshotInfo* latest, SnapshotSource* source,
                    bool* found, std::string* error);
  // Adds a snapshot of `from`'s name holding the same files without
  // storing anything (see StoreIndex::RepeatSnapshot), with `source`
  // recorded (and `origin`, when not null); its id to *newId. False with
  // *error, changing nothing, when the store is closed or read-only, the
  // index fails, or (with *stale set) `from` is no longer the name's
  // latest snapshot.
  bool RepeatSnapshot(const SnapshotInfo& from, const SnapshotSource& source, int64_t* newId,
                      bool* stale, std::string* error, const SnapshotOrigin* origin = nullptr);
  // Prunes the store (see PruneStore in host/repository_jobs.h). False
  // with *error, changing nothing, unless the store was opened with
  // kExclusive and has no handle open.
  bool Prune(const ProgressFn& progress, PruneReport* report, std::string* error);
  // Checks the store (see CheckStore in host/repository_jobs.h): true with
  // *report once the check ran, false with *error when it could not.
  // Damaged or missing chunks it finds are recorded as damaged in the
  // index where the store can be written (report->chunksRecordedDamaged),
  // so that a later backup of their data stores them again.
  bool Check(const CheckOptions& options, const ProgressFn& progress, CheckReport* report,
             std::string* error);

  // Ends every open handle without committing and closes the index, the
  // packs and the backend; every later call answers 1. For stores whose address a filter
  // keeps after their work is done.
  void Shutdown();

  // ---- the interface: the slots it serves; every other slot answers 1 ----
  uint32_t GM_CALL Create(const WideChar* name, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                          uint32_t p5, uint32_t p6, uint32_t p7, void* securityDescriptor,
                          uint32_t* handle, void* extra, FileInfoRecord* record) override;
  uint32_t GM_CALL Close(uint32_t handle, uint32_t arg) override;
  uint32_t GM_CALL Release(uint32_t handle) override;
  uint32_t GM_CALL QueryInfo(const WideChar* name, FileInfoRecord* record) override;
  uint32_t GM_CALL SetInfo(uint32_t handle, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                           uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                           uint32_t a9) override;
  uint32_t GM_CALL Flush(uint32_t handle, uint32_t arg) override;
  uint32_t GM_CALL ListDirectory(uint32_t directory, FileInfoRecord** records,
                                 uint32_t* count) override;
  uint32_t GM_CALL Read(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                        void* buffer, uint32_t* count) override;
  uint32_t GM_CALL Write(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                         const void* buffer, uint32_t* count) override;
  uint32_t GM_CALL Control(uint32_t handle, uint32_t code, uint32_t arg) override;
  uint32_t GM_CALL Log(uint32_t level, const char* text) override;

 private:
  // Runs `job` (which returns true or false with *error) under the
  // store's lock; false with *error at once when the store is closed or,
  // for a job that `writes`, cannot be written, and "out of memory" for a
  // std::bad_alloc.
  template <typename Job>
  bool LockedJob(bool writes, std::string* error, Job job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) {
      *error = "the store is closed";
      return false;
    }
    if (writes && readOnly_) {
      *error = Address() + " cannot be written (a read-only file system, no permission or a full disk)";
      return false;
    }
    try {
      return job();
    } catch (const std::bad_alloc&) {
      *error = "out of memory";
      return false;
    }
  }
  // One open handle.
  struct OpenFile {
    std::string name;                    // UTF-8
    // A write handle's sink when the name holds a file already: the
    // engine, with that file's recipe as a hint. Outlives writer.
    std::unique_ptr<HintedSink> hinted;
    std::unique_ptr<FileWriter> writer;  // set for a write handle
    KeptLease nameLock;                  // held while the name is written
    std::vector<RecipeChunk> recipe;     // a read handle's file
    std::vector<uint64_t> starts;        // start offset of each chunk
    uint64_t size = 0;                   // a read handle's file size
    // Hashes what reader serves front to back (on a thread of its own with
    // more than one thread); outlives readAhead, whose runs it reads.
    std::unique_ptr<ContentHasher> hasher;
    RecipeReader reader;                 // a read handle's chunk cache
    // Reads recipe's chunks for reader in runs, ahead of it on the workers
    // with more than one thread.
    std::unique_ptr<ChunkReadAhead> readAhead;
    std::string snapshotName;            // a read handle's snapshot name
    int64_t snapshotId = 0;              // and the snapshot it reads
    ContentHash expectedHash;            // the file's recorded content hash
    bool checked = false;                // the whole content was compared
    bool damaged = false;                // the content did not match
    FileCheckpoint checkpoint;           // a write handle's part in the index
  };
  // A file closed inside a batch, waiting for CommitBatch.
  struct HeldFile {
    std::string name;
    uint64_t size = 0;
    ContentHash contentHash;
    std::vector<RecipeChunk> recipe;     // the chunks after the checkpoint's
    FileCheckpoint checkpoint;
    KeptLease nameLock;
  };
  // The snapshot that open read handles of a name read.
  struct Pin {
    int64_t snapshotId = 0;
    int readers = 0;
  };

  Store(std::string dir, ChunkerKind chunker, const StoreOptions& options);


  uint32_t CreateLocked(const WideChar* name, uint32_t mode, uint32_t* handle,
                        FileInfoRecord* record);
  uint32_t CloseLocked(uint32_t handle, bool commit);
  // Counts `bytes` written and checkpoints the files being written when
  // the bytes or the time since the last checkpoint reach the options'.
  void CountForCheckpoint(uint64_t bytes);
  // Commits the chunks cut so far of every file being written, each to
  // its checkpoint, and lets their writers forget them. A failure is
  // logged as a warning and changes nothing; the files stay as they were.
  void CheckpointLocked();
  // The workers, started at the first call when threads_ > 1; null with
  // one thread or when no thread could be started.
  IngestWorkers* Workers();
  // The workers a writer's pipeline uses: Workers(), or with one thread in
  // a store of frames workers that run on the writing thread, so that the
  // chunks are framed as the batches of any number of threads frame them;
  // null when the chunks go one by one (one thread without frames, or no
  // thread to be had).
  IngestWorkers* WriterWorkers();
  // Makes `files` durable and visible in one transaction, one snapshot
  // per snapshot name (carrying a missing side file along when
  // `carrySideFile`); 0 or 29/112.
  uint32_t CommitLocked(std::vector<HeldFile>* files, bool carrySideFile, std::vector<int64_t>* ids,
                        std::string* error, const SnapshotOrigin* origin = nullptr);
  // The snapshot reads of `name` see now: the chosen one, the pinned one,
  // else the latest. 0, 2 when the name has none, or 30.
  uint32_t ResolveSnapshot(const std::string& name, int64_t* snapshotId);
  // Checks the hash of what `file`'s reader served front to back against
  // the file's recorded hash, once, when that reaches the file's end
  // (waiting for the hasher). 0 or 23.
  uint32_t VerifyRead(OpenFile* file);
  void Unpin(const OpenFile& file);
  // 0 when the index's files of snapshot `snapshotId` (of `name`) are those
  // it was committed with; 23 when not, 2 when it is gone, 30 when the
  // index cannot be read.
  uint32_t CheckSnapshotSound(int64_t snapshotId, const std::string& name);
  OpenFile* Find(uint32_t handle);
  uint32_t NewHandle();
  bool LockName(const std::string& name, KeptLease* lock, uint32_t* result);
  // The index's check before each of its writes: true while the store
  // holds its lock; false with *error saying how it was lost.
  bool StillLocked(std::string* error);
  // Keeps the commit journal of a store folder at `path` from now on,
  // making it when the store can be written and has none (a failure is
  // logged: the store works on without one).
  void KeepCommitJournal(const std::string& path);
  // Appends the commit that made snapshots `made` to the commit journal,
  // when the store keeps one. A failure is logged; the commit stands.
  void RecordCommit(const std::vector<int64_t>& made);

  const std::string dir_;   // the store folder; a shared store's cache folder
  std::string address_;     // a shared store's address; empty for a folder
  const ChunkerKind chunkerKind_;
  const Chunker& chunker_;
  StoreLog log_;
  // Renews the store's leases; declared before everything that holds one.
  std::unique_ptr<LeaseKeeper> keeper_;
  mutable std::mutex mutex_;
  bool shut_ = false;
  bool readOnly_ = false;
  // Where the packs and locks are; outlives the pack store and the leases.
  std::shared_ptr<grainmere_backends::Backend> backend_;
  KeptLease storeLock_;                // held shared (exclusive for kExclusive) while open;
                                       // none for a read-only store without a lock
  bool exclusive_ = false;             // opened with kExclusive
  // A shared store's cache of its records, which index_ works on and
  // commits through; null for a folder store. Outlives index_.
  std::unique_ptr<SharedIndex> shared_;
  KeptLease cacheLock_;                // a shared store's cache, this job's alone
  std::unique_ptr<StoreIndex> index_;  // null after Shutdown
  std::unique_ptr<PackStore> packs_;
  std::unique_ptr<DedupEngine> engine_;  // over index_ and packs_; null after Shutdown
  // The workers of the writers' pipelines, started with the first write
  // handle when threads_ > 1; null before, and after Shutdown.
  std::unique_ptr<IngestWorkers> workers_;
  std::unique_ptr<IngestWorkers> frameWorker_;  // see WriterWorkers
  unsigned threads_ = 1;
  size_t hintPartChunks_ = kHintPartChunks;
  size_t earlyRowChunks_ = 0;     // see StoreOptions
  uint64_t checkpointBytes_ = 0;   // see StoreOptions
  unsigned checkpointSeconds_ = 0;
  uint64_t sinceCheckpoint_ = 0;   // bytes written since the last checkpoint
  std::chrono::steady_clock::time_point lastCheckpoint_ = std::chrono::steady_clock::now();
  uint32_t minSegment_ = 0;       // from the index, when minSegmentKnown_
  bool minSegmentKnown_ = false;
  Compression compression_;       // from the index; given to every encoder
  std::map<uint32_t, std::unique_ptr<OpenFile>> handles_;
  uint32_t lastHandle_ = 0;
  // Chunks appended by this process that the index does not name yet.
  // The all-zero chunk of each length met so far, so runs of zeros are not
  // hashed again.
  bool batching_ = false;
  std::vector<HeldFile> batch_;
  // Side files closed while their other side file is open for writing.
  std::vector<HeldFile> siblingWait_;
  std::map<std::string, Pin> pins_;        // by snapshot name
  std::map<std::string, int64_t> chosen_;  // by snapshot name, from SelectSnapshot
  std::set<int64_t> soundSnapshots_;       // snapshots whose list of files was checked
  std::string journalPath_;                // the commit journal; empty when none is kept
  StoreCounters counters_;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_STORE_H_
