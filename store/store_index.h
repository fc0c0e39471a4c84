// The store's index, an SQLite database in WAL mode (index.sqlite): which
// chunks exist and where, and each name's snapshots. Every change is one
// transaction, durable when it commits.
//
// Tables: meta(key, value) holds "format" = "grainmere-store 6" (or 5, 4) and
// "chunker" = "fixed" or "cdc" and "min-segment" (decimal; the filter's
// minimum segment size for the store's jobs, which a store made before
// it lacks) and "compression" = "zstd:N" or "none" (a store made before
// it lacks it and compresses with zstd:3); chunks(id, hash, pack, offset, raw_size,
// stored_size); snapshots(id, name, time, size, digest), ids never reused,
// the digest a SHA-256 of the snapshot's list of files;
// files(id, snapshot_id, name, size, sha256, recipe_of), the files of each
// snapshot with the hashes of their bytes, ids never reused (the column
// keeps its first name: in format 5 it holds 48 bytes, the XXH3-128 of the
// whole content then the SHA-256 of the file's recipe, see RecipeHash; in
// format 4, 32 bytes, the SHA-256 of the whole content);
// recipes(file_id, seq, chunk_id), chunks in order, keyed by the file row
// that was committed with them. A file row reads the recipe of the row
// recipe_of names (a file of an earlier snapshot with the same content),
// or with recipe_of null its own; a recipe stays while any file row reads
// it. sources(snapshot_id, path, device, inode, size, mtime_ns, ctime_ns,
// form): where a backup read a snapshot's content, for a snapshot whose
// source file had not changed for a while when it was read.
// origins(snapshot_id, path, host, changed_while_read): the disk every
// snapshot made since stores recorded it was read from, and whether it
// changed while it was read; a store made before lacks the table until it
// is first opened for writing, and its earlier snapshots have no row. A
// chunk row that no recipe names waits for a prune.
//
// A file row whose snapshot_id is below 0 belongs to no snapshot: it is the
// checkpoint of a file whose backup goes on (or was stopped), holding the
// recipe of the file's first part. Its recipe keeps its chunks from prune;
// the file's commit turns the row into the snapshot's file row, and a later
// commit of a file of the same name drops it.
#ifndef GRAINMERE_STORE_STORE_INDEX_H_
#define GRAINMERE_STORE_STORE_INDEX_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chunking/chunk_hash.h"
#include "chunking/chunker_kind.h"
#include "chunking/content_hash.h"
#include "store/compression_setting.h"
#include "store/pack_store.h"
#include "store/store_settings.h"
#include "store/store_stats.h"
#include "platform/host/file_identity.h"

struct sqlite3;
struct sqlite3_stmt;

namespace grainmere_host {

// Row ids of chunks by name.
using ChunkIdMap = std::unordered_map<ChunkHash, int64_t, ChunkHashKey>;
// The row id a chunk already has, by name; 0 when it has none yet.
using ChunkIdLookup = std::function<int64_t(const ChunkHash&)>;

// The index's file name inside the store folder.
constexpr const char* kIndexFileName = "index.sqlite";
// The store format this program reads and writes. Version 3 keeps a chunk
// that does not compress as it is (a pack entry whose stored length equals
// the chunk's length), which a version-2 reader would take for a damaged
// frame. Version 4 lets file rows share a recipe (files.recipe_of), which
// a version-3 reader would take for files without chunks, and records
// where snapshots came from (sources). Version 5 checks a file's whole
// content by XXH3-128 and binds its recipe by SHA-256 (files.sha256 holds
// both), where version 4 kept one SHA-256 of the content. Version 6 lets a
// pack entry be a frame of several chunks (store/pack_frame.h), which a
// version-5 reader would take for a damaged entry. Stores of versions 4
// and 5 stay as they are: read and written in their own form (version 5
// without frames).
constexpr int kStoreFormatVersion = 6;
// The first store format whose packs may hold frames.
constexpr int kFramedStoreFormatVersion = 6;
// The frame size a store of format `version` writes (PackStore::
// SetFrameBytes): 0, one chunk an entry, before frames.
inline size_t FrameBytesOfFormat(int version) {
  return version >= kFramedStoreFormatVersion ? kDefaultFrameBytes : 0;
}
// The oldest store format this program reads and writes.
constexpr int kOldestStoreFormatVersion = 4;

// One chunk of a recipe.
struct RecipeChunk {
  ChunkHash hash;
  ChunkLocation location;
  int64_t chunkId = 0;  // its row in the index; 0 while it is not there yet
};

// A file of a snapshot as the index holds it.
struct StoredFile {
  int64_t id = 0;
  int64_t snapshotId = 0;
  std::string name;  // UTF-8
  uint64_t size = 0;
  ContentHash contentHash;  // of the whole content: XXH3-128, or SHA-256 in format 4
  ChunkHash recipeHash;     // with an XXH3-128 content hash: the SHA-256 of its recipe
  bool hashValid = false;   // false when the row's hashes are neither 48 nor 32 bytes
  int64_t recipeId = 0;    // the key of the recipe rows it reads (its id, or a shared one)
};

// Where a snapshot's content came from: the source file as a backup saw it
// before reading it, and what shaped the stored form of its bytes.
struct SnapshotSource {
  FileIdentity file;
  // The form its bytes were stored in: "filter" or "plain", then the
  // store's chunker ("filter cdc"). A backup in another form stores other
  // files.
  std::string form;
};

// The disk a snapshot was read from, as its owner knows it.
struct SnapshotOrigin {
  std::string path;               // canonical absolute path of the disk read
  std::string host;               // the name of the machine it was read on
  bool changedWhileRead = false;  // a file of the disk changed during the read
};

// One snapshot of a name.
struct SnapshotInfo {
  int64_t id = 0;
  std::string name;          // UTF-8, the name a client sees
  int64_t time = 0;          // seconds since 1970-01-01T00:00:00Z
  uint64_t size = 0;         // bytes of its files together
  uint32_t files = 0;        // number of files it holds
  ChunkHash digest;          // of its list of files (names, sizes, content and recipe hashes)
  bool digestValid = false;  // false when the row's digest is not 32 bytes
  bool originKnown = false;  // false for a snapshot made before origins were kept
  SnapshotOrigin origin;     // where it came from, when originKnown
};

// What the index holds of a file whose backup goes on: its checkpoint row
// with the first `rows` entries of its recipe, and the recipe hash of
// those entries so far.
struct FileCheckpoint {
  int64_t fileId = 0;  // 0 while the file has no checkpoint row
  uint64_t rows = 0;   // recipe entries that the row holds
  Sha256Stream recipeHash;  // fed those entries (see RecipeHash)
  ChunkHash finalHash;      // at the file's commit: the whole recipe's hash
};

// A file to be committed: its name, size, content hash and recipe (whose
// hash the commit records beside an XXH3-128 content hash).
struct FileToCommit {
  std::string name;  // UTF-8
  uint64_t size = 0;
  ContentHash contentHash;
  const std::vector<RecipeChunk>* recipe = nullptr;  // the chunks, in order
  // Not null when part of the file is in the index already: `recipe` then
  // holds only the chunks after the checkpoint's rows, and the commit adds
  // them to the checkpoint row (a commit of a file spends its recipe hash).
  FileCheckpoint* checkpoint = nullptr;
};

// A snapshot to be committed.
struct SnapshotToCommit {
  std::string name;  // the snapshot name (SnapshotNameOf of every file)
  std::vector<FileToCommit> files;
  // True: the side file of the name's latest snapshot that `files` lacks
  // is carried into the new snapshot, when `files` are side files too, so
  // that a VMDK written one side file at a time stays whole.
  bool carrySideFile = false;
  // Recorded as where the snapshot came from when not null.
  const SnapshotOrigin* origin = nullptr;
  // True: no snapshot is made; each file's recipe is added to its
  // checkpoint (made when it has none), whose fields follow once the
  // transaction commits.
  bool checkpoint = false;
};

// A chunk row as prune and check see it.
struct ChunkRow {
  int64_t id = 0;
  ChunkHash hash;
  ChunkLocation location;
  bool hashValid = false;  // false when the row's hash is not 32 bytes
};

// What a write transaction changes, for an index whose changes are
// commit records (see WriteRoute).
enum class WriteKind {
  kSnapshot,  // snapshots added, chunks added, sources recorded
  kForget,    // snapshots removed
  kPrune,     // unused chunk rows removed, chunks moved
  kDamage,    // chunks recorded as damaged, or such rows removed
};

// Where the index's write transactions go instead of committing in the
// index's own database: a store on a shared backend makes each one a
// commit record (store/shared_index.h).
class WriteRoute {
 public:
  virtual ~WriteRoute() = default;
  // Runs `body` on the index's connection inside a transaction of the
  // route's, again after every race lost to another host (against the
  // index caught up), and commits what its last run changed. `body`
  // returns false with the caller's error set when the change fails.
  // True once the change is committed and in the index; false with *error
  // otherwise, and then the index holds nothing of it and *unknown says
  // whether the change may have committed all the same (its record put,
  // the answer lost): the next catch-up brings it in if it did.
  virtual bool Run(WriteKind kind, const std::function<bool()>& body, std::string* error,
                   bool* unknown) = 0;
  // Within a running body: the id the next snapshot it adds takes. Ids
  // come from the records, so no two hosts give one twice. Never fails.
  virtual int64_t TakeSnapshotId() = 0;
  // Within a running body: the first of `count` consecutive ids for new
  // chunk and file rows, taken from a range this job holds alone, so that
  // rows two hosts add at once never share an id. 0 when no range could
  // be had (the engine failed); the body then fails.
  virtual int64_t TakeRowIds(uint64_t count) = 0;
  // After Run succeeded: how far the snapshot ids that its last body took
  // moved when its record went in after other hosts' records (0: they did
  // not move). Never fails.
  virtual int64_t SnapshotIdShift() const = 0;
};

// How an index is opened.
enum class IndexAccess {
  kReadWrite,  // reads and commits; fails when the file cannot be written
  kReadOnly,   // reads only; works on a read-only file system or a full disk
};

// One open connection. Not thread-safe: the store calls it under its lock.
// Several processes may hold connections to one index; SQLite orders their
// transactions.
class StoreIndex {
 public:
  StoreIndex() = default;
  ~StoreIndex();
  StoreIndex(const StoreIndex&) = delete;
  StoreIndex& operator=(const StoreIndex&) = delete;

  // Makes a new index at `path` with the chunker, the filter's minimum
  // segment size and the compression recorded; fails when the file exists.
  static bool Create(const std::string& path, ChunkerKind chunker, std::string* error,
                     uint32_t minSegment = kDefaultMinSegment,
                     const Compression& compression = Compression());
  // The SQL that makes an empty index with the chunker, the filter's
  // minimum segment size and the compression recorded, for a host's cache
  // of a shared store (every table a folder store's index has, the table
  // of damaged chunks included). Never fails.
  static std::string CacheSchema(ChunkerKind chunker, uint32_t minSegment,
                                 const Compression& compression);
  // Works on `db`, a cache that CacheSchema made, which the caller keeps
  // open (and closes) after this index is destroyed; *chunker gets the
  // store's chunker. False with *error as for Open.
  bool Attach(sqlite3* db, ChunkerKind* chunker, std::string* error);
  // From now on every write transaction goes through *route (which must
  // outlive the index's writes); null: the index commits them itself.
  void SetWriteRoute(WriteRoute* route) { route_ = route; }
  // Opens the index at `path`; *chunker gets the store's chunker. False
  // with a sentence in *error when it is missing, is not a store's index,
  // holds another format version (named in the message), or names a
  // chunker or compression this program does not know.
  bool Open(const std::string& path, IndexAccess access, ChunkerKind* chunker, std::string* error);
  // True when the index was opened for reading only (asked for, or the
  // only way the file could be opened).
  bool readOnly() const { return readOnly_; }
  // After Open: true with *size set to the minimum segment size the
  // store's jobs give the filter; false when the store records none.
  bool MinSegment(uint32_t* size) const {
    *size = minSegment_;
    return hasMinSegment_;
  }
  // After Open: how the store compresses chunks (kUnrecordedCompression
  // for a store that records none).
  Compression compression() const { return compression_; }
  // The format the open store was made in (kOldestStoreFormatVersion to
  // kStoreFormatVersion), and the content hash its new files record.
  int formatVersion() const { return formatVersion_; }
  ContentHashKind contentHashKind() const {
    return formatVersion_ >= 5 ? ContentHashKind::kXxh3 : ContentHashKind::kSha256;
  }

  // The chunk named `hash`: true with its row and location, false when the
  // index lacks it. *failed is set when the lookup itself failed. Lookups
  // share one read transaction, renewed every few hundred lookups and ended
  // by every other call, so a chunk that another process committed a
  // moment ago may be missed (and then stored once more) but never one
  // that is not there.
  bool FindChunk(const ChunkHash& hash, int64_t* chunkId, ChunkLocation* location, bool* failed,
                 std::string* error);
  // The latest snapshot of `name`: true with *snapshot, false when the
  // name has none (*failed set when the lookup itself failed).
  bool LatestSnapshot(const std::string& name, SnapshotInfo* snapshot, bool* failed,
                      std::string* error);
  // Snapshot `id`: true with *snapshot, false when there is none.
  bool FindSnapshot(int64_t id, SnapshotInfo* snapshot, bool* failed, std::string* error);
  // The file `fileName` of snapshot `snapshotId`: true with *file, false
  // when the snapshot holds no such file.
  bool FindFile(int64_t snapshotId, const std::string& fileName, StoredFile* file, bool* failed,
                std::string* error);
  // The file `fileName` in the latest snapshot of its snapshot name.
  bool FindFile(const std::string& fileName, StoredFile* file, bool* failed, std::string* error);
  // The recipe of file `fileId` in order (its own or the one it shares).
  // False with *error when the index cannot be read or a recipe entry
  // names a chunk row that is not there.
  bool LoadRecipe(int64_t fileId, std::vector<RecipeChunk>* recipe, std::string* error);
  // Up to `most` entries of file `fileId`'s recipe (its own or the one it
  // shares) from entry `fromSeq` on, in order, into *part (cleared first);
  // a chunk recorded as damaged comes with chunkId 0. *nextSeq gets the
  // entry after the last one read (fromSeq when none was). False with
  // *error when the index cannot be read or an entry names a chunk row
  // that is not there.
  bool LoadRecipePart(int64_t fileId, int64_t fromSeq, size_t most,
                      std::vector<RecipeChunk>* part, int64_t* nextSeq, std::string* error);
  // The highest chunk row id into *id (0 for no rows). False with *error
  // when the index cannot be read.
  bool HighestChunkId(int64_t* id, std::string* error);
  // True in *present with the row's name in *hash when chunk row `id`
  // exists, *present false when it does not. False with *error when the
  // index cannot be read.
  bool ChunkNameAt(int64_t id, bool* present, ChunkHash* hash, std::string* error);
  // Calls `visit` with the id and name of every chunk row whose id is
  // above `afterId`, by id; *highest gets the last id visited (afterId
  // when none). False with *error when the index cannot be read or a row
  // has a malformed name.
  bool VisitChunkNames(int64_t afterId, const std::function<void(const ChunkHash&)>& visit,
                       int64_t* highest, std::string* error);
  // Sets the index's page cache of this connection to about `bytes`.
  // False with *error when the index refuses it.
  bool SetCacheBytes(uint64_t bytes, std::string* error);
  // The files of every name's latest snapshot, by file name: what a client
  // sees. False with *error when the index cannot be read.
  bool ListFiles(std::vector<StoredFile>* files, std::string* error);
  // The snapshots of `name` (every name when empty), oldest first; none
  // for a name without snapshots. False with *error when the index cannot
  // be read.
  bool ListSnapshots(const std::string& name, std::vector<SnapshotInfo>* snapshots,
                     std::string* error);
  // True in *sound when the files that the index holds for `snapshot`
  // are those it was committed with (its digest matches). False with
  // *error when the index cannot be read.
  bool SnapshotSound(const SnapshotInfo& snapshot, bool* sound, std::string* error);
  // The files of snapshot `snapshotId`, by name (none for an unknown id).
  // False with *error when the index cannot be read.
  bool SnapshotFiles(int64_t snapshotId, std::vector<StoredFile>* files, std::string* error);
  // In one transaction: adds the chunks of the recipes that the index
  // lacks and one new snapshot per entry; *ids, if not null, gets the new
  // snapshots' ids in order. A chunk for which `known` (when not null)
  // gives a row id has that row already (see AddChunks). All or nothing.
  bool Commit(const std::vector<SnapshotToCommit>& snapshots, std::vector<int64_t>* ids,
              std::string* error, const ChunkIdLookup* known = nullptr);
  // True when the last write transaction (Commit, Forget, ...) failed
  // because the disk or the quota was full; false after one that worked or
  // failed otherwise.
  bool LastWriteFoundDiskFull() const { return diskFull_; }
  // True when the last write transaction failed in a way that may have
  // committed it all the same (a shared store's record put whose answer
  // was lost); false after one that worked or surely failed.
  bool LastWriteOutcomeUnknown() const { return outcomeUnknown_; }
  // Removes the snapshots `ids` of `name` in one transaction, with the
  // recipes that no other file row reads. False with *error, changing
  // nothing, when one of them is not a snapshot of `name`, the index is
  // read-only or the transaction fails.
  bool Forget(const std::string& name, const std::vector<int64_t>& ids, std::string* error);
  // Records `source` as where snapshot `snapshotId` came from, replacing
  // what was recorded. False with *error when the index is read-only or the
  // write fails; nothing else changes.
  bool RecordSource(int64_t snapshotId, const SnapshotSource& source, std::string* error);
  // Where snapshot `snapshotId` came from: true with *source, false when
  // nothing is recorded (*failed set when the lookup itself failed).
  bool SourceOf(int64_t snapshotId, SnapshotSource* source, bool* failed, std::string* error);
  // In one transaction: a new snapshot of the name of snapshot `fromId`
  // with the same files (rows that share its files' recipes: no chunk or
  // recipe row is added) and `source` (and `origin`, when not null)
  // recorded for it; its id to *newId.
  // False with *error, changing nothing, when the index is read-only or a
  // step fails, and with *stale set too when `fromId` is gone or no longer
  // the name's latest snapshot.
  bool RepeatSnapshot(int64_t fromId, const SnapshotSource& source, int64_t* newId, bool* stale,
                      std::string* error, const SnapshotOrigin* origin = nullptr);
  // Totals and per-file figures (logical bytes, chunks, distinct chunks,
  // stored bytes); the files are those of the latest snapshots. False with
  // *error when the index cannot be read.
  bool ReadStats(StoreStats* stats, std::string* error);

  // In one transaction of its own: gives each chunk of `chunks` whose name
  // has no row yet a row naming its location; (*ids)[i] gets the row id of
  // chunks[i]. For chunks whose pack bytes are durable already, so that
  // their rows need not wait for the snapshot that names them (until then
  // a prune would take them for unused; prune never runs beside a
  // backup). False with *error, the index then as it was.
  bool AddChunks(const std::vector<std::pair<ChunkHash, ChunkLocation>>& chunks,
                 std::vector<int64_t>* ids, std::string* error);

  // The totals of ReadStats (logical bytes, chunks, their bytes before and
  // after compression) without the per-file figures, which cost a walk of
  // every recipe. Kept in the index as its rows change (an index made
  // before they were kept has them set up by the first call that may
  // write it), so no row is read; read from every row where the index
  // cannot keep them. False with *error when the index cannot be read or,
  // on that first time, written.
  bool ReadTotals(StoreStats* totals, std::string* error);

  // Makes every later write transaction call `guard` once it holds the
  // index's write lock, before it writes: when the guard answers false
  // (with *error), the transaction is rolled back and the write fails
  // with that error. Null: no guard.
  void SetWriteGuard(std::function<bool(std::string*)> guard) { guard_ = std::move(guard); }
  // Into *pack, the highest pack number any chunk row has named (0 with
  // none): kept in the index as rows are added and moved, so at least the
  // highest one a row names now, and never lower than one named before a
  // prune removed its rows. An index made before it was kept reads it
  // from the rows once and keeps it from then on (see ReadTotals). False with *error when
  // the index cannot be read or, on that first time, written.
  bool HighestPack(uint32_t* pack, std::string* error);

  // ---- for prune and check ----
  // Starts a read transaction, so that the calls up to EndRead see one
  // state of the index. False with *error when it cannot start.
  bool BeginRead(std::string* error);
  // As BeginRead, holding the index's write lock until EndRead (the
  // guard checked first), so that no commit lands between what the reads
  // saw and what the caller does with it. False with *error when the lock
  // cannot be had or the guard refuses.
  bool BeginExclusiveRead(std::string* error);
  // Ends the transaction BeginRead started; nothing when none is open.
  void EndRead();
  // Calls `visit` for every chunk row, by id (by pack and offset with
  // `byPlace`); stops and fails when it returns false.
  bool ForEachChunk(const std::function<bool(const ChunkRow&)>& visit, std::string* error,
                    bool byPlace = false);
  // Calls `visit` for every chunk row by pack and offset, with whether a
  // recipe (of a snapshot's file or a checkpoint) names it, holding no
  // rows in memory; stops and fails when it returns false. False with
  // *error when the index cannot be read.
  bool ForEachChunkInPlace(const std::function<bool(const ChunkRow&, bool used)>& visit,
                           std::string* error);
  // The ids of the chunks some recipe names, ascending and distinct. False
  // with *error when the index cannot be read.
  bool ReferencedChunkIds(std::vector<int64_t>* ids, std::string* error);
  // Every file of every snapshot (no checkpoint), by snapshot and then
  // name. False with
  // *error when the index cannot be read.
  bool AllFiles(std::vector<StoredFile>* files, std::string* error);
  // Recipe entries that name no chunk row or that no file reads: (recipe
  // key, seq, chunk id). False with *error when the index cannot be read.
  bool DanglingRecipeEntries(std::vector<std::array<int64_t, 3>>* entries, std::string* error);
  // The ids of the chunks some recipe names, ascending and distinct, as
  // ReferencedChunkIds, without a sort inside the index: holds at most
  // twice the distinct ids (and 1 Mi ids) while it reads. False with
  // *error when the index cannot be read.
  bool UsedChunkIds(std::vector<int64_t>* ids, std::string* error);
  // *holds true when some recipe row belongs to no file. False with
  // *error when the index cannot be read.
  bool HoldsRecipeOfNoFile(bool* holds, std::string* error);
  // The highest snapshot id the index has given (forgotten snapshots
  // included; 0 when none), into *id. False with *error when the index
  // cannot be read.
  bool HighestSnapshotIdGiven(int64_t* id, std::string* error);
  // One transaction: removes every chunk row that no recipe names and
  // gives each row of `moved` (by id) its new location. All or nothing.
  bool ApplyPrune(const std::vector<std::pair<int64_t, ChunkLocation>>& moved, std::string* error);
  // Hands the index's free pages back to the file system and folds the
  // write-ahead log into it, as far as other connections allow. Nothing is
  // lost when it cannot: the index only stays larger.
  void Compact();
  // Copies what the log holds into the database without waiting for
  // anyone, so that later writes reuse the log from its start once no
  // reader needs it; a log in use by readers stays as it is. Cannot fail.
  void TrimLog();
  // Keeps at most `kib` KiB of the index's pages in this connection's
  // cache (16 MiB unless set). Cannot fail; a closed index ignores it.
  void LimitCache(int kib);
  // Records the chunk rows `chunks` (id, what is wrong) as damaged, in one
  // transaction: FindChunk no longer finds them, so a backup stores them
  // again, and the first new copy a commit (or AddChunks) brings takes the
  // row over and clears the record. *marked gets how many were not
  // recorded before. False with *error, nothing recorded, when the index
  // is read-only or the write fails.
  bool MarkDamaged(const std::vector<std::pair<int64_t, std::string>>& chunks, size_t* marked,
                   std::string* error);
  // In one transaction: removes the rows of the chunks recorded as damaged
  // that no recipe names (a backup can store them again under a new row);
  // *removed gets how many. False with *error, nothing removed, when the
  // index is read-only or the write fails.
  bool RemoveUnusedDamaged(uint64_t* removed, std::string* error);
  // True in *damaged when a file of snapshot `snapshotId` names a chunk
  // recorded as damaged. False with *error when the index cannot be read.
  bool NamesDamagedChunk(int64_t snapshotId, bool* damaged, std::string* error);
  // True when damaged chunks can be recorded (the index was opened for
  // writing, or it holds the record already).
  bool RecordsDamage() const { return hasDamagedChunks_ && !readOnly_; }
  // SQLite's own integrity check: *problems gets its lines, empty when the
  // database is sound. False only when the check could not run.
  bool IntegrityCheck(std::vector<std::string>* problems, std::string* error);

 private:
  // Runs `body` (which returns false with *error set) as one write
  // transaction: in the index itself, or through the route when one is
  // set. True once committed; false with *error, nothing changed.
  bool WriteTransaction(WriteKind kind, std::string* error, const std::function<bool()>& body);
  // Ends the lookups' read transaction and starts a write transaction.
  // False with *error when the index is open for reading only or the
  // transaction cannot start.
  bool BeginWrite(std::string* error);
  // Rolls the write transaction back, *error first saying `what` failed
  // (with SQLite's words) unless `what` is null. Always false.
  bool Abort(const char* what, std::string* error);
  bool Exec(const char* sql, std::string* error);
  // Ends the lookups' read transaction, if one is open.
  void EndLookups();
  bool Prepare(const char* sql, sqlite3_stmt** statement, std::string* error);
  // The steps of Commit, inside its transaction. Each returns false, or the
  // text of what failed, leaving the rollback to Commit.
  // Adds the snapshot row of `name` at `time`; its id to *snapshotId.
  bool InsertSnapshot(const std::string& name, int64_t time, int64_t* snapshotId);
  // The chunk ids of `recipe` in order, adding a row for each new chunk
  // (once per transaction: *added remembers them). Null, or what failed.
  const char* ChunkIdsOf(const std::vector<RecipeChunk>& recipe, const ChunkIdLookup* known,
                         ChunkIdMap* added, std::vector<int64_t>* chunkIds);
  // Adds the row of one chunk unless its name has one; *id gets the row.
  // A row recorded as damaged takes `location` instead (HealChunk).
  // Null, or what failed.
  const char* InsertChunk(const ChunkHash& hash, const ChunkLocation& location, int64_t* id);
  // Adds the file row of `file` in `snapshotId` and its recipe rows, or
  // with a checkpoint makes its row that file row; then drops the other
  // checkpoints of the file's name. Null, or what failed.
  const char* InsertFile(int64_t snapshotId, const FileToCommit& file,
                         const std::vector<int64_t>& chunkIds);
  // Adds `chunkIds` to the checkpoint row of `file` (made when it has
  // none) after its first `rows` entries; the row's id to *fileId. Null,
  // or what failed.
  const char* AddToCheckpoint(const FileToCommit& file, const std::vector<int64_t>& chunkIds,
                              int64_t* fileId);
  // Recipe rows of `fileId` from seq `first` on: `chunkIds`, after the rows
  // at `first` and later are removed. Null, or what failed.
  const char* PutRecipeRows(int64_t fileId, uint64_t first, const std::vector<int64_t>& chunkIds);
  // Records the snapshot's size and the digest of its list of files; false
  // with *error when a step fails.
  bool SealSnapshot(const std::string& name, int64_t snapshotId, std::string* error);
  // The files rows that `where` selects (an SQL tail over the table as f,
  // `?1` bound to `snapshotId` when it is not negative), appended to *files
  // in the order it gives. False with *error naming `what` when a step
  // fails.
  bool SelectFiles(const std::string& where, int64_t snapshotId, const char* what,
                   std::vector<StoredFile>* files, std::string* error);
  bool Fail(const char* what, std::string* error);
  // The highest pack a chunk row names, read from every row (see
  // HighestPack). False with *error when the index cannot be read.
  bool ScanHighestPack(uint32_t* pack, std::string* error);
  // The totals of ReadTotals, read from every row. False with *error when
  // the index cannot be read.
  bool ScanTotals(StoreStats* totals, std::string* error);
  // *kept true when the index keeps its figures (the highest pack, the
  // totals) through its triggers, false when some part is missing. False
  // with *error when the index cannot be read.
  bool FiguresKept(bool* kept, std::string* error);
  // Sets up the kept figures (index, table, triggers) and fills them from
  // one read of every row, in one write transaction. False with *error,
  // the index then as it was, when it cannot be read or written.
  bool KeepFigures(std::string* error);
  // FiguresKept, setting them up first (KeepFigures) where they are
  // missing and the index is ours to write; *kept false only for an index
  // that cannot keep them (read only, or its writes routed elsewhere).
  // False with *error when the index cannot be read or written.
  bool EnsureFiguresKept(bool* kept, std::string* error);
  void Finalize();
  bool OpenConnection(const std::string& path, IndexAccess access, std::string* error);
  // Opens `path` for reading with no shared-memory file (see Open): true
  // with *opened set once it is open, true with *opened false when this
  // process may not write the file (which the exclusive locking that
  // reading the log into memory takes needs); false with *error when it
  // cannot be opened.
  bool OpenWithoutSharedMemory(const std::string& path, bool* opened, std::string* error);
  // After a connection is open and its meta rows checked: the tables a
  // store made earlier lacks, and the statements. False with *error.
  bool PrepareLookups(std::string* error);
  bool CheckMeta(const std::string& path, ChunkerKind* chunker, std::string* error);
  bool CarrySideFile(const SnapshotToCommit& snapshot, int64_t snapshotId, std::string* error);
  // Adds to snapshot `toSnapshotId` a row for each file of `fromSnapshotId`
  // (only row `onlyFileId` unless 0) that reads the same recipe. False with
  // *error when a step fails.
  bool ShareFiles(int64_t fromSnapshotId, int64_t toSnapshotId, int64_t onlyFileId,
                  std::string* error);
  // Points the row `id` of chunk `hash` at `location` and clears its
  // record of damage, when it is recorded as damaged; nothing otherwise.
  // Null, or what failed.
  const char* HealChunk(const ChunkHash& hash, const ChunkLocation& location, int64_t id);
  // Finds (or, when the index may be written, makes) the table of damaged
  // chunks; true unless the index cannot be read.
  bool EnsureDamagedChunks(std::string* error);
  // Adds or replaces the sources row of `snapshotId`; false with *error.
  bool InsertSource(int64_t snapshotId, const SnapshotSource& source, std::string* error);
  // Adds the origins row of `snapshotId`; false with *error.
  bool InsertOrigin(int64_t snapshotId, const SnapshotOrigin& origin, std::string* error);
  // Makes the origins table of a store made before it; true when it is
  // there or the index is read-only (snapshotColumns_ then reads no origin).
  bool EnsureOrigins(std::string* error);

  sqlite3* db_ = nullptr;
  bool ownsDb_ = true;             // false for a connection given to Attach
  WriteRoute* route_ = nullptr;    // see SetWriteRoute
  bool readOnly_ = false;
  // What every snapshot query selects (see ColumnSnapshot), with the
  // origin's columns read as unknown when the index has no origins table.
  std::string snapshotColumns_;
  bool hasDamagedChunks_ = false;  // the index has its table of damaged chunks
  bool diskFull_ = false;         // the last write transaction failed on a full disk
  bool outcomeUnknown_ = false;   // see LastWriteOutcomeUnknown
  uint32_t minSegment_ = 0;       // from meta "min-segment"
  bool hasMinSegment_ = false;    // that row is there and a number
  Compression compression_;       // from meta "compression"
  int formatVersion_ = kStoreFormatVersion;  // from meta "format"
  int lookupsInTransaction_ = 0;  // lookups since the read transaction began; 0: none open
  sqlite3_stmt* findChunk_ = nullptr;
  sqlite3_stmt* latestSnapshot_ = nullptr;
  sqlite3_stmt* findSnapshot_ = nullptr;
  sqlite3_stmt* findFile_ = nullptr;
  sqlite3_stmt* loadRecipe_ = nullptr;
  sqlite3_stmt* insertChunk_ = nullptr;
  sqlite3_stmt* chunkIdOf_ = nullptr;
  sqlite3_stmt* insertSnapshot_ = nullptr;
  sqlite3_stmt* insertFile_ = nullptr;
  sqlite3_stmt* insertRecipe_ = nullptr;
  sqlite3_stmt* insertRecipes_ = nullptr;  // kRecipeRowsPerInsert rows at once
  sqlite3_stmt* healChunk_ = nullptr;
  sqlite3_stmt* unmarkDamaged_ = nullptr;
  std::function<bool(std::string*)> guard_;  // see SetWriteGuard
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_STORE_INDEX_H_
