// The session extension (changesets) is declared by sqlite3.h only with
// these defined; Debian's libsqlite3 is built with both.
#define SQLITE_ENABLE_SESSION 1
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "ledger/sqlite_cache.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace grainmere_ledger {
namespace {

// The table that keeps the cache's own facts: whose cache it is, of which
// version, and the position its index stands at. Never part of a record.
constexpr char kCacheTable[] = "ledger_cache";
constexpr char kCacheVersion[] = "grainmere-cache 1";

bool Fail(std::string* why, const std::string& what, sqlite3* db) {
  *why = what + (db != nullptr ? std::string(": ") + sqlite3_errmsg(db) : std::string());
  return false;
}

bool Exec(sqlite3* db, const char* sql, std::string* why) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *why = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// Closes a database that Open gives up on.
struct DbCloser {
  sqlite3* db = nullptr;
  ~DbCloser() { sqlite3_close_v2(db); }
  sqlite3* Release() { return std::exchange(db, nullptr); }
};

// Reads the cache table of `db` into *position when it names `storeId`
// and this version. False when it does not (or is not there).
bool ReadCacheFacts(sqlite3* db, const std::string& storeId, LedgerPosition* position) {
  sqlite3_stmt* statement = nullptr;
  const std::string sql = std::string("SELECT store_id, version, applied, epoch, next_snapshot_id FROM ") +
                          kCacheTable + " WHERE id = 1";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return false;
  bool ok = false;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* id = sqlite3_column_text(statement, 0);
    const unsigned char* version = sqlite3_column_text(statement, 1);
    ok = id != nullptr && version != nullptr && storeId == reinterpret_cast<const char*>(id) &&
         std::strcmp(reinterpret_cast<const char*>(version), kCacheVersion) == 0;
    position->applied = static_cast<uint64_t>(sqlite3_column_int64(statement, 2));
    position->epoch = static_cast<uint64_t>(sqlite3_column_int64(statement, 3));
    position->nextSnapshotId = static_cast<uint64_t>(sqlite3_column_int64(statement, 4));
  }
  sqlite3_finalize(statement);
  return ok;
}

// True when `db` holds a cache table of this version, whichever store's.
bool IsCacheOfThisVersion(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  const std::string sql = std::string("SELECT version FROM ") + kCacheTable + " WHERE id = 1";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return false;
  const bool ok = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr &&
                  std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), kCacheVersion) == 0;
  sqlite3_finalize(statement);
  return ok;
}

// True when `db` reads as a database with at least one table.
bool HasTables(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table'", -1, &statement, nullptr) !=
      SQLITE_OK) {
    return false;
  }
  const bool ok = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return ok;
}

// True when `db` has the cache's table, of any version.
bool HasCacheTable(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &statement,
                         nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_bind_text(statement, 1, kCacheTable, -1, SQLITE_STATIC);
  const bool ok = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return ok;
}

// Opens `path` as a database with the cache's settings. False with *why.
bool OpenFile(const std::string& path, DbCloser* closer, std::string* why) {
  if (sqlite3_open_v2(path.c_str(), &closer->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    return Fail(why, "the cache " + path + " does not open", closer->db);
  }
  sqlite3_busy_timeout(closer->db, 10000);
  return true;
}

// The cache's settings, once a database is known to be a cache: a
// rollback journal, not WAL, since the database's image is a checkpoint
// and an image taken in WAL mode does not open in memory.
bool Configure(sqlite3* db, std::string* why) {
  return Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL;", why);
}

// Conflicts while applying a record are damage: stop and undo.
int AbortOnConflict(void*, int, sqlite3_changeset_iter*) { return SQLITE_CHANGESET_ABORT; }

// Leaves the cache's own table out of every changeset.
int IndexTablesOnly(void*, const char* table) { return std::strcmp(table, kCacheTable) != 0; }

}  // namespace

SqliteCache::SqliteCache(sqlite3* db, std::string storeId, LedgerPosition position)
    : db_(db), storeId_(std::move(storeId)), position_(position) {}

SqliteCache::~SqliteCache() { sqlite3_close_v2(db_); }

bool SqliteCache::Open(const std::string& path, const std::string& storeId, const std::string& schema,
                       std::unique_ptr<SqliteCache>* cache, bool* remade, std::string* why) {
  cache->reset();
  *remade = false;
  why->clear();
  DbCloser closer;
  LedgerPosition position;
  std::string ignored;
  if (OpenFile(path, &closer, &ignored) && ReadCacheFacts(closer.db, storeId, &position) &&
      Configure(closer.db, &ignored)) {
    cache->reset(new SqliteCache(closer.Release(), storeId, position));
    return true;
  }
  // Not a cache of this store: it is made again from nothing, unless it
  // is a database with no cache table, which is someone's data (a store's
  // own index, say) and is left alone.
  if (closer.db != nullptr && HasTables(closer.db) && !HasCacheTable(closer.db)) {
    return Fail(why, path + " is a database but no cache of a store; it was left as it is", nullptr);
  }
  sqlite3_close_v2(closer.Release());
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(why, "the cache " + path + " cannot be replaced", nullptr);
  }
  if (!OpenFile(path, &closer, why) || !Configure(closer.db, why)) return false;
  const std::string make = "BEGIN; " + schema + "; CREATE TABLE " + kCacheTable +
                           "(id INTEGER PRIMARY KEY CHECK (id = 1), store_id TEXT NOT NULL,"
                           " version TEXT NOT NULL, applied INTEGER NOT NULL, epoch INTEGER NOT NULL,"
                           " next_snapshot_id INTEGER NOT NULL); COMMIT;";
  if (!Exec(closer.db, make.c_str(), why)) return false;
  std::unique_ptr<SqliteCache> made(new SqliteCache(closer.Release(), storeId, LedgerPosition()));
  if (!made->WritePosition(LedgerPosition(), why)) return false;
  *cache = std::move(made);
  *remade = true;
  return true;
}

bool SqliteCache::WritePosition(const LedgerPosition& position, std::string* why) {
  const std::string sql = std::string("INSERT OR REPLACE INTO ") + kCacheTable +
                          "(id, store_id, version, applied, epoch, next_snapshot_id) VALUES (1, ?, ?, ?, ?, ?)";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    return Fail(why, "the cache's position cannot be written", db_);
  }
  sqlite3_bind_text(statement, 1, storeId_.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, kCacheVersion, -1, SQLITE_STATIC);
  sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(position.applied));
  sqlite3_bind_int64(statement, 4, static_cast<sqlite3_int64>(position.epoch));
  sqlite3_bind_int64(statement, 5, static_cast<sqlite3_int64>(position.nextSnapshotId));
  const bool ok = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  return ok || Fail(why, "the cache's position cannot be written", db_);
}

bool SqliteCache::Gather(const ChangeStatements& change, std::vector<uint8_t>* payload, std::string* why) {
  payload->clear();
  why->clear();
  if (!Exec(db_, "BEGIN IMMEDIATE", why)) return false;
  sqlite3_session* session = nullptr;
  bool ok = sqlite3session_create(db_, "main", &session) == SQLITE_OK;
  if (ok) {
    sqlite3session_table_filter(session, IndexTablesOnly, nullptr);
    ok = sqlite3session_attach(session, nullptr) == SQLITE_OK || Fail(why, "no session on the cache", db_);
  } else {
    Fail(why, "no session on the cache", db_);
  }
  if (ok) ok = change(db_, why);
  if (ok) {
    int size = 0;
    void* bytes = nullptr;
    ok = sqlite3session_changeset(session, &size, &bytes) == SQLITE_OK ||
         Fail(why, "the change cannot be gathered", db_);
    if (ok && size > 0) {
      const uint8_t* begin = static_cast<const uint8_t*>(bytes);
      payload->assign(begin, begin + size);
    }
    sqlite3_free(bytes);
  }
  // A change that ended the transaction itself (a failed statement's
  // rollback) holds nothing.
  if (ok && sqlite3_get_autocommit(db_) != 0) ok = Fail(why, "the change ended its own transaction", nullptr);
  sqlite3session_delete(session);
  if (!ok) {
    std::string ignored;
    Exec(db_, "ROLLBACK", &ignored);
    payload->clear();
  }
  return ok;
}

bool SqliteCache::RecordChanges(const ChangeStatements& change, std::vector<uint8_t>* payload,
                                std::string* why) {
  DropHeld();
  if (!Gather(change, payload, why)) return false;
  std::string ignored;
  Exec(db_, "ROLLBACK", &ignored);
  return true;
}

bool SqliteCache::HoldChanges(const ChangeStatements& change, std::vector<uint8_t>* payload,
                              std::string* why) {
  DropHeld();
  if (!Gather(change, payload, why)) return false;
  held_ = true;
  heldPayload_ = *payload;
  return true;
}

void SqliteCache::DropHeld() {
  rebased_ = false;
  if (!held_) return;
  held_ = false;
  heldPayload_.clear();
  std::string ignored;
  Exec(db_, "ROLLBACK", &ignored);
}

bool SqliteCache::RebaseHeld(const CommitRecord& winner, const LedgerPosition& after,
                             const ChangeStatements& adjust, const std::vector<uint8_t>& payload,
                             std::string* why) {
  if (!held_) return Fail(why, "no change is held", nullptr);
  bool ok = adjust(db_, why);
  if (ok && winner.payload.size() > 0x7fffffff) ok = Fail(why, "a changeset too large to apply", nullptr);
  // Any row that both changes touched, or a key or a unique value both
  // took, stops the rebase (the changeset's own savepoint undoes what it
  // applied); the held change's changeset reads the same on top.
  if (ok && !winner.payload.empty()) {
    ok = sqlite3changeset_apply(db_, static_cast<int>(winner.payload.size()),
                                const_cast<uint8_t*>(winner.payload.data()), nullptr, AbortOnConflict,
                                nullptr) == SQLITE_OK ||
         Fail(why, "its changes meet this job's", db_);
  }
  if (ok && sqlite3_get_autocommit(db_) != 0) ok = Fail(why, "the held change's transaction ended", nullptr);
  if (!ok) {
    DropHeld();
    return false;
  }
  heldPayload_ = payload;
  heldAt_ = after;
  rebased_ = true;
  return true;
}

bool SqliteCache::Apply(const CommitRecord& record, const LedgerPosition& after, std::string* why) {
  // The held change is this record's: what it changed is in the open
  // transaction already (with the records applied beneath it), and
  // committing that transaction applies it.
  const bool own = held_ && heldPayload_ == record.payload;
  if (!own) {
    DropHeld();
    if (!Exec(db_, "BEGIN IMMEDIATE", why)) return false;
  }
  held_ = false;
  rebased_ = false;
  heldPayload_.clear();
  bool ok = true;
  if (!own && !record.payload.empty()) {
    // A changeset of more than 2 GiB does not fit SQLite's int; no record
    // of the store holds one.
    if (record.payload.size() > 0x7fffffff) {
      *why = "a changeset too large to apply";
      ok = false;
    } else {
      ok = sqlite3changeset_apply(db_, static_cast<int>(record.payload.size()),
                                  const_cast<uint8_t*>(record.payload.data()), nullptr, AbortOnConflict,
                                  nullptr) == SQLITE_OK ||
           Fail(why, "its changes do not fit the index", db_);
    }
  }
  if (ok) ok = WritePosition(after, why);
  if (ok) ok = Exec(db_, "COMMIT", why);
  if (!ok) {
    std::string ignored;
    Exec(db_, "ROLLBACK", &ignored);
    return false;
  }
  position_ = after;
  return true;
}

bool SqliteCache::Save(std::vector<uint8_t>* payload, std::string* why) {
  payload->clear();
  sqlite3_int64 size = 0;
  unsigned char* image = sqlite3_serialize(db_, "main", &size, 0);
  if (image == nullptr) return Fail(why, "the cache cannot be saved", db_);
  payload->assign(image, image + size);
  sqlite3_free(image);
  return true;
}

bool SqliteCache::Load(const LedgerPosition& at, const std::vector<uint8_t>& payload, std::string* why) {
  DbCloser memory;
  if (sqlite3_open_v2(":memory:", &memory.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return Fail(why, "no database for the checkpoint", memory.db);
  }
  unsigned char* image = static_cast<unsigned char*>(sqlite3_malloc64(payload.size()));
  if (image == nullptr && !payload.empty()) return Fail(why, "no memory for the checkpoint", nullptr);
  if (!payload.empty()) std::memcpy(image, payload.data(), payload.size());
  if (sqlite3_deserialize(memory.db, "main", image, static_cast<sqlite3_int64>(payload.size()),
                          static_cast<sqlite3_int64>(payload.size()),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK) {
    return Fail(why, "the checkpoint is no database", memory.db);
  }
  sqlite3_stmt* check = nullptr;
  bool sound = sqlite3_prepare_v2(memory.db, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
               sqlite3_step(check) == SQLITE_ROW &&
               std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok") == 0;
  sqlite3_finalize(check);
  if (!sound || !IsCacheOfThisVersion(memory.db)) {
    return Fail(why, "the checkpoint is not a sound index", nullptr);
  }
  sqlite3_backup* backup = sqlite3_backup_init(db_, "main", memory.db, "main");
  if (backup == nullptr) return Fail(why, "the checkpoint cannot be copied in", db_);
  const int stepped = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) return Fail(why, "the checkpoint cannot be copied in", db_);
  // The image carries the row of the host that saved it; this cache's own
  // store id and position are written over it. Should that fail, the
  // position is what the database now says, so the two never disagree.
  if (!WritePosition(at, why)) {
    if (!ReadCacheFacts(db_, storeId_, &position_)) position_ = LedgerPosition();
    return false;
  }
  position_ = at;
  return true;
}

}  // namespace grainmere_ledger
