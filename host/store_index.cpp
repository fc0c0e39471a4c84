/*
 * Keeps a store's index in an SQLite database: which chunks exist and where they lie in the packs,
 * which files exist, and the ordered list of chunks that makes up each file. Create writes the
 * empty tables, and Open checks the format and prepares the statements that the other methods
 * reuse. FindChunk leaves a read transaction open across calls, so each method that needs its own
 * view or transaction calls EndLookups first. Commit makes all its changes in one write
 * transaction, which is rolled back when a step fails.
 */
#include "host/store_index.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "host/platform/host_file.h"

namespace grainmere_host {
namespace {

// Create stores this text and Open demands an exact match, so changing it makes existing stores
// unreadable. It is pasted into SQL between single quotes and must not contain one.
constexpr const char* kFormat = "grainmere-store 1";

// Ends a statement's use on every path: reset and unbind.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  // The reset ends the statement's read, which would otherwise hold its view of the database open.
  // Clearing the bindings drops pointers to the caller's memory, which were bound without a copy.
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// A statement prepared for one use, finalized on every path.
class OneShot {
 public:
  OneShot() = default;
  // Finalizing a null statement does nothing, so a failed Prepare needs no special case.
  ~OneShot() { sqlite3_finalize(statement); }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  sqlite3_stmt* statement = nullptr;
};

// SQLITE_STATIC makes SQLite keep the pointer and not a copy: `hash` has to stay alive and
// unchanged until the statement is reset or rebound.
void BindHash(sqlite3_stmt* statement, int index, const ChunkHash& hash) {
  sqlite3_bind_blob(statement, index, hash.bytes.data(), static_cast<int>(hash.bytes.size()),
                    SQLITE_STATIC);
}

bool ColumnHash(sqlite3_stmt* statement, int column, ChunkHash* hash) {
  // The length must match exactly, so a damaged row can neither overrun the hash nor leave part of
  // it unset. A NULL column has length 0 and fails here too.
  if (sqlite3_column_bytes(statement, column) != static_cast<int>(hash->bytes.size())) return false;
  const void* blob = sqlite3_column_blob(statement, column);
  if (blob == nullptr) return false;
  std::memcpy(hash->bytes.data(), blob, hash->bytes.size());
  return true;
}

// Reads four neighbouring columns in the order pack, offset, raw size, stored size. FindChunk
// passes 1 because the id comes before them; LoadRecipe passes 2 because id and hash do. A changed
// SELECT list must keep this order.
void ColumnLocation(sqlite3_stmt* statement, int first, ChunkLocation* location) {
  location->pack = static_cast<uint32_t>(sqlite3_column_int64(statement, first));
  location->offset = static_cast<uint64_t>(sqlite3_column_int64(statement, first + 1));
  location->rawBytes = static_cast<uint32_t>(sqlite3_column_int64(statement, first + 2));
  location->storedBytes = static_cast<uint32_t>(sqlite3_column_int64(statement, first + 3));
}

// The UNIQUE hash is what lets Commit insert with OR IGNORE. Row ids handed out by SQLite start at
// 1, which leaves 0 free to mean "no row yet". The key of recipes is also its storage order, so
// the chunks of one file lie together by seq. No foreign keys are declared: Commit itself has to
// delete a file's recipe along with the file.
const char* const kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE chunks(id INTEGER PRIMARY KEY, hash BLOB NOT NULL UNIQUE,"
    " pack INTEGER NOT NULL, offset INTEGER NOT NULL, raw_size INTEGER NOT NULL,"
    " stored_size INTEGER NOT NULL);"
    "CREATE TABLE files(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    " size INTEGER NOT NULL, committed_at INTEGER NOT NULL);"
    "CREATE TABLE recipes(file_id INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " chunk_id INTEGER NOT NULL, PRIMARY KEY(file_id, seq)) WITHOUT ROWID;";

}  // namespace

// The order matters: sqlite3_close refuses a connection that still has unfinalized statements.
StoreIndex::~StoreIndex() {
  EndLookups();
  Finalize();
  if (db_ != nullptr) sqlite3_close(db_);
}

void StoreIndex::Finalize() {
  // A statement added to the class has to be listed here as well. Entries that Open never reached
  // are null, which sqlite3_finalize accepts.
  for (sqlite3_stmt** s : {&findChunk_, &findFile_, &loadRecipe_, &insertChunk_, &chunkIdOf_,
                           &deleteRecipe_, &deleteFile_, &insertFile_, &insertRecipe_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
}

// Returns false in every case, so callers can return it directly. Call it before any further
// SQLite call on db_, which could replace the message.
bool StoreIndex::Fail(const char* what, std::string* error) {
  *error = std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "no database");
  return false;
}

// Runs several statements separated by semicolons and stops at the first that fails. The message
// is allocated by SQLite and is freed here; freeing null is harmless.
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

bool StoreIndex::Create(const std::string& path, ChunkerKind chunker, std::string* error) {
  if (StatPath(path) != PathKind::kMissing) {
    *error = path + " exists already";
    return false;
  }
  // A local index owns the connection, so each return below closes it. SQLite normally hands back
  // a handle even when opening fails, and Fail takes its message from that.
  StoreIndex index;
  if (sqlite3_open_v2(path.c_str(), &index.db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return index.Fail(("cannot make " + path).c_str(), error);
  // The journal mode cannot be switched to WAL inside a transaction, so this runs before the BEGIN
  // below.
  if (!index.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error)) return false;
  // Tables and meta rows are made in one transaction: an interrupted creation leaves no half-built
  // schema behind.
  std::string sql = std::string("BEGIN;") + kSchema + "INSERT INTO meta VALUES('format','" +
                    kFormat + "');" + "INSERT INTO meta VALUES('chunker','" + ChunkerName(chunker) +
                    "');COMMIT;";
  return index.Exec(sql.c_str(), error);
}

bool StoreIndex::Open(const std::string& path, ChunkerKind* chunker, std::string* error) {
  if (StatPath(path) != PathKind::kFile) {
    *error = "no store index " + path;
    return false;
  }
  // Without SQLITE_OPEN_CREATE, a file that vanished after the check above is an error and not a
  // new empty database. NOMUTEX means that this connection must not be used by two threads at
  // once.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    return Fail(("cannot open " + path).c_str(), error);
  sqlite3_busy_timeout(db_, 30000);
  // WAL mode is recorded in the database file, but synchronous belongs to the connection and has
  // to be set at each open.
  if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error)) return false;
  OneShot meta;
  if (!Prepare("SELECT key, value FROM meta", &meta.statement, error)) return false;
  std::map<std::string, std::string> values;
  int step;
  while ((step = sqlite3_step(meta.statement)) == SQLITE_ROW) {
    const unsigned char* key = sqlite3_column_text(meta.statement, 0);
    const unsigned char* value = sqlite3_column_text(meta.statement, 1);
    if (key != nullptr && value != nullptr)
      values[reinterpret_cast<const char*>(key)] = reinterpret_cast<const char*>(value);
  }
  if (step != SQLITE_DONE) return Fail("index", error);
  if (values["format"] != kFormat || !ParseChunkerName(values["chunker"], chunker)) {
    *error = path + " is not the index of a store";
    return false;
  }
  // The chain stops at the first statement that cannot be prepared; those made before it are
  // finalized by the destructor.
  return Prepare("SELECT id, pack, offset, raw_size, stored_size FROM chunks WHERE hash=?1",
                 &findChunk_, error) &&
         Prepare("SELECT id, size FROM files WHERE name=?1", &findFile_, error) &&
         Prepare(
             "SELECT c.id, c.hash, c.pack, c.offset, c.raw_size, c.stored_size"
             " FROM recipes r JOIN chunks c ON c.id=r.chunk_id"
             " WHERE r.file_id=?1 ORDER BY r.seq",
             &loadRecipe_, error) &&
         Prepare(
             "INSERT OR IGNORE INTO chunks(hash, pack, offset, raw_size, stored_size)"
             " VALUES(?1, ?2, ?3, ?4, ?5)",
             &insertChunk_, error) &&
         Prepare("SELECT id FROM chunks WHERE hash=?1", &chunkIdOf_, error) &&
         Prepare("DELETE FROM recipes WHERE file_id=?1", &deleteRecipe_, error) &&
         Prepare("DELETE FROM files WHERE id=?1", &deleteFile_, error) &&
         Prepare("INSERT INTO files(name, size, committed_at) VALUES(?1, ?2, ?3)", &insertFile_,
                 error) &&
         Prepare("INSERT INTO recipes(file_id, seq, chunk_id) VALUES(?1, ?2, ?3)", &insertRecipe_,
                 error);
}

// The count is above zero exactly while FindChunk's transaction is open. Clearing it makes a
// second call do nothing, which Commit and ReadStats rely on.
void StoreIndex::EndLookups() {
  if (lookupsInTransaction_ == 0) return;
  lookupsInTransaction_ = 0;
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

// A false result has two meanings: with *failed false the chunk is simply not in the index, with
// *failed true the lookup broke and *error says why.
bool StoreIndex::FindChunk(const ChunkHash& hash, int64_t* chunkId, ChunkLocation* location,
                           bool* failed, std::string* error) {
  *failed = false;
  constexpr int kLookupsPerTransaction = 512;
  // Up to 512 lookups share one read transaction, which saves starting one for each; the 513th
  // call ends it and begins another. Until then, rows committed by other connections stay
  // invisible.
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

bool StoreIndex::FindFile(const std::string& name, StoredFile* file, bool* failed,
                          std::string* error) {
  // Ends the lookup transaction so that the newest committed state is read. Inside Commit this
  // does nothing, because Commit has already ended it; otherwise it would commit a half-made
  // change.
  EndLookups();
  *failed = false;
  StatementUse use(findFile_);
  sqlite3_bind_text(findFile_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  int step = sqlite3_step(findFile_);
  if (step == SQLITE_DONE) return false;
  if (step != SQLITE_ROW) {
    *failed = true;
    return Fail("index lookup", error);
  }
  file->id = sqlite3_column_int64(findFile_, 0);
  file->name = name;
  file->size = static_cast<uint64_t>(sqlite3_column_int64(findFile_, 1));
  return true;
}

bool StoreIndex::LoadRecipe(int64_t fileId, std::vector<RecipeChunk>* recipe, std::string* error) {
  EndLookups();
  recipe->clear();
  StatementUse use(loadRecipe_);
  sqlite3_bind_int64(loadRecipe_, 1, fileId);
  int step;
  // Rows come in seq order, so the position in *recipe is the chunk's position in the file. After
  // a failure *recipe may hold the first part only.
  while ((step = sqlite3_step(loadRecipe_)) == SQLITE_ROW) {
    RecipeChunk chunk;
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
  OneShot list;
  if (!Prepare("SELECT id, name, size FROM files ORDER BY name", &list.statement, error))
    return false;
  int step;
  while ((step = sqlite3_step(list.statement)) == SQLITE_ROW) {
    StoredFile file;
    file.id = sqlite3_column_int64(list.statement, 0);
    const unsigned char* name = sqlite3_column_text(list.statement, 1);
    file.name = name != nullptr ? reinterpret_cast<const char*>(name) : "";
    file.size = static_cast<uint64_t>(sqlite3_column_int64(list.statement, 2));
    files->push_back(std::move(file));
  }
  if (step != SQLITE_DONE) return Fail("index: listing", error);
  return true;
}

bool StoreIndex::Commit(const std::vector<FileToCommit>& files,
                        const std::vector<std::string>& remove, std::string* error) {
  // SQLite has no nested transactions, so an open lookup transaction would make the BEGIN below
  // fail.
  EndLookups();
  // IMMEDIATE takes the write lock at the start. Any wait for another writer happens here, and not
  // in the middle of the work, where a read transaction may be unable to turn into a write.
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  auto fail = [&](const char* what) {
    // The message is fetched before ROLLBACK, which would replace it.
    Fail(what, error);
    char* ignored = nullptr;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, &ignored);
    sqlite3_free(ignored);
    return false;
  };
  auto removeFile = [&](const std::string& name) {
    StoredFile old;
    bool failed = false;
    // A name that is not in the index counts as removed; only a failed lookup returns false.
    if (!FindFile(name, &old, &failed, error)) return !failed;
    {
      // The recipe rows go first, while the file's id is known. SQLite may give the id of a
      // deleted row to the next one: if the file with the highest id, 5, is replaced, the new row
      // is 5 again, and leftover rows would clash on (file_id, seq). Chunk rows are left in place.
      StatementUse use(deleteRecipe_);
      sqlite3_bind_int64(deleteRecipe_, 1, old.id);
      if (sqlite3_step(deleteRecipe_) != SQLITE_DONE) return false;
    }
    StatementUse use(deleteFile_);
    sqlite3_bind_int64(deleteFile_, 1, old.id);
    return sqlite3_step(deleteFile_) == SQLITE_DONE;
  };
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Shared by all files of this commit, so a new chunk used by two of them is inserted once.
  std::map<ChunkHash, int64_t> added;  // chunks given a row in this transaction
  std::set<std::string> kept;
  for (const FileToCommit& file : files) {
    kept.insert(file.name);
    std::vector<int64_t> ids;
    ids.reserve(file.recipe->size());
    for (const RecipeChunk& chunk : *file.recipe) {
      // A nonzero id goes into the recipe as it is, so it must name an existing chunk row. Take
      // new chunks A, B, A: if A gets row 7 and B row 8, ids becomes 7, 8, 7, with two chunk rows
      // and three recipe rows.
      if (chunk.chunkId != 0) {
        ids.push_back(chunk.chunkId);
        continue;
      }
      auto known = added.find(chunk.hash);
      if (known != added.end()) {
        ids.push_back(known->second);
        continue;
      }
      {
        // When a row with this hash exists already, the insert is ignored and the older row keeps
        // its location.
        StatementUse use(insertChunk_);
        BindHash(insertChunk_, 1, chunk.hash);
        sqlite3_bind_int64(insertChunk_, 2, chunk.location.pack);
        sqlite3_bind_int64(insertChunk_, 3, static_cast<int64_t>(chunk.location.offset));
        sqlite3_bind_int64(insertChunk_, 4, chunk.location.rawBytes);
        sqlite3_bind_int64(insertChunk_, 5, chunk.location.storedBytes);
        if (sqlite3_step(insertChunk_) != SQLITE_DONE) return fail("index: adding a chunk");
      }
      // The id is looked up by hash because an ignored insert does not update
      // sqlite3_last_insert_rowid.
      StatementUse use(chunkIdOf_);
      BindHash(chunkIdOf_, 1, chunk.hash);
      if (sqlite3_step(chunkIdOf_) != SQLITE_ROW) return fail("index: finding a chunk");
      int64_t id = sqlite3_column_int64(chunkIdOf_, 0);
      added.emplace(chunk.hash, id);
      ids.push_back(id);
    }
    // The old row has to go before the insert, since names are unique. A name given twice in
    // `files` therefore ends up with the later entry.
    if (!removeFile(file.name)) return fail("index: replacing a file");
    int64_t fileId;
    {
      StatementUse use(insertFile_);
      sqlite3_bind_text(insertFile_, 1, file.name.data(), static_cast<int>(file.name.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(insertFile_, 2, static_cast<int64_t>(file.size));
      sqlite3_bind_int64(insertFile_, 3, now);
      if (sqlite3_step(insertFile_) != SQLITE_DONE) return fail("index: adding a file");
      fileId = sqlite3_last_insert_rowid(db_);
    }
    for (size_t seq = 0; seq < ids.size(); ++seq) {
      StatementUse use(insertRecipe_);
      sqlite3_bind_int64(insertRecipe_, 1, fileId);
      sqlite3_bind_int64(insertRecipe_, 2, static_cast<int64_t>(seq));
      sqlite3_bind_int64(insertRecipe_, 3, ids[seq]);
      if (sqlite3_step(insertRecipe_) != SQLITE_DONE) return fail("index: adding a recipe");
    }
  }
  for (const std::string& name : remove) {
    // A name that is both stored and removed in the same call stays: the new content wins.
    if (kept.count(name) == 0 && !removeFile(name)) return fail("index: removing a file");
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("index: commit");
  return true;
}

bool StoreIndex::ReadStats(StoreStats* stats, std::string* error) {
  EndLookups();
  *stats = StoreStats();
  // One read transaction around the three queries, so that the totals and the per-file figures
  // describe the same state even if another connection commits in between.
  if (!Exec("BEGIN", error)) return false;
  // Wraps each return after BEGIN. Its argument is evaluated first, so Fail reads its message
  // before the COMMIT runs.
  auto done = [&](bool ok) {
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return ok;
  };
  OneShot meta;
  if (!Prepare("SELECT value FROM meta WHERE key='chunker'", &meta.statement, error))
    return done(false);
  if (sqlite3_step(meta.statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(meta.statement, 0);
    if (text != nullptr) ParseChunkerName(reinterpret_cast<const char*>(text), &stats->chunker);
  }
  OneShot totals;
  // SUM over no rows is NULL, which COALESCE turns into 0 for an empty store. Each chunk row
  // counts once here, however many recipes use it.
  if (!Prepare("SELECT COUNT(*), COALESCE(SUM(stored_size),0), COALESCE(SUM(raw_size),0),"
               " (SELECT COALESCE(SUM(size),0) FROM files) FROM chunks",
               &totals.statement, error))
    return done(false);
  if (sqlite3_step(totals.statement) != SQLITE_ROW) return done(Fail("index: totals", error));
  stats->chunks = static_cast<uint64_t>(sqlite3_column_int64(totals.statement, 0));
  stats->storedBytes = static_cast<uint64_t>(sqlite3_column_int64(totals.statement, 1));
  stats->chunkBytes = static_cast<uint64_t>(sqlite3_column_int64(totals.statement, 2));
  stats->logicalBytes = static_cast<uint64_t>(sqlite3_column_int64(totals.statement, 3));
  OneShot perFile;
  // For a recipe A, B, A this counts 3 chunks and 2 distinct ones, and adds the sizes of A and B
  // once each. A chunk shared by two files counts in full for both, so the per-file sums can
  // exceed the store's total.
  if (!Prepare("SELECT f.name, f.size,"
               " (SELECT COUNT(*) FROM recipes WHERE file_id=f.id),"
               " (SELECT COUNT(DISTINCT chunk_id) FROM recipes WHERE file_id=f.id),"
               " (SELECT COALESCE(SUM(c.stored_size),0) FROM chunks c WHERE c.id IN"
               "   (SELECT chunk_id FROM recipes WHERE file_id=f.id)),"
               " (SELECT COALESCE(SUM(c.raw_size),0) FROM chunks c WHERE c.id IN"
               "   (SELECT chunk_id FROM recipes WHERE file_id=f.id))"
               " FROM files f ORDER BY f.name",
               &perFile.statement, error))
    return done(false);
  int step;
  while ((step = sqlite3_step(perFile.statement)) == SQLITE_ROW) {
    FileStats file;
    const unsigned char* name = sqlite3_column_text(perFile.statement, 0);
    file.name = name != nullptr ? reinterpret_cast<const char*>(name) : "";
    file.logicalBytes = static_cast<uint64_t>(sqlite3_column_int64(perFile.statement, 1));
    file.chunks = static_cast<uint64_t>(sqlite3_column_int64(perFile.statement, 2));
    file.distinctChunks = static_cast<uint64_t>(sqlite3_column_int64(perFile.statement, 3));
    file.storedBytes = static_cast<uint64_t>(sqlite3_column_int64(perFile.statement, 4));
    file.distinctBytes = static_cast<uint64_t>(sqlite3_column_int64(perFile.statement, 5));
    stats->files.push_back(std::move(file));
  }
  if (step != SQLITE_DONE) return done(Fail("index: per-file figures", error));
  return done(true);
}

}  // namespace grainmere_host
