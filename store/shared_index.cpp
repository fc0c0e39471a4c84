// The session extension (changesets) is declared by sqlite3.h only with
// these defined, before anything includes it.
#define SQLITE_ENABLE_SESSION 1
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "store/shared_index.h"

#include <sqlite3.h>

#include <cstring>
#include <new>
#include <utility>

namespace grainmere_host {

using grainmere_ledger::CommitRecord;
using grainmere_ledger::LedgerError;
using grainmere_ledger::LedgerErrorKind;
using grainmere_ledger::LedgerPosition;
using grainmere_ledger::RecordKind;

namespace {

RecordKind KindOf(WriteKind kind) {
  switch (kind) {
    case WriteKind::kForget:
      return RecordKind::kForget;
    case WriteKind::kPrune:
      return RecordKind::kPrune;
    case WriteKind::kDamage:
      return RecordKind::kDamage;
    case WriteKind::kSnapshot:
      break;
  }
  return RecordKind::kSnapshot;
}

// The names of the chunk rows that the changeset `payload` inserts, in
// its order, into *names; where it cannot be read, those read before.
void ChunksInserted(const std::vector<uint8_t>& payload, std::vector<ChunkHash>* names) {
  names->clear();
  if (payload.empty() || payload.size() > 0x7fffffff) return;
  sqlite3_changeset_iter* it = nullptr;
  if (sqlite3changeset_start(&it, static_cast<int>(payload.size()), const_cast<uint8_t*>(payload.data())) !=
      SQLITE_OK)
    return;
  while (sqlite3changeset_next(it) == SQLITE_ROW) {
    const char* table = nullptr;
    int columns = 0;
    int op = 0;
    int indirect = 0;
    if (sqlite3changeset_op(it, &table, &columns, &op, &indirect) != SQLITE_OK) break;
    if (op != SQLITE_INSERT || columns < 2 || std::strcmp(table, "chunks") != 0) continue;
    // chunks(id, hash, ...): the name is the second column.
    sqlite3_value* hash = nullptr;
    if (sqlite3changeset_new(it, 1, &hash) != SQLITE_OK || hash == nullptr) continue;
    ChunkHash name;
    if (sqlite3_value_type(hash) != SQLITE_BLOB ||
        sqlite3_value_bytes(hash) != static_cast<int>(name.bytes.size()))
      continue;
    std::memcpy(name.bytes.data(), sqlite3_value_blob(hash), name.bytes.size());
    names->push_back(name);
  }
  sqlite3changeset_finalize(it);
}

}  // namespace

// The cache as the commit log sees it, telling the store what it applied.
class SharedIndex::State final : public grainmere_ledger::LedgerState {
 public:
  explicit State(grainmere_ledger::SqliteCache* cache) : cache_(cache) {}

  LedgerPosition Position() const override { return cache_->Position(); }
  bool Apply(const CommitRecord& record, const LedgerPosition& after, std::string* why) override {
    // A record as long as the change the cache holds is this job's own:
    // the cache commits the held change for it (SqliteCache::Apply).
    const bool own = held_ && heldBytes_ == record.payload.size();
    held_ = false;
    if (!cache_->Apply(record, after, why)) return false;
    if (added_ && !own) {
      // A filter without some names only stores a chunk once more; it
      // never skips one, so a failure here is no failure of the record.
      try {
        std::vector<ChunkHash> names;
        ChunksInserted(record.payload, &names);
        if (!names.empty()) added_(names);
      } catch (const std::bad_alloc&) {
      }
    }
    if (applied_) applied_(&record);
    return true;
  }
  void DropHeld() override {
    held_ = false;
    cache_->DropHeld();
  }
  // This job's change is held in the cache, its changeset `bytes` long.
  void Held(size_t bytes) {
    held_ = true;
    heldBytes_ = bytes;
  }
  bool Save(std::vector<uint8_t>* payload, std::string* why) override { return cache_->Save(payload, why); }
  bool Load(const LedgerPosition& at, const std::vector<uint8_t>& payload, std::string* why) override {
    if (!cache_->Load(at, payload, why)) return false;
    if (applied_) applied_(nullptr);
    return true;
  }

  std::function<void(const CommitRecord*)> applied_;
  std::function<void(const std::vector<ChunkHash>&)> added_;

 private:
  grainmere_ledger::SqliteCache* cache_;
  bool held_ = false;     // this job's change is held in the cache
  size_t heldBytes_ = 0;  // its changeset's length
};

SharedIndex::SharedIndex(grainmere_backends::Backend* backend,
                         std::unique_ptr<grainmere_ledger::SqliteCache> cache, const std::string& host)
    : cache_(std::move(cache)),
      state_(new State(cache_.get())),
      log_(backend, state_.get(), grainmere_ledger::CommitLogOptions{host, 256, 1000}) {}

SharedIndex::~SharedIndex() = default;

bool SharedIndex::Open(grainmere_backends::Backend* backend, const std::string& storeId,
                       const std::string& cachePath, const std::string& schema, const std::string& host,
                       std::unique_ptr<SharedIndex>* index, std::string* error) {
  index->reset();
  std::unique_ptr<grainmere_ledger::SqliteCache> cache;
  bool remade = false;
  if (!grainmere_ledger::SqliteCache::Open(cachePath, storeId, schema, &cache, &remade, error)) return false;
  std::unique_ptr<SharedIndex> opened(new SharedIndex(backend, std::move(cache), host));
  if (!opened->CatchUp(error)) return false;
  opened->began_ = opened->Position();
  *index = std::move(opened);
  return true;
}

sqlite3* SharedIndex::db() const { return cache_->db(); }

LedgerPosition SharedIndex::Position() const { return cache_->Position(); }

void SharedIndex::SetRecordsApplied(std::function<void(const CommitRecord*)> applied) {
  state_->applied_ = std::move(applied);
}

void SharedIndex::SetChunksApplied(std::function<void(const std::vector<ChunkHash>&)> added) {
  state_->added_ = std::move(added);
}

bool SharedIndex::CatchUp(std::string* error) {
  LedgerError failed;
  if (log_.CatchUp(&failed)) return true;
  *error = "cannot catch up with the store's records: " + failed.text;
  return false;
}

int64_t SharedIndex::TakeSnapshotId() {
  return nextId_ + static_cast<int64_t>(taken_++);
}

bool SharedIndex::Run(WriteKind kind, const std::function<bool()>& body, std::string* error,
                      bool* unknown) {
  *unknown = false;
  bool bodyFailed = false;
  bool unchanged = false;
  grainmere_ledger::Change change;
  change.kind = KindOf(kind);
  change.began = began_;
  change.lease = lease_;
  change.snapshotsTaken = &taken_;
  change.build = [&](const grainmere_ledger::LedgerState& state, std::vector<uint8_t>* payload,
                     std::string* why) {
    nextId_ = static_cast<int64_t>(state.Position().nextSnapshotId);
    taken_ = 0;
    bodyFailed = false;
    // Held in the cache's open transaction: when the record commits, that
    // transaction is committed instead of applying the record's changes
    // a second time.
    const bool recorded = cache_->HoldChanges(
        [&](sqlite3*, std::string* inner) {
          try {
            if (body()) return true;
          } catch (const std::bad_alloc&) {
            *error = "out of memory";
          }
          bodyFailed = true;
          *inner = *error;
          return false;
        },
        payload, why);
    if (recorded && payload->empty() && taken_ == 0) {
      // Nothing to commit: no record is spent on it.
      unchanged = true;
      *why = "nothing changed";
      return false;
    }
    if (recorded) state_->Held(payload->size());
    return recorded;
  };
  uint64_t number = 0;
  LedgerError failed;
  if (log_.Commit(change, &number, &failed)) {
    // The job's own prune begins the epoch its later commits are in.
    if (kind == WriteKind::kPrune) began_ = Position();
    return true;
  }
  if (failed.kind == LedgerErrorKind::kRefused && unchanged) return true;
  // The body's own failure is the caller's error as the body set it.
  if (failed.kind == LedgerErrorKind::kRefused && bodyFailed) return false;
  *unknown = failed.kind == LedgerErrorKind::kUnknown;
  *error = failed.text;
  return false;
}

}  // namespace grainmere_host
