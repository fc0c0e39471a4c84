// The index's life: making and opening it, its schema and its
// transactions.
#include "store/store_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "protocol/little_endian.h"
#include "store/snapshot_names.h"
#include "store/store_index_rows.h"
#include "platform/host/free_space.h"
#include "platform/host/host_file.h"

namespace grainmere_host {
namespace {

// The format value is this prefix and the version number.
constexpr const char* kFormatPrefix = "grainmere-store ";

const char* const kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE chunks(id INTEGER PRIMARY KEY, hash BLOB NOT NULL UNIQUE,"
    " pack INTEGER NOT NULL, offset INTEGER NOT NULL, raw_size INTEGER NOT NULL,"
    " stored_size INTEGER NOT NULL);"
    "CREATE TABLE snapshots(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
    " time INTEGER NOT NULL, size INTEGER NOT NULL, digest BLOB NOT NULL);"
    "CREATE INDEX snapshots_by_name ON snapshots(name, id);"
    "CREATE TABLE files(id INTEGER PRIMARY KEY AUTOINCREMENT, snapshot_id INTEGER NOT NULL,"
    " name TEXT NOT NULL, size INTEGER NOT NULL, sha256 BLOB NOT NULL, recipe_of INTEGER,"
    " UNIQUE(snapshot_id, name));"
    "CREATE INDEX files_by_recipe ON files(recipe_of) WHERE recipe_of IS NOT NULL;"
    "CREATE TABLE recipes(file_id INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " chunk_id INTEGER NOT NULL, PRIMARY KEY(file_id, seq)) WITHOUT ROWID;"
    "CREATE TABLE sources(snapshot_id INTEGER PRIMARY KEY, path TEXT NOT NULL,"
    " device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, form TEXT NOT NULL);"
    "CREATE TABLE origins(snapshot_id INTEGER PRIMARY KEY, path TEXT NOT NULL,"
    " host TEXT NOT NULL, changed_while_read INTEGER NOT NULL);";

// Before SQLite's first use in the process: no figures of its memory use,
// whose upkeep takes one lock shared by every connection, so that a
// connection writing rows ahead does not hold up the one looking chunks
// up. Later calls, and a SQLite already in use, change nothing.
void ConfigureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// "INSERT INTO recipes ... VALUES(?,?,?),(?,?,?),..." for that many rows.
std::string RecipeRowsInsert() {
  std::string text = "INSERT INTO recipes(file_id, seq, chunk_id) VALUES";
  for (size_t i = 0; i < kRecipeRowsPerInsert; ++i) text += i == 0 ? "(?,?,?)" : ",(?,?,?)";
  return text;
}

// `path` as an SQLite URI that opens it as a file that cannot change.
std::string ImmutableUri(const std::string& path) {
  std::string uri = "file:";
  static const char kDigits[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      uri.push_back('%');
      uri.push_back(kDigits[c >> 4]);
      uri.push_back(kDigits[c & 15]);
    } else {
      uri.push_back(static_cast<char>(c));
    }
  }
  return uri + "?immutable=1";
}

// SQLite maps a shared-memory file beside a database in WAL mode, grown a
// byte a page at a time; where the file system cannot give the rest of a
// page's blocks (a full disk), the first write to the mapping kills the
// process (SIGBUS). True when the file system of `path` has room for that
// file as the write-ahead log's size needs it (32 KiB for each 4096 pages
// of log, and as large as the file already is), with some to spare; true
// also on a read-only file system (where nothing grows the file) and when
// the free space cannot be told.
bool RoomForSharedMemory(const std::string& path) {
  uint64_t free = 0;
  bool readOnly = false;
  IoError ignored;
  if (!FreeBytesAt(path, &free, &readOnly, &ignored) || readOnly) return true;
  uint64_t walBytes = 0;
  uint64_t shmBytes = 0;
  FileSizeAt(path + "-wal", &walBytes, &ignored);
  FileSizeAt(path + "-shm", &shmBytes, &ignored);
  constexpr uint64_t kRegionBytes = 32 << 10;
  uint64_t needed = (walBytes / (4096 * 1024) + 1) * kRegionBytes;  // pages of at least 1 KiB
  needed = std::max(needed, shmBytes);
  return free >= needed + (1u << 20);
}

}  // namespace

StoreIndex::~StoreIndex() {
  EndLookups();
  Finalize();
  if (db_ != nullptr && ownsDb_) sqlite3_close(db_);
}

void StoreIndex::Finalize() {
  for (sqlite3_stmt** s :
       {&findChunk_, &latestSnapshot_, &findSnapshot_, &findFile_, &loadRecipe_, &insertChunk_,
        &chunkIdOf_, &insertSnapshot_, &insertFile_, &insertRecipe_, &insertRecipes_, &healChunk_,
        &unmarkDamaged_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
}

bool StoreIndex::BeginWrite(std::string* error) {
  EndLookups();
  diskFull_ = false;
  if (readOnly_) {
    *error = "the index is open for reading only";
    return false;
  }
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  if (guard_ && !guard_(error)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

bool StoreIndex::WriteTransaction(WriteKind kind, std::string* error,
                                  const std::function<bool()>& body) {
  outcomeUnknown_ = false;
  if (route_ != nullptr) {
    EndLookups();
    diskFull_ = false;
    if (readOnly_) {
      *error = "the index is open for reading only";
      return false;
    }
    return route_->Run(kind, body, error, &outcomeUnknown_);
  }
  if (!BeginWrite(error)) return false;
  RollbackOnThrow rollback(db_);
  if (!body()) {
    // A body that failed has rolled back already, or leaves it here.
    if (sqlite3_get_autocommit(db_) == 0) Abort(nullptr, error);
    return false;
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Abort("index: commit", error);
  return true;
}

bool StoreIndex::Abort(const char* what, std::string* error) {
  if (what != nullptr) Fail(what, error);
  // Read before the rollback, which sets the connection's last result.
  diskFull_ = db_ != nullptr && (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_FULL;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

bool StoreIndex::Fail(const char* what, std::string* error) {
  *error = std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "no database");
  return false;
}

bool StoreIndex::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = std::string("index: ") + (message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool StoreIndex::Prepare(const char* sql, sqlite3_stmt** statement, std::string* error) {
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) != SQLITE_OK)
    return Fail("index", error);
  return true;
}

bool StoreIndex::Create(const std::string& path, ChunkerKind chunker, std::string* error,
                        uint32_t minSegment, const Compression& compression) {
  if (StatPath(path) != PathKind::kMissing) {
    *error = path + " exists already";
    return false;
  }
  StoreIndex index;
  ConfigureSqlite();
  if (sqlite3_open_v2(path.c_str(), &index.db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return index.Fail(("cannot make " + path).c_str(), error);
  // Free pages can be handed back to the file system (by a prune) only
  // when the database is made so.
  if (!index.Exec("PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL;"
                  " PRAGMA synchronous=FULL;",
                  error))
    return false;
  std::string sql = std::string("BEGIN;") + kSchema + "INSERT INTO meta VALUES('format','" +
                    kFormatPrefix + std::to_string(kStoreFormatVersion) + "');" +
                    "INSERT INTO meta VALUES('chunker','" + ChunkerName(chunker) + "');" +
                    "INSERT INTO meta VALUES('min-segment','" + std::to_string(minSegment) +
                    "');INSERT INTO meta VALUES('compression','" + CompressionName(compression) +
                    "');COMMIT;";
  return index.Exec(sql.c_str(), error);
}

std::string StoreIndex::CacheSchema(ChunkerKind chunker, uint32_t minSegment,
                                    const Compression& compression) {
  return std::string(kSchema) + kDamagedChunksTable + ";INSERT INTO meta VALUES('format','" +
         kFormatPrefix + std::to_string(kStoreFormatVersion) + "');" +
         "INSERT INTO meta VALUES('chunker','" + ChunkerName(chunker) + "');" +
         "INSERT INTO meta VALUES('min-segment','" + std::to_string(minSegment) +
         "');INSERT INTO meta VALUES('compression','" + CompressionName(compression) + "')";
}

bool StoreIndex::Attach(sqlite3* db, ChunkerKind* chunker, std::string* error) {
  ConfigureSqlite();
  db_ = db;
  ownsDb_ = false;
  readOnly_ = false;
  return CheckMeta("the store's cache", chunker, error) && PrepareLookups(error);
}

bool StoreIndex::OpenConnection(const std::string& path, IndexAccess access, std::string* error) {
  // Reading opens the file for writing too where it may be written, and
  // then refuses every write itself (query_only): the last connection to
  // close removes the write-ahead log and its shared-memory file only when
  // it could write, so a job that only reads leaves neither behind. Where
  // the file cannot be written, SQLite opens it for reading alone.
  ConfigureSqlite();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    return Fail(("cannot open " + path).c_str(), error);
  sqlite3_busy_timeout(db_, 30000);
  if (access == IndexAccess::kReadWrite && sqlite3_db_readonly(db_, "main") == 1) {
    *error = path + " cannot be written";
    return false;
  }
  readOnly_ = access == IndexAccess::kReadOnly;
  if (readOnly_) return Exec("PRAGMA query_only=ON;", error);
  return Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error) &&
         SetCacheBytes(kDefaultIndexCacheBytes, error);
}

bool StoreIndex::CheckMeta(const std::string& path, ChunkerKind* chunker, std::string* error) {
  OneShot meta;
  if (!Prepare("SELECT key, value FROM meta", &meta.statement, error)) return false;
  std::map<std::string, std::string> values;
  int step;
  while ((step = sqlite3_step(meta.statement)) == SQLITE_ROW)
    values[ColumnText(meta.statement, 0)] = ColumnText(meta.statement, 1);
  if (step != SQLITE_DONE) return Fail("index", error);
  const std::string& format = values["format"];
  const std::string prefix = kFormatPrefix;
  if (format.compare(0, prefix.size(), prefix) != 0 || format.size() == prefix.size()) {
    *error = path + " is not the index of a store";
    return false;
  }
  std::string version = format.substr(prefix.size());
  formatVersion_ = 0;
  for (int known = kOldestStoreFormatVersion; known <= kStoreFormatVersion; ++known)
    if (version == std::to_string(known)) formatVersion_ = known;
  if (formatVersion_ == 0) {
    *error = "the store uses format " + version + ", and this grainmere reads formats " +
             std::to_string(kOldestStoreFormatVersion) + " to " +
             std::to_string(kStoreFormatVersion) + " only; back the disks up into a new store";
    return false;
  }
  if (!ParseChunkerName(values["chunker"], chunker)) {
    *error = path + " names no chunker this grainmere knows";
    return false;
  }
  compression_ = kUnrecordedCompression;
  auto recorded = values.find("compression");
  std::string ignored;
  if (recorded != values.end() && !ParseCompression(recorded->second, &compression_, &ignored)) {
    *error = path + " names no compression this grainmere knows";
    return false;
  }
  // Anything but a plain decimal number in 32 bits reads as no value.
  const std::string& minSegment = values["min-segment"];
  minSegment_ = 0;
  hasMinSegment_ = false;
  if (!minSegment.empty() && minSegment.size() <= 10 &&
      minSegment.find_first_not_of("0123456789") == std::string::npos) {
    uint64_t value = std::stoull(minSegment);
    hasMinSegment_ = value <= UINT32_MAX;
    if (hasMinSegment_) minSegment_ = static_cast<uint32_t>(value);
  }
  return true;
}

bool StoreIndex::Open(const std::string& path, IndexAccess access, ChunkerKind* chunker,
                      std::string* error) {
  if (StatPath(path) != PathKind::kFile) {
    *error = "no store index " + path;
    return false;
  }
  if (!RoomForSharedMemory(path)) {
    if (access == IndexAccess::kReadWrite) {
      *error = path + " cannot be written: its disk is full";
      return false;
    }
    // Read without the shared-memory file, where this process may write
    // the index (one that may not maps that file for reading only, which
    // cannot fail this way).
    bool own = false;
    if (!OpenWithoutSharedMemory(path, &own, error)) return false;
    if (own) return CheckMeta(path, chunker, error) && PrepareLookups(error);
  }
  bool opened = OpenConnection(path, access, error) && CheckMeta(path, chunker, error);
  if (!opened && access == IndexAccess::kReadOnly && db_ != nullptr &&
      (sqlite3_errcode(db_) == SQLITE_CANTOPEN || sqlite3_errcode(db_) == SQLITE_READONLY ||
       sqlite3_errcode(db_) == SQLITE_IOERR || sqlite3_errcode(db_) == SQLITE_FULL)) {
    // A read-only connection in WAL mode needs the shared-memory file,
    // which a read-only or full file system cannot make. With no write-ahead
    // log left (the last writer ended cleanly), the database file alone is
    // the whole index and may be read as a file that cannot change.
    uint64_t walBytes = 0;
    IoError ignored;
    std::string wal = path + "-wal";
    if (StatPath(wal) == PathKind::kMissing ||
        (FileSizeAt(wal, &walBytes, &ignored) && walBytes == 0)) {
      Finalize();
      sqlite3_close(db_);
      db_ = nullptr;
      if (sqlite3_open_v2(ImmutableUri(path).c_str(), &db_,
                          SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                          nullptr) != SQLITE_OK)
        return Fail(("cannot open " + path).c_str(), error);
      readOnly_ = true;
      opened = CheckMeta(path, chunker, error);
    } else {
      *error = path + " has writes in its log that cannot be read here: " + *error;
    }
  }
  if (!opened) return false;
  return PrepareLookups(error);
}

bool StoreIndex::OpenWithoutSharedMemory(const std::string& path, bool* opened,
                                         std::string* error) {
  *opened = false;
  // With no write-ahead log left the database file is the whole index, read
  // as a file that cannot change. Otherwise the log is read into this
  // process's own memory, which SQLite does in its exclusive locking mode
  // (the index is this job's alone until it ends; no other job could
  // write it now anyway), and the log is left as it is at the close.
  uint64_t walBytes = 0;
  IoError ignored;
  const std::string wal = path + "-wal";
  const bool noLog = StatPath(wal) == PathKind::kMissing ||
                     (FileSizeAt(wal, &walBytes, &ignored) && walBytes == 0);
  ConfigureSqlite();
  readOnly_ = true;
  if (noLog) {
    if (sqlite3_open_v2(ImmutableUri(path).c_str(), &db_,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return Fail(("cannot open " + path).c_str(), error);
    *opened = true;
    return true;
  }
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    return Fail(("cannot open " + path).c_str(), error);
  if (sqlite3_db_readonly(db_, "main") == 1) {
    sqlite3_close(db_);
    db_ = nullptr;
    readOnly_ = false;
    return true;
  }
  *opened = true;
  sqlite3_busy_timeout(db_, 30000);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return Exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA query_only=ON;", error);
}

bool StoreIndex::PrepareLookups(std::string* error) {
  if (!EnsureOrigins(error) || !EnsureDamagedChunks(error)) return false;
  // A chunk recorded as damaged is not found: a backup stores it again.
  return Prepare(hasDamagedChunks_
                     ? "SELECT id, pack, offset, raw_size, stored_size FROM chunks WHERE hash=?1"
                       " AND id NOT IN (SELECT chunk_id FROM damaged_chunks)"
                     : "SELECT id, pack, offset, raw_size, stored_size FROM chunks WHERE hash=?1",
                 &findChunk_, error) &&
         Prepare(("SELECT " + snapshotColumns_ +
                  " FROM snapshots s WHERE s.name=?1 ORDER BY s.id DESC LIMIT 1")
                     .c_str(),
                 &latestSnapshot_, error) &&
         Prepare(("SELECT " + snapshotColumns_ + " FROM snapshots s WHERE s.id=?1").c_str(),
                 &findSnapshot_, error) &&
         Prepare((std::string("SELECT ") + kFileColumns +
                  " FROM files f WHERE f.snapshot_id=?1 AND f.name=?2")
                     .c_str(),
                 &findFile_, error) &&
         Prepare(
             "SELECT c.id, c.hash, c.pack, c.offset, c.raw_size, c.stored_size"
             " FROM files f JOIN recipes r ON r.file_id=" GM_RECIPE_KEY
             " LEFT JOIN chunks c ON c.id=r.chunk_id WHERE f.id=?1 ORDER BY r.seq",
             &loadRecipe_, error) &&
         (readOnly_ ||
          (Prepare("INSERT OR IGNORE INTO chunks(id, hash, pack, offset, raw_size, stored_size)"
                   " VALUES(?6, ?1, ?2, ?3, ?4, ?5)",
                   &insertChunk_, error) &&
           Prepare("SELECT id FROM chunks WHERE hash=?1", &chunkIdOf_, error) &&
           Prepare("INSERT INTO snapshots(id, name, time, size, digest) VALUES(?3, ?1, ?2, 0, x'')",
                   &insertSnapshot_, error) &&
           Prepare("INSERT INTO files(id, snapshot_id, name, size, sha256) VALUES(?5, ?1, ?2, ?3, ?4)",
                   &insertFile_, error) &&
           Prepare("INSERT INTO recipes(file_id, seq, chunk_id) VALUES(?1, ?2, ?3)", &insertRecipe_,
                   error) &&
           Prepare(RecipeRowsInsert().c_str(), &insertRecipes_, error) &&
           (!hasDamagedChunks_ ||
            (Prepare("UPDATE chunks SET pack=?2, offset=?3, raw_size=?4, stored_size=?5"
                     " WHERE id=?1 AND hash=?6 AND id IN (SELECT chunk_id FROM damaged_chunks)",
                     &healChunk_, error) &&
             Prepare("DELETE FROM damaged_chunks WHERE chunk_id=?1", &unmarkDamaged_, error)))));
}

void StoreIndex::EndLookups() {
  if (lookupsInTransaction_ == 0) return;
  lookupsInTransaction_ = 0;
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

bool StoreIndex::BeginRead(std::string* error) {
  EndLookups();
  return Exec("BEGIN", error);
}

bool StoreIndex::BeginExclusiveRead(std::string* error) { return BeginWrite(error); }

void StoreIndex::EndRead() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

}  // namespace grainmere_host
