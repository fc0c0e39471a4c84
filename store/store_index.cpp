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
#include "system/host_file.h"

namespace grainmere_host {
namespace {

// The format value is this prefix and the version number.
constexpr const char* kFormatPrefix = "grainmere-store ";

// Ends a statement's use on every path: reset and unbind.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// Rolls back the write transaction that its scope began when an exception
// (memory running out) leaves the scope: the transaction would otherwise
// stay open, half done, and hold the index's write lock against every other
// connection until this one closed.
class RollbackOnThrow {
 public:
  explicit RollbackOnThrow(sqlite3* db) : db_(db), exceptions_(std::uncaught_exceptions()) {}
  ~RollbackOnThrow() {
    if (std::uncaught_exceptions() > exceptions_)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  RollbackOnThrow(const RollbackOnThrow&) = delete;
  RollbackOnThrow& operator=(const RollbackOnThrow&) = delete;

 private:
  sqlite3* db_;
  int exceptions_;
};

// A statement prepared for one use, finalized on every path.
class OneShot {
 public:
  OneShot() = default;
  ~OneShot() { sqlite3_finalize(statement); }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  sqlite3_stmt* statement = nullptr;
};

void BindHash(sqlite3_stmt* statement, int index, const ChunkHash& hash) {
  sqlite3_bind_blob(statement, index, hash.bytes.data(), static_cast<int>(hash.bytes.size()),
                    SQLITE_STATIC);
}

bool ColumnHash(sqlite3_stmt* statement, int column, ChunkHash* hash) {
  if (sqlite3_column_bytes(statement, column) != static_cast<int>(hash->bytes.size())) return false;
  const void* blob = sqlite3_column_blob(statement, column);
  if (blob == nullptr) return false;
  std::memcpy(hash->bytes.data(), blob, hash->bytes.size());
  return true;
}

void ColumnLocation(sqlite3_stmt* statement, int first, ChunkLocation* location) {
  location->pack = static_cast<uint32_t>(sqlite3_column_int64(statement, first));
  location->offset = static_cast<uint64_t>(sqlite3_column_int64(statement, first + 1));
  location->rawBytes = static_cast<uint32_t>(sqlite3_column_int64(statement, first + 2));
  location->storedBytes = static_cast<uint32_t>(sqlite3_column_int64(statement, first + 3));
}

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
    " mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, form TEXT NOT NULL);";

// The recipe a file row (as f) reads: that of the row recipe_of names, or
// its own.
#define GM_RECIPE_KEY "COALESCE(f.recipe_of, f.id)"

// Before SQLite's first use in the process: no figures of its memory use,
// whose upkeep takes one lock shared by every connection, so that a
// connection writing rows ahead does not hold up the one looking chunks
// up. Later calls, and a SQLite already in use, change nothing.
void ConfigureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// Recipe rows that one statement adds at a time.
constexpr size_t kRecipeRowsPerInsert = 64;

// "INSERT INTO recipes ... VALUES(?,?,?),(?,?,?),..." for that many rows.
std::string RecipeRowsInsert() {
  std::string text = "INSERT INTO recipes(file_id, seq, chunk_id) VALUES";
  for (size_t i = 0; i < kRecipeRowsPerInsert; ++i) text += i == 0 ? "(?,?,?)" : ",(?,?,?)";
  return text;
}

// The columns every file query selects, in this order.
constexpr const char* kFileColumns =
    "f.id, f.snapshot_id, f.name, f.size, f.sha256, " GM_RECIPE_KEY;

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

void ColumnFile(sqlite3_stmt* statement, int first, StoredFile* file) {
  file->id = sqlite3_column_int64(statement, first);
  file->snapshotId = sqlite3_column_int64(statement, first + 1);
  file->name = ColumnText(statement, first + 2);
  file->size = static_cast<uint64_t>(sqlite3_column_int64(statement, first + 3));
  file->hashValid = ColumnHash(statement, first + 4, &file->contentHash);
  file->recipeId = sqlite3_column_int64(statement, first + 5);
}

void ColumnSnapshot(sqlite3_stmt* statement, int first, SnapshotInfo* snapshot) {
  snapshot->id = sqlite3_column_int64(statement, first);
  snapshot->name = ColumnText(statement, first + 1);
  snapshot->time = sqlite3_column_int64(statement, first + 2);
  snapshot->size = static_cast<uint64_t>(sqlite3_column_int64(statement, first + 3));
  snapshot->files = static_cast<uint32_t>(sqlite3_column_int64(statement, first + 4));
  snapshot->digestValid = ColumnHash(statement, first + 5, &snapshot->digest);
}

// The digest of a snapshot's list of files: its name, then each file's
// name, size and content hash, by name. Recorded when the snapshot is
// committed, so that a file row lost or taken from another snapshot is
// found before any byte is read.
ChunkHash FilesDigest(const std::string& name, std::vector<StoredFile> files) {
  std::sort(files.begin(), files.end(),
            [](const StoredFile& a, const StoredFile& b) { return a.name < b.name; });
  Sha256Stream stream;
  stream.Update(name.data(), name.size());
  stream.Update("", 1);
  for (const StoredFile& file : files) {
    uint8_t size[8];
    grainmere::WriteUint64LE(size, file.size);
    stream.Update(file.name.data(), file.name.size());
    stream.Update("", 1);
    stream.Update(size, sizeof size);
    stream.Update(file.contentHash.bytes.data(), file.contentHash.bytes.size());
  }
  return stream.Finish();
}

// The columns every snapshot query selects, in this order.
#define GM_SNAPSHOT_COLUMNS \
  "s.id, s.name, s.time, s.size, (SELECT COUNT(*) FROM files WHERE snapshot_id=s.id), s.digest"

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

// A row found through an index must say what it was looked up by: a
// damaged index entry could otherwise lead to another row, such as the
// file of another snapshot, whose own content hash would still match.
bool RowMatches(bool matches, bool* failed, std::string* error) {
  if (matches) return true;
  *failed = true;
  *error = "the index is damaged: a row does not match the entry that leads to it";
  return false;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StoreIndex::~StoreIndex() {
  EndLookups();
  Finalize();
  if (db_ != nullptr) sqlite3_close(db_);
}

void StoreIndex::Finalize() {
  for (sqlite3_stmt** s :
       {&findChunk_, &latestSnapshot_, &findSnapshot_, &findFile_, &loadRecipe_, &insertChunk_,
        &chunkIdOf_, &insertSnapshot_, &insertFile_, &insertRecipe_, &insertRecipes_}) {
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

bool StoreIndex::OpenConnection(const std::string& path, IndexAccess access, std::string* error) {
  int flags = SQLITE_OPEN_NOMUTEX |
              (access == IndexAccess::kReadWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
  ConfigureSqlite();
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
    return Fail(("cannot open " + path).c_str(), error);
  sqlite3_busy_timeout(db_, 30000);
  if (access == IndexAccess::kReadWrite && sqlite3_db_readonly(db_, "main") == 1) {
    *error = path + " cannot be written";
    return false;
  }
  readOnly_ = access == IndexAccess::kReadOnly;
  if (access == IndexAccess::kReadWrite &&
      !Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-16384;",
            error))
    return false;
  return true;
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
  if (version != std::to_string(kStoreFormatVersion)) {
    *error = "the store uses format " + version + ", and this grainmere reads format " +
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
  return Prepare("SELECT id, pack, offset, raw_size, stored_size FROM chunks WHERE hash=?1",
                 &findChunk_, error) &&
         Prepare("SELECT " GM_SNAPSHOT_COLUMNS
                 " FROM snapshots s WHERE s.name=?1 ORDER BY s.id DESC LIMIT 1",
                 &latestSnapshot_, error) &&
         Prepare("SELECT " GM_SNAPSHOT_COLUMNS " FROM snapshots s WHERE s.id=?1", &findSnapshot_,
                 error) &&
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
          (Prepare("INSERT OR IGNORE INTO chunks(hash, pack, offset, raw_size, stored_size)"
                   " VALUES(?1, ?2, ?3, ?4, ?5)",
                   &insertChunk_, error) &&
           Prepare("SELECT id FROM chunks WHERE hash=?1", &chunkIdOf_, error) &&
           Prepare("INSERT INTO snapshots(name, time, size, digest) VALUES(?1, ?2, 0, x'')",
                   &insertSnapshot_, error) &&
           Prepare("INSERT INTO files(snapshot_id, name, size, sha256) VALUES(?1, ?2, ?3, ?4)",
                   &insertFile_, error) &&
           Prepare("INSERT INTO recipes(file_id, seq, chunk_id) VALUES(?1, ?2, ?3)", &insertRecipe_,
                   error) &&
           Prepare(RecipeRowsInsert().c_str(), &insertRecipes_, error)));
}

void StoreIndex::EndLookups() {
  if (lookupsInTransaction_ == 0) return;
  lookupsInTransaction_ = 0;
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

bool StoreIndex::FindChunk(const ChunkHash& hash, int64_t* chunkId, ChunkLocation* location,
                           bool* failed, std::string* error) {
  *failed = false;
  constexpr int kLookupsPerTransaction = 512;
  if (lookupsInTransaction_ >= kLookupsPerTransaction) EndLookups();
  if (lookupsInTransaction_ == 0 &&
      sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *failed = true;
    return Fail("index lookup", error);
  }
  ++lookupsInTransaction_;
  StatementUse use(findChunk_);
  BindHash(findChunk_, 1, hash);
  int step = sqlite3_step(findChunk_);
  if (step == SQLITE_DONE) return false;
  if (step != SQLITE_ROW) {
    *failed = true;
    return Fail("index lookup", error);
  }
  *chunkId = sqlite3_column_int64(findChunk_, 0);
  ColumnLocation(findChunk_, 1, location);
  return true;
}

bool StoreIndex::LatestSnapshot(const std::string& name, SnapshotInfo* snapshot, bool* failed,
                                std::string* error) {
  EndLookups();
  *failed = false;
  StatementUse use(latestSnapshot_);
  sqlite3_bind_text(latestSnapshot_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  int step = sqlite3_step(latestSnapshot_);
  if (step == SQLITE_DONE) return false;
  if (step != SQLITE_ROW) {
    *failed = true;
    return Fail("index lookup", error);
  }
  ColumnSnapshot(latestSnapshot_, 0, snapshot);
  return RowMatches(snapshot->name == name, failed, error);
}

bool StoreIndex::FindSnapshot(int64_t id, SnapshotInfo* snapshot, bool* failed,
                              std::string* error) {
  EndLookups();
  *failed = false;
  StatementUse use(findSnapshot_);
  sqlite3_bind_int64(findSnapshot_, 1, id);
  int step = sqlite3_step(findSnapshot_);
  if (step == SQLITE_DONE) return false;
  if (step != SQLITE_ROW) {
    *failed = true;
    return Fail("index lookup", error);
  }
  ColumnSnapshot(findSnapshot_, 0, snapshot);
  return RowMatches(snapshot->id == id, failed, error);
}

bool StoreIndex::FindFile(int64_t snapshotId, const std::string& fileName, StoredFile* file,
                          bool* failed, std::string* error) {
  EndLookups();
  *failed = false;
  StatementUse use(findFile_);
  sqlite3_bind_int64(findFile_, 1, snapshotId);
  sqlite3_bind_text(findFile_, 2, fileName.data(), static_cast<int>(fileName.size()),
                    SQLITE_STATIC);
  int step = sqlite3_step(findFile_);
  if (step == SQLITE_DONE) return false;
  if (step != SQLITE_ROW) {
    *failed = true;
    return Fail("index lookup", error);
  }
  ColumnFile(findFile_, 0, file);
  return RowMatches(file->snapshotId == snapshotId && file->name == fileName, failed, error);
}

bool StoreIndex::FindFile(const std::string& fileName, StoredFile* file, bool* failed,
                          std::string* error) {
  SnapshotInfo latest;
  if (!LatestSnapshot(SnapshotNameOf(fileName), &latest, failed, error)) return false;
  return FindFile(latest.id, fileName, file, failed, error);
}

bool StoreIndex::LoadRecipe(int64_t fileId, std::vector<RecipeChunk>* recipe, std::string* error) {
  EndLookups();
  recipe->clear();
  StatementUse use(loadRecipe_);
  sqlite3_bind_int64(loadRecipe_, 1, fileId);
  int step;
  while ((step = sqlite3_step(loadRecipe_)) == SQLITE_ROW) {
    RecipeChunk chunk;
    if (sqlite3_column_type(loadRecipe_, 0) == SQLITE_NULL) {
      *error = "index: a recipe names a chunk the index does not hold";
      return false;
    }
    chunk.chunkId = sqlite3_column_int64(loadRecipe_, 0);
    if (!ColumnHash(loadRecipe_, 1, &chunk.hash)) {
      *error = "index: a chunk row has a malformed hash";
      return false;
    }
    ColumnLocation(loadRecipe_, 2, &chunk.location);
    recipe->push_back(chunk);
  }
  if (step != SQLITE_DONE) return Fail("index: reading a recipe", error);
  return true;
}

bool StoreIndex::ListFiles(std::vector<StoredFile>* files, std::string* error) {
  EndLookups();
  files->clear();
  return SelectFiles(
      "WHERE f.snapshot_id IN (SELECT MAX(id) FROM snapshots GROUP BY name) ORDER BY f.name", -1,
      "index: listing", files, error);
}

bool StoreIndex::ListSnapshots(const std::string& name, std::vector<SnapshotInfo>* snapshots,
                               std::string* error) {
  EndLookups();
  snapshots->clear();
  OneShot list;
  if (!Prepare(name.empty() ? "SELECT " GM_SNAPSHOT_COLUMNS " FROM snapshots s ORDER BY s.id"
                            : "SELECT " GM_SNAPSHOT_COLUMNS
                              " FROM snapshots s WHERE s.name=?1 ORDER BY s.id",
               &list.statement, error))
    return false;
  if (!name.empty())
    sqlite3_bind_text(list.statement, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  int step;
  while ((step = sqlite3_step(list.statement)) == SQLITE_ROW) {
    SnapshotInfo snapshot;
    ColumnSnapshot(list.statement, 0, &snapshot);
    snapshots->push_back(std::move(snapshot));
  }
  if (step != SQLITE_DONE) return Fail("index: listing snapshots", error);
  return true;
}

bool StoreIndex::SnapshotFiles(int64_t snapshotId, std::vector<StoredFile>* files,
                               std::string* error) {
  EndLookups();
  files->clear();
  return SelectFiles("WHERE f.snapshot_id=?1 ORDER BY f.name", snapshotId,
                     "index: listing a snapshot", files, error);
}

bool StoreIndex::SnapshotSound(const SnapshotInfo& snapshot, bool* sound, std::string* error) {
  *sound = false;
  std::vector<StoredFile> files;
  if (!SnapshotFiles(snapshot.id, &files, error)) return false;
  *sound = snapshot.digestValid && !files.empty() && files.size() == snapshot.files &&
           FilesDigest(snapshot.name, files) == snapshot.digest;
  return true;
}

bool StoreIndex::CarrySideFile(const SnapshotToCommit& snapshot, int64_t snapshotId,
                               std::string* error) {
  std::set<std::string> names;
  for (const FileToCommit& file : snapshot.files) {
    if (!IsSideFileName(file.name)) return true;
    names.insert(file.name);
  }
  OneShot previous;
  if (!Prepare("SELECT id FROM snapshots WHERE name=?1 AND id<?2 ORDER BY id DESC LIMIT 1",
               &previous.statement, error))
    return false;
  sqlite3_bind_text(previous.statement, 1, snapshot.name.data(),
                    static_cast<int>(snapshot.name.size()), SQLITE_STATIC);
  sqlite3_bind_int64(previous.statement, 2, snapshotId);
  int step = sqlite3_step(previous.statement);
  if (step == SQLITE_DONE) return true;
  if (step != SQLITE_ROW) return Fail("index: finding the latest snapshot", error);
  int64_t previousId = sqlite3_column_int64(previous.statement, 0);
  std::vector<StoredFile> files;
  if (!SelectFiles("WHERE f.snapshot_id=?1", previousId, "index: reading the latest snapshot",
                   &files, error))
    return false;
  for (const StoredFile& file : files) {
    if (names.count(file.name) != 0 || !IsSideFileName(file.name)) continue;
    if (!ShareFiles(file.snapshotId, snapshotId, file.id, error)) return false;
  }
  return true;
}

bool StoreIndex::ShareFiles(int64_t fromSnapshotId, int64_t toSnapshotId, int64_t onlyFileId,
                            std::string* error) {
  OneShot share;
  if (!Prepare("INSERT INTO files(snapshot_id, name, size, sha256, recipe_of)"
               " SELECT ?2, f.name, f.size, f.sha256, " GM_RECIPE_KEY
               " FROM files f WHERE f.snapshot_id=?1 AND (?3=0 OR f.id=?3) ORDER BY f.id",
               &share.statement, error))
    return false;
  sqlite3_bind_int64(share.statement, 1, fromSnapshotId);
  sqlite3_bind_int64(share.statement, 2, toSnapshotId);
  sqlite3_bind_int64(share.statement, 3, onlyFileId);
  if (sqlite3_step(share.statement) != SQLITE_DONE)
    return Fail("index: sharing the files of a snapshot", error);
  return true;
}

bool StoreIndex::Commit(const std::vector<SnapshotToCommit>& snapshots, std::vector<int64_t>* ids,
                        std::string* error, const ChunkIdLookup* known) {
  if (!BeginWrite(error)) return false;
  RollbackOnThrow rollback(db_);
  auto fail = [&](const char* what) { return Abort(what, error); };
  const int64_t now = NowSeconds();
  std::vector<int64_t> made;
  ChunkIdMap added;  // chunks given a row here
  for (const SnapshotToCommit& snapshot : snapshots) {
    int64_t snapshotId = 0;
    if (!InsertSnapshot(snapshot.name, now, &snapshotId)) return fail("index: adding a snapshot");
    for (const FileToCommit& file : snapshot.files) {
      std::vector<int64_t> chunkIds;
      const char* failed = ChunkIdsOf(*file.recipe, known, &added, &chunkIds);
      if (failed == nullptr) failed = InsertFile(snapshotId, file, chunkIds);
      if (failed != nullptr) return fail(failed);
    }
    if (snapshot.carrySideFile && !CarrySideFile(snapshot, snapshotId, error)) return fail(nullptr);
    if (!SealSnapshot(snapshot.name, snapshotId, error)) return fail(nullptr);
    made.push_back(snapshotId);
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("index: commit");
  if (ids != nullptr) *ids = made;
  return true;
}

bool StoreIndex::InsertSnapshot(const std::string& name, int64_t time, int64_t* snapshotId) {
  StatementUse use(insertSnapshot_);
  sqlite3_bind_text(insertSnapshot_, 1, name.data(), static_cast<int>(name.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(insertSnapshot_, 2, time);
  if (sqlite3_step(insertSnapshot_) != SQLITE_DONE) return false;
  *snapshotId = sqlite3_last_insert_rowid(db_);
  return true;
}

const char* StoreIndex::InsertChunk(const ChunkHash& hash, const ChunkLocation& location,
                                    int64_t* id) {
  {
    StatementUse use(insertChunk_);
    BindHash(insertChunk_, 1, hash);
    sqlite3_bind_int64(insertChunk_, 2, location.pack);
    sqlite3_bind_int64(insertChunk_, 3, static_cast<int64_t>(location.offset));
    sqlite3_bind_int64(insertChunk_, 4, location.rawBytes);
    sqlite3_bind_int64(insertChunk_, 5, location.storedBytes);
    if (sqlite3_step(insertChunk_) != SQLITE_DONE) return "index: adding a chunk";
  }
  if (sqlite3_changes(db_) == 1) {
    *id = sqlite3_last_insert_rowid(db_);
    return nullptr;
  }
  // Another backup committed the same chunk since it was looked up.
  StatementUse use(chunkIdOf_);
  BindHash(chunkIdOf_, 1, hash);
  if (sqlite3_step(chunkIdOf_) != SQLITE_ROW) return "index: finding a chunk";
  *id = sqlite3_column_int64(chunkIdOf_, 0);
  return nullptr;
}

const char* StoreIndex::ChunkIdsOf(const std::vector<RecipeChunk>& recipe, const ChunkIdLookup* known,
                                   ChunkIdMap* added, std::vector<int64_t>* chunkIds) {
  // Each chunk's id where it is known already; 0 where it needs a row.
  chunkIds->assign(recipe.size(), 0);
  std::vector<size_t> fresh;
  for (size_t i = 0; i < recipe.size(); ++i) {
    const RecipeChunk& chunk = recipe[i];
    if (chunk.chunkId != 0) {
      (*chunkIds)[i] = chunk.chunkId;
      continue;
    }
    if (known != nullptr) {
      int64_t id = (*known)(chunk.hash);
      if (id != 0) {
        (*chunkIds)[i] = id;
        continue;
      }
    }
    auto found = added->find(chunk.hash);
    if (found != added->end()) {
      (*chunkIds)[i] = found->second;
      continue;
    }
    fresh.push_back(i);
  }
  // The new chunks get their rows in the order of their hashes, so that
  // the hash index grows at neighbouring places rather than all over.
  std::sort(fresh.begin(), fresh.end(),
            [&recipe](size_t a, size_t b) { return recipe[a].hash < recipe[b].hash; });
  for (size_t i : fresh) {
    const RecipeChunk& chunk = recipe[i];
    auto inserted = added->emplace(chunk.hash, 0);
    if (inserted.second) {
      const char* failed = InsertChunk(chunk.hash, chunk.location, &inserted.first->second);
      if (failed != nullptr) {
        added->erase(inserted.first);
        return failed;
      }
    }
    (*chunkIds)[i] = inserted.first->second;  // also for the same chunk twice in the recipe
  }
  return nullptr;
}

bool StoreIndex::AddChunks(const std::vector<std::pair<ChunkHash, ChunkLocation>>& chunks,
                           std::vector<int64_t>* ids, std::string* error) {
  if (!BeginWrite(error)) return false;
  RollbackOnThrow rollback(db_);
  ids->assign(chunks.size(), 0);
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (const char* failed = InsertChunk(chunks[i].first, chunks[i].second, &(*ids)[i]))
      return Abort(failed, error);
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Abort("index: commit", error);
  return true;
}

const char* StoreIndex::InsertFile(int64_t snapshotId, const FileToCommit& file,
                                   const std::vector<int64_t>& chunkIds) {
  int64_t fileId;
  {
    StatementUse use(insertFile_);
    sqlite3_bind_int64(insertFile_, 1, snapshotId);
    sqlite3_bind_text(insertFile_, 2, file.name.data(), static_cast<int>(file.name.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insertFile_, 3, static_cast<int64_t>(file.size));
    BindHash(insertFile_, 4, file.contentHash);
    if (sqlite3_step(insertFile_) != SQLITE_DONE) return "index: adding a file";
    fileId = sqlite3_last_insert_rowid(db_);
  }
  // Whole groups of rows go in one statement each, which costs less than
  // a statement a row; the rest one by one.
  size_t seq = 0;
  for (; seq + kRecipeRowsPerInsert <= chunkIds.size(); seq += kRecipeRowsPerInsert) {
    StatementUse use(insertRecipes_);
    for (size_t i = 0; i < kRecipeRowsPerInsert; ++i) {
      int column = static_cast<int>(3 * i);
      sqlite3_bind_int64(insertRecipes_, column + 1, fileId);
      sqlite3_bind_int64(insertRecipes_, column + 2, static_cast<int64_t>(seq + i));
      sqlite3_bind_int64(insertRecipes_, column + 3, chunkIds[seq + i]);
    }
    if (sqlite3_step(insertRecipes_) != SQLITE_DONE) return "index: adding a recipe";
  }
  for (; seq < chunkIds.size(); ++seq) {
    StatementUse use(insertRecipe_);
    sqlite3_bind_int64(insertRecipe_, 1, fileId);
    sqlite3_bind_int64(insertRecipe_, 2, static_cast<int64_t>(seq));
    sqlite3_bind_int64(insertRecipe_, 3, chunkIds[seq]);
    if (sqlite3_step(insertRecipe_) != SQLITE_DONE) return "index: adding a recipe";
  }
  return nullptr;
}

bool StoreIndex::SealSnapshot(const std::string& name, int64_t snapshotId, std::string* error) {
  std::vector<StoredFile> stored;
  if (!SnapshotFiles(snapshotId, &stored, error)) return false;
  uint64_t size = 0;
  for (const StoredFile& file : stored) size += file.size;
  const ChunkHash digest = FilesDigest(name, stored);
  OneShot seal;
  if (!Prepare("UPDATE snapshots SET size=?2, digest=?3 WHERE id=?1", &seal.statement, error))
    return false;
  sqlite3_bind_int64(seal.statement, 1, snapshotId);
  sqlite3_bind_int64(seal.statement, 2, static_cast<int64_t>(size));
  BindHash(seal.statement, 3, digest);
  if (sqlite3_step(seal.statement) != SQLITE_DONE) return Fail("index: sealing a snapshot", error);
  return true;
}

bool StoreIndex::Forget(const std::string& name, const std::vector<int64_t>& ids,
                        std::string* error) {
  if (!BeginWrite(error)) return false;
  RollbackOnThrow rollback(db_);
  auto fail = [&](const char* what) { return Abort(what, error); };
  for (int64_t id : ids) {
    SnapshotInfo snapshot;
    {
      StatementUse use(findSnapshot_);
      sqlite3_bind_int64(findSnapshot_, 1, id);
      int step = sqlite3_step(findSnapshot_);
      if (step != SQLITE_ROW && step != SQLITE_DONE) return fail("index lookup");
      if (step == SQLITE_ROW) ColumnSnapshot(findSnapshot_, 0, &snapshot);
      if (step == SQLITE_DONE || snapshot.name != name) {
        *error = name + " has no snapshot " + std::to_string(id);
        return fail(nullptr);
      }
    }
    // A recipe goes with the last file row that reads it: rows of later
    // snapshots may share the recipes of this one's files.
    const std::string key = std::to_string(id);
    std::string sql =
        "CREATE TEMP TABLE IF NOT EXISTS forgotten_recipes(id INTEGER PRIMARY KEY);"
        "DELETE FROM forgotten_recipes;"
        "INSERT OR IGNORE INTO forgotten_recipes SELECT " GM_RECIPE_KEY
        " FROM files f WHERE f.snapshot_id=" +
        key + "; DELETE FROM files WHERE snapshot_id=" + key +
        "; DELETE FROM forgotten_recipes WHERE id IN (SELECT id FROM files)"
        " OR id IN (SELECT recipe_of FROM files WHERE recipe_of IS NOT NULL);"
        "DELETE FROM recipes WHERE file_id IN (SELECT id FROM forgotten_recipes);"
        "DELETE FROM sources WHERE snapshot_id=" +
        key + "; DELETE FROM snapshots WHERE id=" + key + ";";
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail("index: removing a snapshot");
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("index: commit");
  return true;
}

bool StoreIndex::ReadStats(StoreStats* stats, std::string* error) {
  EndLookups();
  *stats = StoreStats();
  if (!Exec("BEGIN", error)) return false;
  auto done = [&](bool ok) {
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return ok;
  };
  OneShot meta;
  if (!Prepare("SELECT value FROM meta WHERE key='chunker'", &meta.statement, error))
    return done(false);
  if (sqlite3_step(meta.statement) == SQLITE_ROW)
    ParseChunkerName(ColumnText(meta.statement, 0), &stats->chunker);
  stats->compression = compression_;
  OneShot totals;
  if (!Prepare("SELECT COUNT(*), COALESCE(SUM(stored_size),0), COALESCE(SUM(raw_size),0),"
               " (SELECT COALESCE(SUM(size),0) FROM files) FROM chunks",
               &totals.statement, error))
    return done(false);
  if (sqlite3_step(totals.statement) != SQLITE_ROW) return done(Fail("index: totals", error));
  stats->chunks = static_cast<uint64_t>(sqlite3_column_int64(totals.statement, 0));
  stats->storedBytes = static_cast<uint64_t>(sqlite3_column_int64(totals.statement, 1));
  stats->chunkBytes = static_cast<uint64_t>(sqlite3_column_int64(totals.statement, 2));
  stats->logicalBytes = static_cast<uint64_t>(sqlite3_column_int64(totals.statement, 3));
  OneShot files;
  if (!Prepare("SELECT f.name, f.size,"
               " (SELECT COUNT(*) FROM recipes WHERE file_id=" GM_RECIPE_KEY "),"
               " (SELECT COUNT(DISTINCT chunk_id) FROM recipes WHERE file_id=" GM_RECIPE_KEY "),"
               " (SELECT COALESCE(SUM(c.stored_size),0) FROM chunks c WHERE c.id IN"
               "   (SELECT chunk_id FROM recipes WHERE file_id=" GM_RECIPE_KEY ")),"
               " (SELECT COALESCE(SUM(c.raw_size),0) FROM chunks c WHERE c.id IN"
               "   (SELECT chunk_id FROM recipes WHERE file_id=" GM_RECIPE_KEY "))"
               " FROM files f WHERE f.snapshot_id IN"
               " (SELECT MAX(id) FROM snapshots GROUP BY name) ORDER BY f.name",
               &files.statement, error))
    return done(false);
  int step;
  while ((step = sqlite3_step(files.statement)) == SQLITE_ROW) {
    FileStats file;
    file.name = ColumnText(files.statement, 0);
    file.logicalBytes = static_cast<uint64_t>(sqlite3_column_int64(files.statement, 1));
    file.chunks = static_cast<uint64_t>(sqlite3_column_int64(files.statement, 2));
    file.distinctChunks = static_cast<uint64_t>(sqlite3_column_int64(files.statement, 3));
    file.storedBytes = static_cast<uint64_t>(sqlite3_column_int64(files.statement, 4));
    file.distinctBytes = static_cast<uint64_t>(sqlite3_column_int64(files.statement, 5));
    stats->files.push_back(std::move(file));
  }
  if (step != SQLITE_DONE) return done(Fail("index: per-file figures", error));
  return done(true);
}

bool StoreIndex::BeginRead(std::string* error) {
  EndLookups();
  return Exec("BEGIN", error);
}

bool StoreIndex::BeginExclusiveRead(std::string* error) { return BeginWrite(error); }

bool StoreIndex::HighestPack(uint32_t* pack, std::string* error) {
  *pack = 0;
  EndLookups();
  sqlite3_stmt* statement = nullptr;
  if (!Prepare("SELECT COALESCE(MAX(pack), 0) FROM chunks", &statement, error)) return false;
  const bool ok = sqlite3_step(statement) == SQLITE_ROW;
  if (ok) *pack = static_cast<uint32_t>(sqlite3_column_int64(statement, 0));
  sqlite3_finalize(statement);
  if (!ok) return Fail("index: reading the highest pack", error);
  return true;
}

void StoreIndex::EndRead() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

bool StoreIndex::ForEachChunk(const std::function<bool(const ChunkRow&)>& visit,
                              std::string* error) {
  OneShot list;
  if (!Prepare("SELECT id, hash, pack, offset, raw_size, stored_size FROM chunks ORDER BY id",
               &list.statement, error))
    return false;
  int step;
  while ((step = sqlite3_step(list.statement)) == SQLITE_ROW) {
    ChunkRow row;
    row.id = sqlite3_column_int64(list.statement, 0);
    row.hashValid = ColumnHash(list.statement, 1, &row.hash);
    ColumnLocation(list.statement, 2, &row.location);
    if (!visit(row)) return false;
  }
  if (step != SQLITE_DONE) return Fail("index: listing chunks", error);
  return true;
}

bool StoreIndex::ReferencedChunkIds(std::vector<int64_t>* ids, std::string* error) {
  ids->clear();
  OneShot list;
  if (!Prepare("SELECT DISTINCT chunk_id FROM recipes ORDER BY chunk_id", &list.statement, error))
    return false;
  int step;
  while ((step = sqlite3_step(list.statement)) == SQLITE_ROW)
    ids->push_back(sqlite3_column_int64(list.statement, 0));
  if (step != SQLITE_DONE) return Fail("index: listing referenced chunks", error);
  return true;
}

bool StoreIndex::AllFiles(std::vector<StoredFile>* files, std::string* error) {
  files->clear();
  return SelectFiles("ORDER BY f.snapshot_id, f.name", -1, "index: listing files", files, error);
}

bool StoreIndex::SelectFiles(const std::string& where, int64_t snapshotId, const char* what,
                             std::vector<StoredFile>* files, std::string* error) {
  OneShot list;
  if (!Prepare((std::string("SELECT ") + kFileColumns + " FROM files f " + where).c_str(),
               &list.statement, error))
    return false;
  if (snapshotId >= 0) sqlite3_bind_int64(list.statement, 1, snapshotId);
  int step;
  while ((step = sqlite3_step(list.statement)) == SQLITE_ROW) {
    StoredFile file;
    ColumnFile(list.statement, 0, &file);
    files->push_back(std::move(file));
  }
  if (step != SQLITE_DONE) return Fail(what, error);
  return true;
}

bool StoreIndex::DanglingRecipeEntries(std::vector<std::array<int64_t, 3>>* entries,
                                       std::string* error) {
  entries->clear();
  OneShot list;
  if (!Prepare("SELECT r.file_id, r.seq, r.chunk_id FROM recipes r"
               " WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE c.id=r.chunk_id)"
               " OR r.file_id NOT IN (SELECT " GM_RECIPE_KEY " FROM files f)",
               &list.statement, error))
    return false;
  int step;
  while ((step = sqlite3_step(list.statement)) == SQLITE_ROW) {
    entries->push_back({sqlite3_column_int64(list.statement, 0),
                        sqlite3_column_int64(list.statement, 1),
                        sqlite3_column_int64(list.statement, 2)});
  }
  if (step != SQLITE_DONE) return Fail("index: checking recipes", error);
  return true;
}

bool StoreIndex::ApplyPrune(const std::vector<std::pair<int64_t, ChunkLocation>>& moved,
                            std::string* error) {
  if (!BeginWrite(error)) return false;
  RollbackOnThrow rollback(db_);
  auto fail = [&](const char* what) { return Abort(what, error); };
  OneShot move;
  if (!Prepare("UPDATE chunks SET pack=?2, offset=?3, raw_size=?4, stored_size=?5 WHERE id=?1",
               &move.statement, error))
    return fail("index: prune");
  if (sqlite3_exec(db_, "DELETE FROM chunks WHERE id NOT IN (SELECT chunk_id FROM recipes)",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("index: removing unused chunks");
  for (const auto& entry : moved) {
    StatementUse use(move.statement);
    sqlite3_bind_int64(move.statement, 1, entry.first);
    sqlite3_bind_int64(move.statement, 2, entry.second.pack);
    sqlite3_bind_int64(move.statement, 3, static_cast<int64_t>(entry.second.offset));
    sqlite3_bind_int64(move.statement, 4, entry.second.rawBytes);
    sqlite3_bind_int64(move.statement, 5, entry.second.storedBytes);
    if (sqlite3_step(move.statement) != SQLITE_DONE) return fail("index: moving a chunk");
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("index: commit");
  return true;
}

void StoreIndex::Compact() {
  EndLookups();
  if (readOnly_) return;
  sqlite3_exec(db_, "PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE);", nullptr,
               nullptr, nullptr);
}

bool StoreIndex::IntegrityCheck(std::vector<std::string>* problems, std::string* error) {
  EndLookups();
  problems->clear();
  OneShot check;
  if (!Prepare("PRAGMA integrity_check", &check.statement, error)) return false;
  int step;
  while ((step = sqlite3_step(check.statement)) == SQLITE_ROW) {
    std::string line = ColumnText(check.statement, 0);
    if (line != "ok") problems->push_back(line);
  }
  if (step != SQLITE_DONE) {
    problems->push_back(sqlite3_errmsg(db_));
  }
  return true;
}

bool StoreIndex::InsertSource(int64_t snapshotId, const SnapshotSource& source,
                              std::string* error) {
  OneShot insert;
  if (!Prepare("INSERT OR REPLACE INTO sources(snapshot_id, path, device, inode, size, mtime_ns,"
               " ctime_ns, form) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
               &insert.statement, error))
    return false;
  const FileIdentity& file = source.file;
  sqlite3_bind_int64(insert.statement, 1, snapshotId);
  sqlite3_bind_text(insert.statement, 2, file.path.data(), static_cast<int>(file.path.size()),
                    SQLITE_STATIC);
  // Device and inode numbers are unsigned 64-bit; they are kept as the
  // signed integers of the same bits.
  sqlite3_bind_int64(insert.statement, 3, static_cast<int64_t>(file.device));
  sqlite3_bind_int64(insert.statement, 4, static_cast<int64_t>(file.inode));
  sqlite3_bind_int64(insert.statement, 5, static_cast<int64_t>(file.size));
  sqlite3_bind_int64(insert.statement, 6, file.mtimeNs);
  sqlite3_bind_int64(insert.statement, 7, file.ctimeNs);
  sqlite3_bind_text(insert.statement, 8, source.form.data(), static_cast<int>(source.form.size()),
                    SQLITE_STATIC);
  if (sqlite3_step(insert.statement) != SQLITE_DONE)
    return Fail("index: recording where a snapshot came from", error);
  return true;
}

bool StoreIndex::RecordSource(int64_t snapshotId, const SnapshotSource& source,
                              std::string* error) {
  EndLookups();
  if (readOnly_) {
    *error = "the index is open for reading only";
    return false;
  }
  return InsertSource(snapshotId, source, error);
}

bool StoreIndex::SourceOf(int64_t snapshotId, SnapshotSource* source, bool* failed,
                          std::string* error) {
  EndLookups();
  *source = SnapshotSource();
  *failed = false;
  OneShot find;
  if (!Prepare("SELECT snapshot_id, path, device, inode, size, mtime_ns, ctime_ns, form"
               " FROM sources WHERE snapshot_id=?1",
               &find.statement, error)) {
    *failed = true;
    return false;
  }
  sqlite3_bind_int64(find.statement, 1, snapshotId);
  int step = sqlite3_step(find.statement);
  if (step == SQLITE_DONE) return false;
  if (step != SQLITE_ROW) {
    *failed = true;
    return Fail("index lookup", error);
  }
  FileIdentity& file = source->file;
  file.path = ColumnText(find.statement, 1);
  file.device = static_cast<uint64_t>(sqlite3_column_int64(find.statement, 2));
  file.inode = static_cast<uint64_t>(sqlite3_column_int64(find.statement, 3));
  file.size = static_cast<uint64_t>(sqlite3_column_int64(find.statement, 4));
  file.mtimeNs = sqlite3_column_int64(find.statement, 5);
  file.ctimeNs = sqlite3_column_int64(find.statement, 6);
  source->form = ColumnText(find.statement, 7);
  return RowMatches(sqlite3_column_int64(find.statement, 0) == snapshotId, failed, error);
}

bool StoreIndex::RepeatSnapshot(int64_t fromId, const SnapshotSource& source, int64_t* newId,
                                bool* stale, std::string* error) {
  *newId = 0;
  *stale = false;
  if (!BeginWrite(error)) return false;
  RollbackOnThrow rollback(db_);
  auto fail = [&](const char* what) { return Abort(what, error); };
  SnapshotInfo from;
  SnapshotInfo latest;
  bool failed = false;
  if (!FindSnapshot(fromId, &from, &failed, error) ||
      !LatestSnapshot(from.name, &latest, &failed, error) || latest.id != fromId) {
    // Gone, or another backup of the name committed since it was looked up.
    *stale = !failed;
    if (*stale) *error = "snapshot " + std::to_string(fromId) + " is no longer the latest";
    return fail(nullptr);
  }
  int64_t snapshotId = 0;
  if (!InsertSnapshot(from.name, NowSeconds(), &snapshotId))
    return fail("index: adding a snapshot");
  if (!ShareFiles(fromId, snapshotId, 0, error) || !InsertSource(snapshotId, source, error) ||
      !SealSnapshot(from.name, snapshotId, error))
    return fail(nullptr);
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("index: commit");
  *newId = snapshotId;
  return true;
}

bool StoreIndex::ReadTotals(StoreStats* totals, std::string* error) {
  EndLookups();
  *totals = StoreStats();
  OneShot sums;
  if (!Prepare("SELECT COUNT(*), COALESCE(SUM(stored_size),0), COALESCE(SUM(raw_size),0),"
               " (SELECT COALESCE(SUM(size),0) FROM files) FROM chunks",
               &sums.statement, error))
    return false;
  if (sqlite3_step(sums.statement) != SQLITE_ROW) return Fail("index: totals", error);
  totals->chunks = static_cast<uint64_t>(sqlite3_column_int64(sums.statement, 0));
  totals->storedBytes = static_cast<uint64_t>(sqlite3_column_int64(sums.statement, 1));
  totals->chunkBytes = static_cast<uint64_t>(sqlite3_column_int64(sums.statement, 2));
  totals->logicalBytes = static_cast<uint64_t>(sqlite3_column_int64(sums.statement, 3));
  return true;
}

}  // namespace grainmere_host
