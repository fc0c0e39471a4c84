// The session extension (changesets) is declared by sqlite3.h only with
// these defined, before anything includes it.
#define SQLITE_ENABLE_SESSION 1
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "store/shared_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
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

// The names of the snapshots that the changeset `payload` adds or
// removes, into *names; false when it cannot be read.
bool SnapshotNamesIn(const std::vector<uint8_t>& payload, std::set<std::string>* names) {
  names->clear();
  if (payload.empty()) return true;
  if (payload.size() > 0x7fffffff) return false;
  sqlite3_changeset_iter* it = nullptr;
  if (sqlite3changeset_start(&it, static_cast<int>(payload.size()), const_cast<uint8_t*>(payload.data())) !=
      SQLITE_OK)
    return false;
  bool ok = true;
  int step = SQLITE_OK;
  while ((step = sqlite3changeset_next(it)) == SQLITE_ROW) {
    const char* table = nullptr;
    int columns = 0;
    int op = 0;
    int indirect = 0;
    if (sqlite3changeset_op(it, &table, &columns, &op, &indirect) != SQLITE_OK) {
      ok = false;
      break;
    }
    if (std::strcmp(table, "snapshots") != 0 || columns < 2) continue;
    // snapshots(id, name, ...): the name is the second column. An update
    // carries only what it changed, and a snapshot's name never changes.
    sqlite3_value* name = nullptr;
    if (op == SQLITE_INSERT) {
      if (sqlite3changeset_new(it, 1, &name) != SQLITE_OK) name = nullptr;
    } else if (op == SQLITE_DELETE) {
      if (sqlite3changeset_old(it, 1, &name) != SQLITE_OK) name = nullptr;
    } else {
      continue;
    }
    if (name == nullptr || sqlite3_value_type(name) != SQLITE_TEXT) {
      ok = false;
      break;
    }
    names->emplace(reinterpret_cast<const char*>(sqlite3_value_text(name)),
                   static_cast<size_t>(sqlite3_value_bytes(name)));
  }
  if (step != SQLITE_DONE && step != SQLITE_ROW) ok = false;
  sqlite3changeset_finalize(it);
  return ok;
}

// Ids of chunk and file rows come in ranges of this many, each claimed by
// one job for good (claims/ids/NNNNNNNNNNNNNNNN, put-if-absent).
constexpr int kIdRangeBits = 20;
constexpr char kIdClaimPrefix[] = "claims/ids/";

// Reads a varint of a changeset (SQLite's: 7 bits a byte, the high bit
// saying more follow) at *at, moving past it. False past `end`.
bool ReadChangesetVarint(const uint8_t** at, const uint8_t* end, uint64_t* value) {
  *value = 0;
  for (int i = 0; i < 9; ++i) {
    if (*at == end) return false;
    const uint8_t byte = *(*at)++;
    if (i == 8) {
      *value = (*value << 8) | byte;
      return true;
    }
    *value = (*value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return true;
  }
  return true;
}

// The column of `table` that holds snapshot ids; -1 for none.
int SnapshotIdColumn(const std::string& table) {
  if (table == "snapshots" || table == "sources" || table == "origins") return 0;
  if (table == "files") return 1;
  return -1;
}

// Moves, in the changeset `payload`, every snapshot id in [first, first +
// count) up by `shift`, in place (an integer is 8 bytes whatever its
// value). False when the changeset does not read.
bool ShiftSnapshotIds(std::vector<uint8_t>* payload, int64_t first, int64_t count, int64_t shift) {
  uint8_t* const begin = payload->data();
  const uint8_t* const end = begin + payload->size();
  const uint8_t* at = begin;
  uint64_t columns = 0;
  int idColumn = -1;
  // One record of values (old or new): nCol values, each a type byte and
  // its bytes.
  auto values = [&]() {
    for (uint64_t column = 0; column < columns; ++column) {
      if (at == end) return false;
      const uint8_t type = *at++;
      if (type == 1 || type == 2) {
        if (end - at < 8) return false;
        if (type == 1 && static_cast<int>(column) == idColumn) {
          uint64_t raw = 0;
          for (int i = 0; i < 8; ++i) raw = (raw << 8) | at[i];
          const int64_t value = static_cast<int64_t>(raw);
          if (value >= first && value < first + count) {
            raw = static_cast<uint64_t>(value + shift);
            uint8_t* put = begin + (at - begin);
            for (int i = 7; i >= 0; --i, raw >>= 8) put[i] = static_cast<uint8_t>(raw);
          }
        }
        at += 8;
      } else if (type == 3 || type == 4) {
        uint64_t n = 0;
        if (!ReadChangesetVarint(&at, end, &n) || static_cast<uint64_t>(end - at) < n) return false;
        at += n;
      } else if (type != 0 && type != 5) {
        return false;
      }
    }
    return true;
  };
  while (at != end) {
    const uint8_t op = *at++;
    if (op == 'T') {
      if (!ReadChangesetVarint(&at, end, &columns) || static_cast<uint64_t>(end - at) < columns) return false;
      at += columns;  // which columns are the key
      const uint8_t* name = at;
      while (at != end && *at != 0) ++at;
      if (at == end) return false;
      idColumn = SnapshotIdColumn(std::string(reinterpret_cast<const char*>(name), at - name));
      ++at;
      continue;
    }
    if (at == end) return false;
    ++at;  // indirect
    if (op == SQLITE_INSERT || op == SQLITE_DELETE) {
      if (!values()) return false;
    } else if (op == SQLITE_UPDATE) {
      if (!values() || !values()) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Moves the snapshot ids in [first, first + count) of the held change up
// by `shift` in every table that keeps them, out of the way first so that
// no id meets another on the way.
bool MoveSnapshotIds(sqlite3* db, int64_t first, int64_t count, int64_t shift, std::string* why) {
  static const char* const kMoves[] = {
      "UPDATE snapshots SET id=id+?3 WHERE id>=?1 AND id<?2",
      "UPDATE files SET snapshot_id=snapshot_id+?3 WHERE snapshot_id>=?1 AND snapshot_id<?2",
      "UPDATE sources SET snapshot_id=snapshot_id+?3 WHERE snapshot_id>=?1 AND snapshot_id<?2",
      "UPDATE origins SET snapshot_id=snapshot_id+?3 WHERE snapshot_id>=?1 AND snapshot_id<?2",
  };
  constexpr int64_t kAside = int64_t{1} << 60;
  for (int pass = 0; pass < 2; ++pass) {
    const int64_t from = pass == 0 ? first : first + kAside;
    const int64_t by = pass == 0 ? kAside : shift - kAside;
    for (const char* sql : kMoves) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        *why = std::string("moving the snapshot ids: ") + sqlite3_errmsg(db);
        return false;
      }
      sqlite3_bind_int64(statement, 1, from);
      sqlite3_bind_int64(statement, 2, from + count);
      sqlite3_bind_int64(statement, 3, by);
      const bool ok = sqlite3_step(statement) == SQLITE_DONE;
      if (!ok) *why = std::string("moving the snapshot ids: ") + sqlite3_errmsg(db);
      sqlite3_finalize(statement);
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

// The cache as the commit log sees it, telling the store what it applied.
class SharedIndex::State final : public grainmere_ledger::LedgerState {
 public:
  State(SharedIndex* owner, grainmere_ledger::SqliteCache* cache) : owner_(owner), cache_(cache) {}

  LedgerPosition Position() const override { return cache_->Position(); }
  bool Apply(const CommitRecord& record, const LedgerPosition& after, std::string* why) override {
    // A record as long as the change the cache holds is this job's own:
    // the cache commits the held change for it (SqliteCache::Apply).
    const bool own = held_ && heldBytes_ == record.payload.size();
    held_ = false;
    if (!cache_->Apply(record, after, why)) return false;
    if (!own) NoteChunks(record);
    if (applied_) applied_(&record);
    return true;
  }
  // Tells the filter of the chunks that another job's `record` adds.
  void NoteChunks(const CommitRecord& record) {
    if (!added_) return;
    // A filter without some names only stores a chunk once more; it
    // never skips one, so a failure here is no failure of the record.
    try {
      std::vector<ChunkHash> names;
      ChunksInserted(record.payload, &names);
      if (!names.empty()) added_(names);
    } catch (const std::bad_alloc&) {
    }
  }
  void DropHeld() override {
    held_ = false;
    cache_->DropHeld();
  }
  bool Rebase(const CommitRecord& winner, const LedgerPosition& after, std::vector<uint8_t>* payload,
              std::string* why) override {
    if (!held_ || !owner_->RebaseHeld(winner, after, payload, why)) {
      DropHeld();
      return false;
    }
    heldBytes_ = payload->size();
    NoteChunks(winner);
    if (applied_) applied_(&winner);
    return true;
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
  SharedIndex* owner_;
  grainmere_ledger::SqliteCache* cache_;
  bool held_ = false;     // this job's change is held in the cache
  size_t heldBytes_ = 0;  // its changeset's length
};

SharedIndex::SharedIndex(grainmere_backends::Backend* backend,
                         std::unique_ptr<grainmere_ledger::SqliteCache> cache, const std::string& host)
    : backend_(backend),
      cache_(std::move(cache)),
      state_(new State(this, cache_.get())),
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

int64_t SharedIndex::TakeRowIds(uint64_t count) {
  constexpr uint64_t kRange = uint64_t{1} << kIdRangeBits;
  if (count == 0 || count > kRange) return 0;
  if (nextRowId_ == 0 || nextRowId_ + static_cast<int64_t>(count) > rangeEnd_) {
    // The first range above every row this cache knows; one that another
    // job claimed meanwhile (its rows not yet applied here) is passed by.
    uint64_t range = idRange_ + 1;
    if (idRange_ == 0) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(cache_->db(),
                             "SELECT MAX(COALESCE((SELECT MAX(id) FROM chunks), 0),"
                             " COALESCE((SELECT MAX(id) FROM files), 0))",
                             -1, &statement, nullptr) != SQLITE_OK)
        return 0;
      const bool read = sqlite3_step(statement) == SQLITE_ROW;
      const int64_t highest = read ? sqlite3_column_int64(statement, 0) : 0;
      sqlite3_finalize(statement);
      if (!read || highest < 0) {
        idError_ = "the cache's highest row id cannot be read";
        return 0;
      }
      range = (static_cast<uint64_t>(highest) >> kIdRangeBits) + 1;
      // Past the ranges claimed above it too (by jobs that run, or died
      // before their rows were committed), with one listing.
      char after[sizeof kIdClaimPrefix + 16];
      std::snprintf(after, sizeof after, "%s%016" PRIx64, kIdClaimPrefix, range - 1);
      std::string start = after;
      for (bool more = true; more;) {
        std::vector<grainmere_backends::ObjectEntry> entries;
        grainmere_backends::BackendError failed;
        if (!backend_->List(kIdClaimPrefix, start, 0, &entries, &more, &failed)) {
          idError_ = "the ranges of row ids cannot be listed: " + failed.text;
          return 0;
        }
        if (entries.empty()) break;
        for (const grainmere_backends::ObjectEntry& entry : entries) {
          const uint64_t claimed = std::strtoull(entry.key.c_str() + std::strlen(kIdClaimPrefix), nullptr, 16);
          if (claimed >= range) range = claimed + 1;
        }
        start = entries.back().key;
      }
    }
    for (uint32_t tries = 0;; ++range, ++tries) {
      if (tries == 100000 || range >= (uint64_t{1} << (62 - kIdRangeBits))) {
        idError_ = "no range of row ids is left to claim";
        return 0;
      }
      char key[sizeof kIdClaimPrefix + 16];
      std::snprintf(key, sizeof key, "%s%016" PRIx64, kIdClaimPrefix, range);
      static const uint8_t kNothing = 0;
      grainmere_backends::BackendError failed;
      if (backend_->PutIfAbsent(key, &kNothing, 0, &failed)) break;
      if (failed.kind != grainmere_backends::BackendErrorKind::kExists) {
        idError_ = "a range of row ids cannot be claimed: " + failed.text;
        return 0;
      }
    }
    idRange_ = range;
    nextRowId_ = static_cast<int64_t>(range << kIdRangeBits);
    rangeEnd_ = static_cast<int64_t>((range + 1) << kIdRangeBits);
  }
  const int64_t first = nextRowId_;
  nextRowId_ += static_cast<int64_t>(count);
  return first;
}

bool SharedIndex::RebaseHeld(const CommitRecord& winner, const LedgerPosition& after,
                             std::vector<uint8_t>* payload, std::string* why) {
  // Two snapshots of one name are two writers of it: the one that lost
  // builds its change again, against the winner's snapshot.
  std::set<std::string> mine;
  std::set<std::string> theirs;
  if (!SnapshotNamesIn(*payload, &mine) || !SnapshotNamesIn(winner.payload, &theirs)) {
    *why = "a changeset that does not read";
    return false;
  }
  for (const std::string& name : mine) {
    if (theirs.count(name) != 0) {
      *why = "both wrote a snapshot of " + name;
      return false;
    }
  }
  // Both stored one chunk: building again names the winner's row. Found
  // here, before the winner's rows are applied only to be undone.
  std::vector<ChunkHash> ours;
  std::vector<ChunkHash> winners;
  ChunksInserted(*payload, &ours);
  ChunksInserted(winner.payload, &winners);
  std::sort(ours.begin(), ours.end());
  std::sort(winners.begin(), winners.end());
  for (size_t i = 0, j = 0; i < ours.size() && j < winners.size();) {
    if (ours[i] < winners[j]) {
      ++i;
    } else if (winners[j] < ours[i]) {
      ++j;
    } else {
      *why = "both stored a chunk";
      return false;
    }
  }
  // Snapshot ids follow the records' order: this change's snapshots take
  // the ids after the winner's, in its rows and in its payload alike.
  const int64_t first = static_cast<int64_t>(after.nextSnapshotId);
  const int64_t shift = first - nextId_;
  const int64_t count = static_cast<int64_t>(taken_);
  std::vector<uint8_t> moved = *payload;
  if (count != 0 && shift != 0 && !ShiftSnapshotIds(&moved, nextId_, count, shift)) {
    *why = "a changeset that does not read";
    return false;
  }
  const int64_t from = nextId_;
  auto adjust = [&](sqlite3* db, std::string* inner) {
    return count == 0 || shift == 0 || MoveSnapshotIds(db, from, count, shift, inner);
  };
  if (!cache_->RebaseHeld(winner, after, adjust, moved, why)) return false;
  *payload = std::move(moved);
  nextId_ = first;
  shift_ += shift;
  return true;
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
    shift_ = 0;
    idError_.clear();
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
  // The body's own failure is the caller's error as the body set it, or
  // the engine's when the body had no row ids from it.
  if (failed.kind == LedgerErrorKind::kRefused && bodyFailed) {
    if (!idError_.empty()) *error = idError_;
    return false;
  }
  *unknown = failed.kind == LedgerErrorKind::kUnknown;
  *error = failed.text;

  return false;
}

}  // namespace grainmere_host
