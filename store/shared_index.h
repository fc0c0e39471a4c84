// The index of a store on a shared backend: this host's cache of it (a
// SQLite file) kept up with the store's commit records, and the route by
// which every write transaction of the index becomes the next record (see
// docs/distributed-store.md). A transaction's changes are gathered as a
// changeset in a transaction that is held open while the changeset is put
// put-if-absent as the next record, and committed once the record is. A
// race lost to other hosts' snapshots applies their records beneath the
// held change and puts it again (new rows take ids from ranges each job
// claims, so two hosts' rows never share one); where the two changes
// meet, the transaction is rolled back, caught up and run again against
// the index as it now stands.
#ifndef GRAINMERE_STORE_SHARED_INDEX_H_
#define GRAINMERE_STORE_SHARED_INDEX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backends/backend.h"
#include "chunking/chunk_hash.h"
#include "ledger/commit_log.h"
#include "ledger/sqlite_cache.h"
#include "store/store_index.h"

namespace grainmere_host {

// The cache file's name inside a host's cache folder.
constexpr const char* kCacheFileName = "index.sqlite";

// One host's index of one shared store. One thread at a time (the store
// calls it under its lock).
class SharedIndex final : public WriteRoute {
 public:
  // Opens the cache at `cachePath` for the store `storeId` (made with
  // `schema` when it is new, damaged or another store's), then catches it
  // up with the records in *backend, which must outlive it. `host` names
  // this host in its records. True with *index set; false with *error
  // when the cache cannot be opened or made, or catching up failed.
  static bool Open(grainmere_backends::Backend* backend, const std::string& storeId,
                   const std::string& cachePath, const std::string& schema, const std::string& host,
                   std::unique_ptr<SharedIndex>* index, std::string* error);
  ~SharedIndex() override;
  SharedIndex(const SharedIndex&) = delete;
  SharedIndex& operator=(const SharedIndex&) = delete;

  // The cache's database, for the store's index to work on; it stays
  // this object's.
  sqlite3* db() const;
  // Where the cache stands.
  grainmere_ledger::LedgerPosition Position() const;
  // Checks *lease at the engine before every record is put (null: none).
  void SetLease(grainmere_backends::Lease* lease) { lease_ = lease; }
  // Calls `applied` after each record applied to the cache (this host's
  // own included), and with null after a checkpoint replaced the whole
  // cache, so that what keeps figures of the index (a filter of its
  // chunks) can learn what other hosts added. Null: nothing is called.
  void SetRecordsApplied(std::function<void(const grainmere_ledger::CommitRecord*)> applied);
  // Calls `added` with the names of the chunk rows that each record of
  // another job adds as it is applied (this job's own records add the
  // chunks it stored itself, which the caller knows already), so that a
  // filter of the stored chunks' names holds every chunk this cache finds.
  // A record whose changes cannot be read again names nothing. Null:
  // nothing is called.
  void SetChunksApplied(std::function<void(const std::vector<ChunkHash>&)> added);
  // Applies every record committed since the cache's position. True on
  // success; false with *error (naming a damaged record).
  bool CatchUp(std::string* error);

  // WriteRoute: commits what `body` changes as the next record. Refuses
  // when a prune record landed after the job began (this object's open or
  // its own last prune), when the lease is lost, and when `body` fails;
  // a change that changes nothing commits no record.
  bool Run(WriteKind kind, const std::function<bool()>& body, std::string* error, bool* unknown) override;
  int64_t TakeSnapshotId() override;
  int64_t TakeRowIds(uint64_t count) override;
  int64_t SnapshotIdShift() const override { return shift_; }
  // How many times this job built a change, and how many other hosts'
  // records its changes went on over without being built again.
  uint64_t builds() const { return log_.builds(); }
  uint64_t rebases() const { return log_.rebases(); }

 private:
  class State;
  SharedIndex(grainmere_backends::Backend* backend, std::unique_ptr<grainmere_ledger::SqliteCache> cache,
              const std::string& host);

  // The held change, whose payload is *payload, goes on over `winner`
  // (see LedgerState::Rebase), its snapshots moved to the ids after the
  // winner's. False with *why when both wrote a snapshot of one name, or
  // where the cache refuses.
  bool RebaseHeld(const grainmere_ledger::CommitRecord& winner, const grainmere_ledger::LedgerPosition& after,
                  std::vector<uint8_t>* payload, std::string* why);

  grainmere_backends::Backend* backend_;
  std::unique_ptr<grainmere_ledger::SqliteCache> cache_;
  std::unique_ptr<State> state_;
  grainmere_ledger::CommitLog log_;
  grainmere_ledger::LedgerPosition began_;  // where the job began: the epoch its commits must find
  grainmere_backends::Lease* lease_ = nullptr;
  int64_t nextId_ = 0;     // within a body: the id its first snapshot takes
  uint64_t taken_ = 0;     // within a body: the ids taken so far
  int64_t shift_ = 0;      // how far the last body's snapshot ids moved since
  uint64_t idRange_ = 0;   // the range of row ids this job claimed last (0: none yet)
  int64_t nextRowId_ = 0;  // the next row id of that range to give
  int64_t rangeEnd_ = 0;   // the end of that range
  std::string idError_;    // within a body: why no row ids could be had
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_SHARED_INDEX_H_
