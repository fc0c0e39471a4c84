// A host's cache of a store's index as a SQLite database file, kept as a
// LedgerState: records carry the index's changes as SQLite changesets,
// applied here together with the cache's position in one transaction, and
// checkpoints are the whole database's image. The cache is never the only
// copy of anything: one that does not open, belongs to another store or
// was made by another version is replaced by an empty one, which the
// commit log then fills from the store's checkpoints and records.
#ifndef GRAINMERE_LEDGER_SQLITE_CACHE_H_
#define GRAINMERE_LEDGER_SQLITE_CACHE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger_state.h"

struct sqlite3;

namespace grainmere_ledger {

// Runs statements of a change on the cache's database; true on success,
// false with *why.
using ChangeStatements = std::function<bool(sqlite3* db, std::string* why)>;

// One cache file. Used from one thread at a time.
class SqliteCache final : public LedgerState {
 public:
  // Opens the cache at `path` (its folder must exist) for the store
  // `storeId`, whose index tables `schema` (SQL) makes in an empty
  // database. A missing file, a damaged one, or a cache of another store
  // or version is made afresh (*remade is then true). True with *cache
  // set; false with *why when the file can be neither opened nor made,
  // or when it is a database with tables but no cache (a store's own
  // index given as the cache, say), which is left as it is.
  static bool Open(const std::string& path, const std::string& storeId, const std::string& schema,
                   std::unique_ptr<SqliteCache>* cache, bool* remade, std::string* why);

  ~SqliteCache() override;
  SqliteCache(const SqliteCache&) = delete;
  SqliteCache& operator=(const SqliteCache&) = delete;

  // The database, for reads between commits; the cache keeps ownership.
  sqlite3* db() const { return db_; }

  // Runs `change` in a transaction that is then rolled back, and gives
  // every change it made to the index's tables as a record's payload (a
  // changeset), to be applied when the record commits. True with
  // *payload set; false with *why when `change` or SQLite failed. The
  // database is as it was either way.
  bool RecordChanges(const ChangeStatements& change, std::vector<uint8_t>* payload, std::string* why);

  // As RecordChanges, but the transaction stays open with the change in
  // it (holding the cache's write lock) until the next Apply, which
  // commits it in place of applying that record's changeset when the
  // record is this change's (its payload as long), or DropHeld, which
  // rolls it back. True with *payload set; false with *why, and then
  // nothing is held.
  bool HoldChanges(const ChangeStatements& change, std::vector<uint8_t>* payload, std::string* why);
  void DropHeld() override;
  // With a change held whose record lost its number to `winner`: runs
  // `adjust` on the held change, then applies `winner`'s changeset beneath
  // it in the same open transaction, so that the held change's record,
  // its payload now `payload` (what `adjust` changed included), can be put
  // again as it is. A conflict of any kind (a row both changed, a key or
  // a unique value both took) refuses. True with Position() at `after`
  // (until the held change commits, or is dropped and it goes back);
  // false with *why, and then nothing is held and the cache is at its
  // committed position.
  bool RebaseHeld(const CommitRecord& winner, const LedgerPosition& after, const ChangeStatements& adjust,
                  const std::vector<uint8_t>& payload, std::string* why);

  LedgerPosition Position() const override { return rebased_ ? heldAt_ : position_; }
  // Applies the record's changeset; any conflict (a row that is not as the
  // record expects) is damage and changes nothing.
  bool Apply(const CommitRecord& record, const LedgerPosition& after, std::string* why) override;
  // The database's image.
  bool Save(std::vector<uint8_t>* payload, std::string* why) override;
  // Replaces the database with an image Save gave, once it checks sound.
  bool Load(const LedgerPosition& at, const std::vector<uint8_t>& payload, std::string* why) override;

 private:
  SqliteCache(sqlite3* db, std::string storeId, LedgerPosition position);
  bool WritePosition(const LedgerPosition& position, std::string* why);
  // RecordChanges' work, leaving the transaction open on success.
  bool Gather(const ChangeStatements& change, std::vector<uint8_t>* payload, std::string* why);

  sqlite3* db_;
  std::string storeId_;
  LedgerPosition position_;           // where the committed cache stands
  bool held_ = false;                 // a change is held in an open transaction
  std::vector<uint8_t> heldPayload_;  // its changeset
  bool rebased_ = false;              // records were applied beneath it, up to heldAt_
  LedgerPosition heldAt_;
};

}  // namespace grainmere_ledger

#endif  // GRAINMERE_LEDGER_SQLITE_CACHE_H_
