// What prune and check read and write of the index: every chunk row, what
// recipes name, the rows of a prune, compaction and SQLite's own check.
#include "store/store_index.h"

#include "store/store_index_rows.h"

namespace grainmere_host {

bool StoreIndex::ScanHighestPack(uint32_t* pack, std::string* error) {
  *pack = 0;
  OneShot scan;
  // MAX over no rows is NULL, which COALESCE turns into 0, so an index without chunks reports pack
  // 0. The aggregate gives a row even then, so a step without one is an error.
  if (!Prepare("SELECT COALESCE(MAX(pack), 0) FROM chunks", &scan.statement, error)) return false;
  if (sqlite3_step(scan.statement) != SQLITE_ROW)
    return Fail("index: reading the highest pack", error);
  *pack = static_cast<uint32_t>(sqlite3_column_int64(scan.statement, 0));
  return true;
}

// A false from EnsureFiguresKept is an error, while true with `kept` false means only that the
// figure has to be scanned for.
bool StoreIndex::HighestPack(uint32_t* pack, std::string* error) {
  *pack = 0;
  bool kept = false;
  if (!EnsureFiguresKept(&kept, error)) return false;
  if (!kept) return ScanHighestPack(pack, error);
  OneShot read;
  if (!Prepare("SELECT CAST(value AS INTEGER) FROM meta WHERE key='highest-pack'", &read.statement,
               error))
    return false;
  // Unlike the scan, this lookup can find no row; that is reported as a failure, not as pack 0.
  if (sqlite3_step(read.statement) != SQLITE_ROW)
    return Fail("index: reading the highest pack", error);
  *pack = static_cast<uint32_t>(sqlite3_column_int64(read.statement, 0));
  return true;
}

namespace {

// Steps `statement`, whose first six columns are a chunk row's (id, hash,
// pack, offset, raw_size, stored_size), giving each row and the statement
// to `visit` until it answers false. True when every row was visited.
bool VisitChunkRows(sqlite3_stmt* statement,
                    const std::function<bool(const ChunkRow&, sqlite3_stmt*)>& visit,
                    int* step) {
  while ((*step = sqlite3_step(statement)) == SQLITE_ROW) {
    ChunkRow row;
    row.id = sqlite3_column_int64(statement, 0);
    // A hash of the wrong length does not end the walk: the row is still visited, with hashValid
    // false, so the visitor must look at that flag before using the hash.
    row.hashValid = ColumnHash(statement, 1, &row.hash);
    ColumnLocation(statement, 2, &row.location);
    // Stopping here leaves *step at SQLITE_ROW and sets no error text.
    if (!visit(row, statement)) return false;
  }
  // A failed step also ends the loop and arrives here, so callers must compare *step with
  // SQLITE_DONE.
  return true;
}

}  // namespace

// Visits by id, or by pack and offset when `byPlace` is set, which lets a caller read packs front
// to back. If `visit` returns false the result is false with `error` left as the visitor made it.
bool StoreIndex::ForEachChunk(const std::function<bool(const ChunkRow&)>& visit,
                              std::string* error, bool byPlace) {
  OneShot list;
  if (!Prepare(byPlace ? "SELECT id, hash, pack, offset, raw_size, stored_size FROM chunks"
                         " ORDER BY pack, offset"
                       : "SELECT id, hash, pack, offset, raw_size, stored_size FROM chunks"
                         " ORDER BY id",
               &list.statement, error))
    return false;
  int step = SQLITE_DONE;
  if (!VisitChunkRows(list.statement, [&](const ChunkRow& row, sqlite3_stmt*) { return visit(row); },
                      &step))
    return false;
  if (step != SQLITE_DONE) return Fail("index: listing chunks", error);
  return true;
}

// Walks in pack order and tells `visit` whether a recipe names the chunk. The query works that out
// for each row, so the caller need not hold the set of ids that ReferencedChunkIds would give.
bool StoreIndex::ForEachChunkInPlace(const std::function<bool(const ChunkRow&, bool)>& visit,
                                     std::string* error) {
  // SQLite keeps the set of named chunks and the sort in its temporary
  // storage, which goes to a file past its cache, so memory stays bounded.
  OneShot list;
  if (!Prepare("SELECT id, hash, pack, offset, raw_size, stored_size,"
               " id IN (SELECT chunk_id FROM recipes) FROM chunks ORDER BY pack, offset",
               &list.statement, error))
    return false;
  int step = SQLITE_DONE;
  if (!VisitChunkRows(list.statement,
                      [&](const ChunkRow& row, sqlite3_stmt* statement) {
                        // Column 6 is the IN test, straight after the six columns VisitChunkRows
                        // reads itself.
                        return visit(row, sqlite3_column_int(statement, 6) != 0);
                      },
                      &step))
    return false;
  if (step != SQLITE_DONE) return Fail("index: listing chunks", error);
  return true;
}

// Gives each id once, in ascending order. After a failed step `ids` may hold only the first part
// of the list.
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
  // Checkpoint rows (snapshot ids below 0) belong to no snapshot.
  return SelectFiles("WHERE f.snapshot_id>=0 ORDER BY f.snapshot_id, f.name", -1,
                     "index: listing files", files, error);
}

// Appends to `files` without clearing it. `where` becomes part of the SQL text, and a `snapshotId`
// of 0 or more is bound to its ?1; AllFiles passes -1 because its clause has no parameter.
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

// Reports a recipe row when its chunk is missing or when no file reads it. Files are matched by
// recipe key: a file with id 9 and recipe_of 4 reads key 4, so rows under 4 are in use through it,
// while rows under 9 need some other file that reads them.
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

// `moved` pairs a chunk id with its new location. An id that the delete has just removed matches
// no row, and its UPDATE still ends in SQLITE_DONE, so such an entry is passed over silently.
bool StoreIndex::ApplyPrune(const std::vector<std::pair<int64_t, ChunkLocation>>& moved,
                            std::string* error) {
  return WriteTransaction(WriteKind::kPrune, error, [&]() {
    auto fail = [&](const char* what) { return Abort(what, error); };
    OneShot move;
    if (!Prepare("UPDATE chunks SET pack=?2, offset=?3, raw_size=?4, stored_size=?5 WHERE id=?1",
                 &move.statement, error))
      return fail("index: prune");
    // This runs before the damaged_chunks delete, which keeps only ids still in chunks; the other
    // way round, records of the chunks removed here would stay.
    if (sqlite3_exec(db_, "DELETE FROM chunks WHERE id NOT IN (SELECT chunk_id FROM recipes)",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail("index: removing unused chunks");
    // A record of damage goes with its row: a later row may take the id.
    if (hasDamagedChunks_ &&
        sqlite3_exec(db_,
                     "DELETE FROM damaged_chunks WHERE chunk_id NOT IN (SELECT id FROM chunks)",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail("index: removing unused chunks");
    for (const auto& entry : moved) {
      // Resets the statement at the end of each turn, as SQLite refuses new bindings on one that
      // has been stepped and not reset.
      StatementUse use(move.statement);
      sqlite3_bind_int64(move.statement, 1, entry.first);
      sqlite3_bind_int64(move.statement, 2, entry.second.pack);
      sqlite3_bind_int64(move.statement, 3, static_cast<int64_t>(entry.second.offset));
      sqlite3_bind_int64(move.statement, 4, entry.second.rawBytes);
      sqlite3_bind_int64(move.statement, 5, entry.second.storedBytes);
      if (sqlite3_step(move.statement) != SQLITE_DONE) return fail("index: moving a chunk");
    }
    return true;
  });
}

// The vacuum's own page changes go through the write-ahead log, so the truncating checkpoint comes
// second. Results are ignored: a failure costs space, not content.
void StoreIndex::Compact() {
  EndLookups();
  if (readOnly_) return;
  sqlite3_exec(db_, "PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE);", nullptr,
               nullptr, nullptr);
}

// Lighter than Compact: a passive checkpoint copies what it can without waiting for other
// connections, and does not shorten the log file.
void StoreIndex::TrimLog() {
  EndLookups();
  if (readOnly_) return;
  sqlite3_exec(db_, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr);
}

void StoreIndex::LimitCache(int kib) {
  if (db_ == nullptr) return;
  // A negative cache_size is in KiB, a positive one in pages: 2048 gives -2048, a cache of 2 MiB.
  const std::string pragma = "PRAGMA cache_size=-" + std::to_string(kib);
  sqlite3_exec(db_, pragma.c_str(), nullptr, nullptr, nullptr);
}

// An empty `problems` with a true result means SQLite answered "ok". A check that breaks off
// midway is itself listed as a problem and still returns true; false means the check could not be
// prepared.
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

}  // namespace grainmere_host
