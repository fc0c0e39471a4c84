// The index's writes of snapshots: a commit of files with their chunks and
// recipes in one transaction, and forgetting snapshots.
#include "store/store_index.h"

#include <map>
#include <set>
#include <utility>

#include "store/recipe_hash.h"
#include "store/snapshot_names.h"
#include "store/store_index_rows.h"

namespace grainmere_host {

// Gives a snapshot made up of side files alone the other side files of the latest earlier snapshot
// of the same name. It runs inside the commit's transaction, after the snapshot's own rows are in
// and before SealSnapshot, so that the size and digest cover the carried files too.
bool StoreIndex::CarrySideFile(const SnapshotToCommit& snapshot, int64_t snapshotId,
                               std::string* error) {
  std::set<std::string> names;
  for (const FileToCommit& file : snapshot.files) {
    // One file that is not a side file ends the carrying for the whole snapshot, and that counts
    // as success.
    if (!IsSideFileName(file.name)) return true;
    names.insert(file.name);
  }
  OneShot previous;
  // The new snapshot's own row is already in the table under this name; id<?2 keeps it from being
  // found as its own predecessor.
  if (!Prepare("SELECT id FROM snapshots WHERE name=?1 AND id<?2 ORDER BY id DESC LIMIT 1",
               &previous.statement, error))
    return false;
  sqlite3_bind_text(previous.statement, 1, snapshot.name.data(),
                    static_cast<int>(snapshot.name.size()), SQLITE_STATIC);
  sqlite3_bind_int64(previous.statement, 2, snapshotId);
  int step = sqlite3_step(previous.statement);
  // The first snapshot of a name has nothing to carry from.
  if (step == SQLITE_DONE) return true;
  if (step != SQLITE_ROW) return Fail("index: finding the latest snapshot", error);
  int64_t previousId = sqlite3_column_int64(previous.statement, 0);
  std::vector<StoredFile> files;
  if (!SelectFiles("WHERE f.snapshot_id=?1", previousId, "index: reading the latest snapshot",
                   &files, error))
    return false;
  for (const StoredFile& file : files) {
    // A side file the commit brings itself wins over the earlier one. If the commit holds side
    // file A and the previous snapshot held A, B and an ordinary file, just B is carried.
    if (names.count(file.name) != 0 || !IsSideFileName(file.name)) continue;
    if (!ShareFiles(file.snapshotId, snapshotId, file.id, error)) return false;
  }
  return true;
}

// Adds rows to the target snapshot that repeat name, size and hash of the source rows and point
// through recipe_of at the recipe already stored, so no recipe rows are copied. An onlyFileId of 0
// takes every file of the source snapshot. It must run inside an open write transaction.
bool StoreIndex::ShareFiles(int64_t fromSnapshotId, int64_t toSnapshotId, int64_t onlyFileId,
                            std::string* error) {
  // Without ?4 (a folder store) the index numbers the rows itself; a
  // shared store's rows take the ids it hands out, in the same order.
  OneShot share;
  // ROW_NUMBER counts from 1, hence the -1: with ?4 at 50, three files get the ids 50, 51 and 52.
  // An unbound ?4 is NULL, which makes the whole sum NULL, and SQLite then chooses the id.
  if (!Prepare("INSERT INTO files(id, snapshot_id, name, size, sha256, recipe_of)"
               " SELECT ?4 + ROW_NUMBER() OVER (ORDER BY f.id) - 1, ?2, f.name, f.size, f.sha256, "
               GM_RECIPE_KEY " FROM files f WHERE f.snapshot_id=?1 AND (?3=0 OR f.id=?3) ORDER BY f.id",
               &share.statement, error))
    return false;
  sqlite3_bind_int64(share.statement, 1, fromSnapshotId);
  sqlite3_bind_int64(share.statement, 2, toSnapshotId);
  sqlite3_bind_int64(share.statement, 3, onlyFileId);
  if (route_ != nullptr) {
    OneShot count;
    // The condition has to match that of the insert, as this count decides how many ids are
    // reserved for it.
    if (!Prepare("SELECT COUNT(*) FROM files f WHERE f.snapshot_id=?1 AND (?2=0 OR f.id=?2)",
                 &count.statement, error))
      return false;
    sqlite3_bind_int64(count.statement, 1, fromSnapshotId);
    sqlite3_bind_int64(count.statement, 2, onlyFileId);
    if (sqlite3_step(count.statement) != SQLITE_ROW)
      return Fail("index: sharing the files of a snapshot", error);
    const int64_t rows = sqlite3_column_int64(count.statement, 0);
    // With no rows to copy no ids are taken; the 1 merely differs from 0, which stands for
    // failure, and the insert then adds nothing.
    const int64_t first = rows > 0 ? route_->TakeRowIds(static_cast<uint64_t>(rows)) : 1;
    if (first == 0) {
      *error = "index: no row ids for the files of a snapshot";
      return false;
    }
    sqlite3_bind_int64(share.statement, 4, first);
  }
  if (sqlite3_step(share.statement) != SQLITE_DONE)
    return Fail("index: sharing the files of a snapshot", error);
  return true;
}

// Writes all the given snapshots and checkpoints in one transaction, so either all of them are
// stored or none. The caller's ids and the row counts of the checkpoints are updated after the
// transaction has succeeded. known may be null; it spares inserts for chunks whose ids the caller
// can already look up.
bool StoreIndex::Commit(const std::vector<SnapshotToCommit>& snapshots, std::vector<int64_t>* ids,
                        std::string* error, const ChunkIdLookup* known) {
  std::vector<int64_t> made;
  // Checkpoints written here: their rows and entries once this commits.
  std::vector<std::pair<const FileToCommit*, int64_t>> checkpoints;
  // The recipe hash of a file with a checkpoint, its checkpoint's entries
  // and then its own, taken once: the transaction may run more than once.
  for (const SnapshotToCommit& snapshot : snapshots) {
    if (snapshot.checkpoint) continue;
    for (const FileToCommit& file : snapshot.files) {
      // InsertFile reads finalHash for this kind of content hash alone, so other files skip the
      // work.
      if (file.checkpoint == nullptr || file.contentHash.kind() != ContentHashKind::kXxh3) continue;
      FeedRecipeHash(*file.recipe, &file.checkpoint->recipeHash);
      file.checkpoint->finalHash = file.checkpoint->recipeHash.Finish();
    }
  }
  const bool committed = WriteTransaction(WriteKind::kSnapshot, error, [&]() {
    auto fail = [&](const char* what) { return Abort(what, error); };
    // Taken once per run, so all snapshots of one commit carry the same time.
    const int64_t now = NowSeconds();
    // A run that was given up may have left entries here; without clearing, a second run would
    // report snapshots and checkpoints twice.
    made.clear();
    checkpoints.clear();
    // Lives inside the transaction's function on purpose: ids handed out by a run that was rolled
    // back name no rows, so a new run must start with an empty map.
    ChunkIdMap added;  // chunks given a row here
    for (const SnapshotToCommit& snapshot : snapshots) {
      // A checkpoint makes no snapshot row and adds nothing to made. Three entries of which the
      // second is a checkpoint therefore yield two ids, not three.
      if (snapshot.checkpoint) {
        for (const FileToCommit& file : snapshot.files) {
          std::vector<int64_t> chunkIds;
          int64_t fileId = 0;
          const char* failed = ChunkIdsOf(*file.recipe, known, &added, &chunkIds);
          if (failed == nullptr) failed = AddToCheckpoint(file, chunkIds, &fileId);
          if (failed != nullptr) return fail(failed);
          checkpoints.emplace_back(&file, fileId);
        }
        continue;
      }
      int64_t snapshotId = 0;
      if (!InsertSnapshot(snapshot.name, now, &snapshotId)) return fail("index: adding a snapshot");
      // Where the called method has filled in error itself, fail gets a null text so as not to
      // replace that message.
      if (snapshot.origin != nullptr && !InsertOrigin(snapshotId, *snapshot.origin, error))
        return fail(nullptr);
      for (const FileToCommit& file : snapshot.files) {
        std::vector<int64_t> chunkIds;
        const char* failed = ChunkIdsOf(*file.recipe, known, &added, &chunkIds);
        if (failed == nullptr) failed = InsertFile(snapshotId, file, chunkIds);
        if (failed != nullptr) return fail(failed);
      }
      if (snapshot.carrySideFile && !CarrySideFile(snapshot, snapshotId, error)) return fail(nullptr);
      // Sealing comes last because it reads the stored file rows back; a file added after it would
      // be missing from the size and the digest.
      if (!SealSnapshot(snapshot.name, snapshotId, error)) return fail(nullptr);
      made.push_back(snapshotId);
    }
    return true;
  });
  if (!committed) return false;
  // The rows hold the index's own numbers; the shift is added once, after the commit, to the ids
  // given to the caller.
  if (route_ != nullptr) {
    for (int64_t& id : made) id += route_->SnapshotIdShift();
  }
  if (ids != nullptr) *ids = made;
  // Memory follows the index just on success. A checkpoint with 100 rows that was given 40 more
  // now counts 140, and the next write to that file starts at seq 140.
  for (const auto& written : checkpoints) {
    FileCheckpoint* checkpoint = written.first->checkpoint;
    checkpoint->fileId = written.second;
    checkpoint->rows += written.first->recipe->size();
    FeedRecipeHash(*written.first->recipe, &checkpoint->recipeHash);
  }
  return true;
}

// Returns false without a message; Commit supplies the text.
bool StoreIndex::InsertSnapshot(const std::string& name, int64_t time, int64_t* snapshotId) {
  StatementUse use(insertSnapshot_);
  // SQLITE_STATIC means SQLite does not copy the text. That holds here because name outlives the
  // step below.
  sqlite3_bind_text(insertSnapshot_, 1, name.data(), static_cast<int>(name.size()),
                    SQLITE_STATIC);
  // A shared store's ids come from its records; a folder's from the index.
  if (route_ != nullptr) sqlite3_bind_int64(insertSnapshot_, 3, route_->TakeSnapshotId());
  sqlite3_bind_int64(insertSnapshot_, 2, time);
  if (sqlite3_step(insertSnapshot_) != SQLITE_DONE) return false;
  *snapshotId = sqlite3_last_insert_rowid(db_);
  return true;
}

// Gives the chunk a row, or finds the one it has, and puts the row's id in id. Returns null on
// success and otherwise the text of the failure, which the caller passes to Abort.
const char* StoreIndex::InsertChunk(const ChunkHash& hash, const ChunkLocation& location,
                                    int64_t* id) {
  {
    StatementUse use(insertChunk_);
    BindHash(insertChunk_, 1, hash);
    if (route_ != nullptr) {
      // The id is taken before it is known whether the chunk is new, so a chunk that turns out to
      // have a row leaves a gap in the numbers.
      const int64_t taken = route_->TakeRowIds(1);
      if (taken == 0) return "index: no row id for a chunk";
      sqlite3_bind_int64(insertChunk_, 6, taken);
    }
    sqlite3_bind_int64(insertChunk_, 2, location.pack);
    sqlite3_bind_int64(insertChunk_, 3, static_cast<int64_t>(location.offset));
    sqlite3_bind_int64(insertChunk_, 4, location.rawBytes);
    sqlite3_bind_int64(insertChunk_, 5, location.storedBytes);
    if (sqlite3_step(insertChunk_) != SQLITE_DONE) return "index: adding a chunk";
  }
  // An insert that met an existing hash ends without error but changes no row.
  // sqlite3_last_insert_rowid would then name some earlier insert, so the count has to be checked
  // first.
  if (sqlite3_changes(db_) == 1) {
    *id = sqlite3_last_insert_rowid(db_);
    return nullptr;
  }
  // Another backup committed the same chunk since it was looked up, or
  // the row is that of a damaged copy, which this one replaces.
  {
    StatementUse use(chunkIdOf_);
    BindHash(chunkIdOf_, 1, hash);
    if (sqlite3_step(chunkIdOf_) != SQLITE_ROW) return "index: finding a chunk";
    *id = sqlite3_column_int64(chunkIdOf_, 0);
  }
  // The id found above stays the answer, so the recipe being written refers to the existing row.
  return HealChunk(hash, location, *id);
}

// Fills chunkIds with one id per recipe entry, in recipe order. An id is sought in the entry
// itself, then through known, then among the chunks added by this commit; what remains gets a row.
// For the recipe A, B, A with B known as 7, the first pass gives 0, 7, 0, and once A is inserted
// as row 12 the result is 12, 7, 12.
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
    // The map is shared by all files of the commit, so a chunk that an earlier file brought in is
    // not inserted again.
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
    // The entry goes in with 0 and InsertChunk writes the real id straight into it. If that fails
    // the entry is removed, so that a 0 is never taken for a row id.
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

// Adds chunks without any recipe and returns their ids at the same positions as the chunks. A
// chunk listed twice gets the same id twice, since the second insert finds the first one's row.
bool StoreIndex::AddChunks(const std::vector<std::pair<ChunkHash, ChunkLocation>>& chunks,
                           std::vector<int64_t>* ids, std::string* error) {
  return WriteTransaction(WriteKind::kSnapshot, error, [&]() {
    // Reset inside the function, so that a repeated run starts from zeros.
    ids->assign(chunks.size(), 0);
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (const char* failed = InsertChunk(chunks[i].first, chunks[i].second, &(*ids)[i]))
        return Abort(failed, error);
    }
    return true;
  });
}

// Stores one file of a snapshot: it claims the file's checkpoint row or inserts a new one, writes
// the recipe rows that are still missing, and then drops leftover checkpoints of the same name.
// Returns null or the text of the failure.
const char* StoreIndex::InsertFile(int64_t snapshotId, const FileToCommit& file,
                                   const std::vector<int64_t>& chunkIds) {
  static const std::vector<RecipeChunk> kNoChunks;
  const std::vector<RecipeChunk>& recipe = file.recipe != nullptr ? *file.recipe : kNoChunks;
  FileCheckpoint* checkpoint = file.checkpoint;
  ChunkHash recipeHash;
  // With a checkpoint, recipe holds just the entries since the last checkpoint, so hashing it
  // alone would miss the earlier ones; finalHash, which Commit prepared, covers both.
  if (file.contentHash.kind() == ContentHashKind::kXxh3)
    recipeHash = checkpoint != nullptr ? checkpoint->finalHash : RecipeHash(recipe);
  // A checkpoint that was never written has the id 0, and its file takes the path of a new row.
  int64_t fileId = checkpoint != nullptr ? checkpoint->fileId : 0;
  uint64_t first = checkpoint != nullptr ? checkpoint->rows : 0;
  if (fileId != 0) {
    // The checkpoint row becomes the snapshot's file row, keeping the
    // recipe rows it holds.
    OneShot claim;
    std::string ignored;
    // A negative snapshot_id marks a checkpoint row. The condition keeps this update from moving a
    // file that already belongs to a snapshot.
    if (!Prepare("UPDATE files SET snapshot_id=?2, size=?3, sha256=?4"
                 " WHERE id=?1 AND snapshot_id<0",
                 &claim.statement, &ignored))
      return "index: adding a file";
    sqlite3_bind_int64(claim.statement, 1, fileId);
    sqlite3_bind_int64(claim.statement, 2, snapshotId);
    sqlite3_bind_int64(claim.statement, 3, static_cast<int64_t>(file.size));
    BindFileHashes(claim.statement, 4, file.contentHash, recipeHash);
    if (sqlite3_step(claim.statement) != SQLITE_DONE) return "index: adding a file";
    // An update that matches no row is no error to SQLite, so a missing checkpoint shows in the
    // count alone. Going on would leave recipe rows without a file.
    if (sqlite3_changes(db_) != 1) return "index: the checkpoint of a file being committed is gone";
  } else {
    StatementUse use(insertFile_);
    sqlite3_bind_int64(insertFile_, 1, snapshotId);
    sqlite3_bind_text(insertFile_, 2, file.name.data(), static_cast<int>(file.name.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insertFile_, 3, static_cast<int64_t>(file.size));
    BindFileHashes(insertFile_, 4, file.contentHash, recipeHash);
    if (route_ != nullptr) {
      const int64_t taken = route_->TakeRowIds(1);
      if (taken == 0) return "index: no row id for a file";
      sqlite3_bind_int64(insertFile_, 5, taken);
    }
    if (sqlite3_step(insertFile_) != SQLITE_DONE) return "index: adding a file";
    fileId = sqlite3_last_insert_rowid(db_);
  }
  // The new entries continue behind those the checkpoint holds; for a new file first is 0.
  if (const char* failed = PutRecipeRows(fileId, first, chunkIds)) return failed;
  // Checkpoints of a stopped backup of the same name are done with now
  // (a name is written by one writer at a time).
  OneShot stale;
  std::string ignored;
  // Recipes go before the file rows, because the inner select finds them through those rows. The
  // id just written is left out of both deletes.
  if (!Prepare("DELETE FROM recipes WHERE file_id IN"
               " (SELECT id FROM files WHERE snapshot_id<0 AND name=?1 AND id<>?2)",
               &stale.statement, &ignored))
    return "index: dropping old checkpoints";
  sqlite3_bind_text(stale.statement, 1, file.name.data(), static_cast<int>(file.name.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(stale.statement, 2, fileId);
  if (sqlite3_step(stale.statement) != SQLITE_DONE) return "index: dropping old checkpoints";
  OneShot staleRows;
  if (!Prepare("DELETE FROM files WHERE snapshot_id<0 AND name=?1 AND id<>?2",
               &staleRows.statement, &ignored))
    return "index: dropping old checkpoints";
  sqlite3_bind_text(staleRows.statement, 1, file.name.data(), static_cast<int>(file.name.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(staleRows.statement, 2, fileId);
  if (sqlite3_step(staleRows.statement) != SQLITE_DONE) return "index: dropping old checkpoints";
  return nullptr;
}

// Appends a recipe part to a file's checkpoint and makes its row at the first call. The new id
// goes back through fileId and not into the checkpoint, which Commit updates once the transaction
// has succeeded.
const char* StoreIndex::AddToCheckpoint(const FileToCommit& file,
                                        const std::vector<int64_t>& chunkIds, int64_t* fileId) {
  *fileId = file.checkpoint->fileId;
  if (*fileId == 0) {
    // Below every snapshot id, and below the snapshot ids of the other
    // checkpoint rows, which were made when the highest file id was lower.
    OneShot make;
    std::string ignored;
    // With 41 as the highest file id the row gets the snapshot id -42, and with no files at all
    // -1. Size 0 and the empty hash stay until InsertFile claims the row.
    if (!Prepare("INSERT INTO files(id, snapshot_id, name, size, sha256)"
                 " VALUES(?2, -1 - (SELECT COALESCE(MAX(id), 0) FROM files), ?1, 0, x'')",
                 &make.statement, &ignored))
      return "index: adding a checkpoint";
    sqlite3_bind_text(make.statement, 1, file.name.data(), static_cast<int>(file.name.size()),
                      SQLITE_STATIC);
    if (route_ != nullptr) {
      const int64_t taken = route_->TakeRowIds(1);
      if (taken == 0) return "index: no row id for a checkpoint";
      sqlite3_bind_int64(make.statement, 2, taken);
    }
    if (sqlite3_step(make.statement) != SQLITE_DONE) return "index: adding a checkpoint";
    *fileId = sqlite3_last_insert_rowid(db_);
  }
  return PutRecipeRows(*fileId, file.checkpoint->rows, chunkIds);
}

// Makes the recipe of fileId, from seq first on, exactly chunkIds; rows below first are left
// alone. With first at 140 and ten ids, the rows written are 140 to 149.
const char* StoreIndex::PutRecipeRows(int64_t fileId, uint64_t first,
                                      const std::vector<int64_t>& chunkIds) {
  {
    // Rows past `first` are those of a checkpoint whose file was changed
    // below it since.
    OneShot drop;
    std::string ignored;
    // Without this the inserts could meet old rows at the same seq, or a shorter recipe could keep
    // an old tail.
    if (!Prepare("DELETE FROM recipes WHERE file_id=?1 AND seq>=?2", &drop.statement, &ignored))
      return "index: adding a recipe";
    sqlite3_bind_int64(drop.statement, 1, fileId);
    sqlite3_bind_int64(drop.statement, 2, static_cast<int64_t>(first));
    if (sqlite3_step(drop.statement) != SQLITE_DONE) return "index: adding a recipe";
  }
  // Whole groups of rows go in one statement each, which costs less than
  // a statement a row; the rest one by one.
  size_t seq = 0;
  const int64_t base = static_cast<int64_t>(first);
  // The condition lets full groups through and nothing else. Were a group 4 rows, ten ids would
  // make groups at 0 and 4 and leave 8 and 9 to the loop below.
  for (; seq + kRecipeRowsPerInsert <= chunkIds.size(); seq += kRecipeRowsPerInsert) {
    StatementUse use(insertRecipes_);
    for (size_t i = 0; i < kRecipeRowsPerInsert; ++i) {
      // Each row takes three parameters and SQLite counts them from 1, so row 2 of a group uses 7,
      // 8 and 9.
      int column = static_cast<int>(3 * i);
      sqlite3_bind_int64(insertRecipes_, column + 1, fileId);
      sqlite3_bind_int64(insertRecipes_, column + 2, base + static_cast<int64_t>(seq + i));
      sqlite3_bind_int64(insertRecipes_, column + 3, chunkIds[seq + i]);
    }
    if (sqlite3_step(insertRecipes_) != SQLITE_DONE) return "index: adding a recipe";
  }
  for (; seq < chunkIds.size(); ++seq) {
    StatementUse use(insertRecipe_);
    sqlite3_bind_int64(insertRecipe_, 1, fileId);
    sqlite3_bind_int64(insertRecipe_, 2, base + static_cast<int64_t>(seq));
    sqlite3_bind_int64(insertRecipe_, 3, chunkIds[seq]);
    if (sqlite3_step(insertRecipe_) != SQLITE_DONE) return "index: adding a recipe";
  }
  return nullptr;
}

// Stores the total size and the digest of a snapshot. Both come from the file rows as the index
// now holds them, not from what the caller asked to commit, so carried files are included.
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

// Removes the given snapshots of one name in a single transaction, so one unknown id leaves all of
// them in place. An id listed twice fails as well, because its row is already gone the second
// time. An empty list succeeds.
bool StoreIndex::Forget(const std::string& name, const std::vector<int64_t>& ids,
                        std::string* error) {
  return WriteTransaction(WriteKind::kForget, error, [&]() {
    auto fail = [&](const char* what) { return Abort(what, error); };
    for (int64_t id : ids) {
      SnapshotInfo snapshot;
      {
        StatementUse use(findSnapshot_);
        sqlite3_bind_int64(findSnapshot_, 1, id);
        int step = sqlite3_step(findSnapshot_);
        if (step != SQLITE_ROW && step != SQLITE_DONE) return fail("index lookup");
        if (step == SQLITE_ROW) ColumnSnapshot(findSnapshot_, 0, &snapshot);
        // A snapshot of another name is refused with the same message as a missing one. The name
        // is compared after a row was found, as snapshot is not filled otherwise.
        if (step == SQLITE_DONE || snapshot.name != name) {
          *error = name + " has no snapshot " + std::to_string(id);
          return fail(nullptr);
        }
      }
      // A recipe goes with the last file row that reads it: rows of later
      // snapshots may share the recipes of this one's files.
      const std::string key = std::to_string(id);
      // The file rows go before the recipes are checked, or they would count as their own users.
      // Say file 5 of snapshot 1 owns a recipe and file 9 of snapshot 2 has recipe_of 5.
      // Forgetting snapshot 1 keeps recipe 5 because of file 9; forgetting snapshot 2 afterwards
      // finds no user left and deletes it. The temporary table outlives each round, so it is
      // emptied first.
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
          key + "; DELETE FROM origins WHERE snapshot_id=" + key +
          "; DELETE FROM snapshots WHERE id=" + key + ";";
      // sqlite3_exec stops at the first statement that fails; aborting the transaction then undoes
      // those that ran before it.
      if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("index: removing a snapshot");
    }
    return true;
  });
}

}  // namespace grainmere_host
