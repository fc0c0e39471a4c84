// The index's record of damaged chunks: chunks that a check or a read
// found missing or not matching their names. Such a chunk counts as not
// stored for a backup, which stores it again; the first new copy takes the
// chunk's row over, so that every recipe naming it reads the sound copy.
#include "store/store_index.h"

#include "store/store_index_rows.h"

namespace grainmere_host {
const char* const kDamagedChunksTable =
    "CREATE TABLE IF NOT EXISTS damaged_chunks(chunk_id INTEGER PRIMARY KEY,"
    " reason TEXT NOT NULL)";

bool StoreIndex::EnsureDamagedChunks(std::string* error) {
  OneShot find;
  if (!Prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='damaged_chunks'",
               &find.statement, error))
    return false;
  int step = sqlite3_step(find.statement);
  if (step != SQLITE_ROW && step != SQLITE_DONE) return Fail("index", error);
  hasDamagedChunks_ = step == SQLITE_ROW;
  // A store made before damage was recorded gains the table at its first
  // open for writing; one that cannot be made now (a full disk) leaves the
  // store as it was, every chunk counting as sound.
  if (!hasDamagedChunks_ && !readOnly_) {
    std::string ignored;
    hasDamagedChunks_ = Exec(kDamagedChunksTable, &ignored);
  }
  return true;
}

bool StoreIndex::MarkDamaged(const std::vector<std::pair<int64_t, std::string>>& chunks,
                             size_t* marked, std::string* error) {
  *marked = 0;
  if (chunks.empty()) return true;
  if (!hasDamagedChunks_) {
    *error = "the index cannot record damaged chunks";
    return false;
  }
  return WriteTransaction(WriteKind::kDamage, error, [&]() {
    *marked = 0;
    OneShot insert;
    if (!Prepare("INSERT OR IGNORE INTO damaged_chunks(chunk_id, reason)"
                 " SELECT id, ?2 FROM chunks WHERE id=?1",
                 &insert.statement, error))
      return Abort(nullptr, error);
    for (const auto& chunk : chunks) {
      StatementUse use(insert.statement);
      sqlite3_bind_int64(insert.statement, 1, chunk.first);
      sqlite3_bind_text(insert.statement, 2, chunk.second.data(),
                        static_cast<int>(chunk.second.size()), SQLITE_STATIC);
      if (sqlite3_step(insert.statement) != SQLITE_DONE)
        return Abort("index: recording a damaged chunk", error);
      *marked += static_cast<size_t>(sqlite3_changes(db_));
    }
    return true;
  });
}

bool StoreIndex::RemoveUnusedDamaged(uint64_t* removed, std::string* error) {
  *removed = 0;
  if (!hasDamagedChunks_) return true;
  return WriteTransaction(WriteKind::kDamage, error, [&]() {
    if (sqlite3_exec(db_,
                     "DELETE FROM chunks WHERE id IN (SELECT chunk_id FROM damaged_chunks)"
                     " AND id NOT IN (SELECT chunk_id FROM recipes)",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      return Abort("index: removing damaged chunks", error);
    *removed = static_cast<uint64_t>(sqlite3_changes(db_));
    if (sqlite3_exec(db_,
                     "DELETE FROM damaged_chunks WHERE chunk_id NOT IN (SELECT id FROM chunks)",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      return Abort("index: removing damaged chunks", error);
    return true;
  });
}

bool StoreIndex::NamesDamagedChunk(int64_t snapshotId, bool* damaged, std::string* error) {
  *damaged = false;
  if (!hasDamagedChunks_) return true;
  OneShot find;
  if (!Prepare("SELECT 1 FROM files f JOIN recipes r ON r.file_id=" GM_RECIPE_KEY
               " JOIN damaged_chunks d ON d.chunk_id=r.chunk_id WHERE f.snapshot_id=?1 LIMIT 1",
               &find.statement, error))
    return false;
  sqlite3_bind_int64(find.statement, 1, snapshotId);
  int step = sqlite3_step(find.statement);
  if (step != SQLITE_ROW && step != SQLITE_DONE) return Fail("index: finding damaged chunks", error);
  *damaged = step == SQLITE_ROW;
  return true;
}

const char* StoreIndex::HealChunk(const ChunkHash& hash, const ChunkLocation& location,
                                  int64_t id) {
  if (!hasDamagedChunks_) return nullptr;
  {
    StatementUse use(healChunk_);
    sqlite3_bind_int64(healChunk_, 1, id);
    sqlite3_bind_int64(healChunk_, 2, location.pack);
    sqlite3_bind_int64(healChunk_, 3, static_cast<int64_t>(location.offset));
    sqlite3_bind_int64(healChunk_, 4, location.rawBytes);
    sqlite3_bind_int64(healChunk_, 5, location.storedBytes);
    BindHash(healChunk_, 6, hash);
    if (sqlite3_step(healChunk_) != SQLITE_DONE) return "index: healing a chunk";
  }
  if (sqlite3_changes(db_) == 0) return nullptr;  // the row was sound
  StatementUse use(unmarkDamaged_);
  sqlite3_bind_int64(unmarkDamaged_, 1, id);
  if (sqlite3_step(unmarkDamaged_) != SQLITE_DONE) return "index: healing a chunk";
  return nullptr;
}

}  // namespace grainmere_host
