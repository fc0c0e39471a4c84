// The index's lookups: chunks by hash, snapshots, files and their recipes.
#include "store/store_index.h"

#include <algorithm>

#include "store/snapshot_names.h"
#include "store/store_index_rows.h"

namespace grainmere_host {

// Reads chunks, snapshots, files and recipes out of the index. FindChunk runs many lookups inside
// one read transaction, counted by lookupsInTransaction_; the other reads end that transaction
// through EndLookups before running their own query. A file asked for by name alone goes through
// LatestSnapshot and then the lookup by snapshot id. The single-row lookups that take a failed
// flag return false both for no row and for an error, so a caller must read failed to tell them
// apart.
bool StoreIndex::FindChunk(const ChunkHash& hash, int64_t* chunkId, ChunkLocation* location,
                           bool* failed, std::string* error) {
  *failed = false;
  // The first 512 calls share one transaction; the 513th finds the count at 512, ends the
  // transaction and begins a new one, leaving the count at 1.
  constexpr int kLookupsPerTransaction = 512;
  if (lookupsInTransaction_ >= kLookupsPerTransaction) EndLookups();
  if (lookupsInTransaction_ == 0 &&
      sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *failed = true;
    return Fail("index lookup", error);
  }
  // Counted only once BEGIN has succeeded, so after a failed BEGIN the count is still 0 and the
  // next call tries to begin again.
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
  // An open read transaction can go on showing the database as it was when the transaction first
  // read, so it is ended before this query.
  EndLookups();
  *failed = false;
  StatementUse use(latestSnapshot_);
  // SQLITE_STATIC has SQLite read the caller's bytes in place, so name must stay unchanged while
  // the statement is stepped.
  sqlite3_bind_text(latestSnapshot_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  int step = sqlite3_step(latestSnapshot_);
  if (step == SQLITE_DONE) return false;
  if (step != SQLITE_ROW) {
    *failed = true;
    return Fail("index lookup", error);
  }
  ColumnSnapshot(latestSnapshot_, 0, snapshot);
  // The row is checked against the name asked for, so a row that does not answer the question is
  // not simply taken as found.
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

// Only the newest snapshot of the name is searched: a file that an older snapshot holds and the
// newest lacks is not found.
bool StoreIndex::FindFile(const std::string& fileName, StoredFile* file, bool* failed,
                          std::string* error) {
  SnapshotInfo latest;
  if (!LatestSnapshot(SnapshotNameOf(fileName), &latest, failed, error)) return false;
  return FindFile(latest.id, fileName, file, failed, error);
}

// Chunks are appended as they are read, so after a false return the recipe may hold only its first
// part and must not be used. No rows at all gives true and an empty recipe.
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

// Reads a recipe in parts: the caller passes nextSeq back as fromSeq until a part comes back
// empty. With rows 0 to 4 and most at 2, the calls yield 0-1, 2-3 and 4, with nextSeq at 2, 4 and
// 5; the next call yields nothing and leaves 5. A file id with no rows also gives an empty part
// and true.
bool StoreIndex::LoadRecipePart(int64_t fileId, int64_t fromSeq, size_t most,
                                std::vector<RecipeChunk>* part, int64_t* nextSeq,
                                std::string* error) {
  EndLookups();
  part->clear();
  *nextSeq = fromSeq;
  OneShot read;
  // The text depends on hasDamagedChunks_, because a statement naming a table that does not exist
  // cannot be prepared; the constant 0 keeps column 7 in place. The LEFT JOIN keeps a recipe row
  // whose chunk row is gone, so that it is reported below rather than silently dropped from the
  // file.
  const std::string sql =
      std::string("SELECT r.seq, c.id, c.hash, c.pack, c.offset, c.raw_size, c.stored_size, ") +
      (hasDamagedChunks_ ? "c.id IN (SELECT chunk_id FROM damaged_chunks)" : "0") +
      " FROM files f JOIN recipes r ON r.file_id=" GM_RECIPE_KEY
      " LEFT JOIN chunks c ON c.id=r.chunk_id WHERE f.id=?1 AND r.seq>=?2 ORDER BY r.seq LIMIT ?3";
  if (!Prepare(sql.c_str(), &read.statement, error)) return false;
  sqlite3_bind_int64(read.statement, 1, fileId);
  sqlite3_bind_int64(read.statement, 2, fromSeq);
  sqlite3_bind_int64(read.statement, 3, static_cast<sqlite3_int64>(most));
  int step;
  while ((step = sqlite3_step(read.statement)) == SQLITE_ROW) {
    RecipeChunk chunk;
    *nextSeq = sqlite3_column_int64(read.statement, 0) + 1;
    if (sqlite3_column_type(read.statement, 1) == SQLITE_NULL) {
      *error = "index: a recipe names a chunk the index does not hold";
      return false;
    }
    // A chunk recorded as damaged is there, but not to be named again.
    const bool damaged = sqlite3_column_int64(read.statement, 7) != 0;
    // Only the id is withheld, as 0; the hash and location are still filled in. A caller must test
    // for 0 before using the id.
    chunk.chunkId = damaged ? 0 : sqlite3_column_int64(read.statement, 1);
    if (!ColumnHash(read.statement, 2, &chunk.hash)) {
      *error = "index: a chunk row has a malformed hash";
      return false;
    }
    ColumnLocation(read.statement, 3, &chunk.location);
    part->push_back(chunk);
  }
  if (step != SQLITE_DONE) return Fail("index: reading a recipe", error);
  return true;
}

bool StoreIndex::HighestChunkId(int64_t* id, std::string* error) {
  EndLookups();
  *id = 0;
  OneShot highest;
  if (!Prepare("SELECT MAX(id) FROM chunks", &highest.statement, error)) return false;
  int step = sqlite3_step(highest.statement);
  // MAX without GROUP BY yields one row even for an empty table, so anything but a row is an
  // error.
  if (step != SQLITE_ROW) return Fail("index: the highest chunk row", error);
  *id = sqlite3_column_int64(highest.statement, 0);  // NULL, for no rows, reads as 0
  return true;
}

// A missing row is no failure: the result is true with present false, and hash is left untouched.
bool StoreIndex::ChunkNameAt(int64_t id, bool* present, ChunkHash* hash, std::string* error) {
  EndLookups();
  *present = false;
  OneShot row;
  if (!Prepare("SELECT hash FROM chunks WHERE id=?1", &row.statement, error)) return false;
  sqlite3_bind_int64(row.statement, 1, id);
  int step = sqlite3_step(row.statement);
  if (step == SQLITE_DONE) return true;
  if (step != SQLITE_ROW) return Fail("index: a chunk row", error);
  if (!ColumnHash(row.statement, 0, hash)) {
    *error = "index: a chunk row has a malformed hash";
    return false;
  }
  *present = true;
  return true;
}

// Visits in rising id order, so passing highest back as afterId carries on where this call
// stopped. With ids 3, 5 and 9 and afterId 3, it visits 5 and 9 and sets highest to 9. Names
// visited before an error stay visited, and highest then gives the last of them.
bool StoreIndex::VisitChunkNames(int64_t afterId, const std::function<void(const ChunkHash&)>& visit,
                                 int64_t* highest, std::string* error) {
  EndLookups();
  *highest = afterId;
  OneShot rows;
  if (!Prepare("SELECT id, hash FROM chunks WHERE id>?1 ORDER BY id", &rows.statement, error))
    return false;
  sqlite3_bind_int64(rows.statement, 1, afterId);
  int step;
  while ((step = sqlite3_step(rows.statement)) == SQLITE_ROW) {
    ChunkHash hash;
    if (!ColumnHash(rows.statement, 1, &hash)) {
      *error = "index: a chunk row has a malformed hash";
      return false;
    }
    visit(hash);
    *highest = sqlite3_column_int64(rows.statement, 0);
  }
  if (step != SQLITE_DONE) return Fail("index: reading the chunk names", error);
  return true;
}

// Rounds down to whole KiB, but never below 1: 10,000,000 bytes become 9765, and 500 bytes become
// 1.
bool StoreIndex::SetCacheBytes(uint64_t bytes, std::string* error) {
  EndLookups();
  // A negative cache size is in KiB.
  const std::string sql = "PRAGMA cache_size=-" + std::to_string(std::max<uint64_t>(bytes >> 10, 1));
  return Exec(sql.c_str(), error);
}

bool StoreIndex::ListFiles(std::vector<StoredFile>* files, std::string* error) {
  EndLookups();
  files->clear();
  // The highest id under each name picks its newest snapshot. This clause has no ?1, so -1 fills
  // the place where SnapshotFiles passes an id.
  return SelectFiles(
      "WHERE f.snapshot_id IN (SELECT MAX(id) FROM snapshots GROUP BY name) ORDER BY f.name", -1,
      "index: listing", files, error);
}

bool StoreIndex::ListSnapshots(const std::string& name, std::vector<SnapshotInfo>* snapshots,
                               std::string* error) {
  EndLookups();
  snapshots->clear();
  OneShot list;
  const std::string sql = "SELECT " + snapshotColumns_ + " FROM snapshots s" +
                          (name.empty() ? "" : " WHERE s.name=?1") + " ORDER BY s.id";
  if (!Prepare(sql.c_str(), &list.statement, error))
    return false;
  // An empty name lists every snapshot; the statement then has no ?1 to bind.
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

// The return value tells whether the rows could be read, and sound tells what they showed: a
// snapshot recording 3 files with 2 rows left gives true with sound false. One with no files is
// never sound. The digest is taken over the files in name order, as SnapshotFiles returns them,
// and only once the cheaper checks have passed.
bool StoreIndex::SnapshotSound(const SnapshotInfo& snapshot, bool* sound, std::string* error) {
  *sound = false;
  std::vector<StoredFile> files;
  if (!SnapshotFiles(snapshot.id, &files, error)) return false;
  *sound = snapshot.digestValid && !files.empty() && files.size() == snapshot.files &&
           FilesDigest(snapshot.name, files) == snapshot.digest;
  return true;
}

}  // namespace grainmere_host
