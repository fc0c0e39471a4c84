// Figures the index keeps as its rows change, so that neither opening a
// store nor a backup's report reads every chunk row: the highest pack any
// row has named (meta 'highest-pack') and the store's totals (table
// totals). Triggers keep them, whoever writes the rows; an index made
// before they were kept has them set up, from one read of every row, the
// first time it is opened for writing.
#include "store/store_index.h"

#include "store/store_index_rows.h"

namespace grainmere_host {
namespace {

// The stored bytes of the chunk rows, each pack entry counted once: the
// chunks of a frame entry all name the whole entry, and the chunk rows at
// one place (chunks_by_place) tell whether a row is the entry's only one.
#define GM_OTHERS_AT(row, place) \
  "EXISTS(SELECT 1 FROM chunks WHERE pack=" place ".pack AND offset=" place ".offset AND id<>" row ".id)"

constexpr const char* kKeptFigures =
    "CREATE INDEX IF NOT EXISTS chunks_by_place ON chunks(pack, offset);"
    "CREATE TABLE IF NOT EXISTS totals(one INTEGER PRIMARY KEY CHECK(one=1),"
    " chunks INTEGER NOT NULL, chunk_bytes INTEGER NOT NULL, stored_bytes INTEGER NOT NULL,"
    " logical_bytes INTEGER NOT NULL);"
    // The highest pack never falls when rows go: a pack number once named
    // is not handed out again.
    "CREATE TRIGGER IF NOT EXISTS highest_pack_on_insert AFTER INSERT ON chunks"
    " WHEN NEW.pack > CAST((SELECT value FROM meta WHERE key='highest-pack') AS INTEGER)"
    " BEGIN UPDATE meta SET value=NEW.pack WHERE key='highest-pack'; END;"
    "CREATE TRIGGER IF NOT EXISTS highest_pack_on_move AFTER UPDATE OF pack ON chunks"
    " WHEN NEW.pack > CAST((SELECT value FROM meta WHERE key='highest-pack') AS INTEGER)"
    " BEGIN UPDATE meta SET value=NEW.pack WHERE key='highest-pack'; END;"
    "CREATE TRIGGER IF NOT EXISTS totals_on_chunk_insert AFTER INSERT ON chunks BEGIN"
    " UPDATE totals SET chunks=chunks+1, chunk_bytes=chunk_bytes+NEW.raw_size,"
    " stored_bytes=stored_bytes+CASE WHEN " GM_OTHERS_AT("NEW", "NEW") " THEN 0"
    " ELSE NEW.stored_size END; END;"
    "CREATE TRIGGER IF NOT EXISTS totals_on_chunk_delete AFTER DELETE ON chunks BEGIN"
    " UPDATE totals SET chunks=chunks-1, chunk_bytes=chunk_bytes-OLD.raw_size,"
    " stored_bytes=stored_bytes-CASE WHEN " GM_OTHERS_AT("OLD", "OLD") " THEN 0"
    " ELSE OLD.stored_size END; END;"
    "CREATE TRIGGER IF NOT EXISTS totals_on_chunk_update"
    " AFTER UPDATE OF pack, offset, raw_size, stored_size ON chunks BEGIN"
    " UPDATE totals SET chunk_bytes=chunk_bytes-OLD.raw_size+NEW.raw_size,"
    " stored_bytes=stored_bytes-CASE WHEN " GM_OTHERS_AT("OLD", "OLD") " THEN 0"
    " ELSE OLD.stored_size END+CASE WHEN " GM_OTHERS_AT("NEW", "NEW") " THEN 0"
    " ELSE NEW.stored_size END; END;"
    "CREATE TRIGGER IF NOT EXISTS totals_on_file_insert AFTER INSERT ON files BEGIN"
    " UPDATE totals SET logical_bytes=logical_bytes+NEW.size; END;"
    "CREATE TRIGGER IF NOT EXISTS totals_on_file_delete AFTER DELETE ON files BEGIN"
    " UPDATE totals SET logical_bytes=logical_bytes-OLD.size; END;"
    "CREATE TRIGGER IF NOT EXISTS totals_on_file_update AFTER UPDATE OF size ON files BEGIN"
    " UPDATE totals SET logical_bytes=logical_bytes-OLD.size+NEW.size; END;";

// Every trigger above; the figures are kept only while all are there.
constexpr int kKeepingTriggers = 8;

}  // namespace

bool StoreIndex::FiguresKept(bool* kept, std::string* error) {
  *kept = false;
  OneShot look;
  if (!Prepare("SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN"
               " ('highest_pack_on_insert', 'highest_pack_on_move', 'totals_on_chunk_insert',"
               " 'totals_on_chunk_delete', 'totals_on_chunk_update', 'totals_on_file_insert',"
               " 'totals_on_file_delete', 'totals_on_file_update')),"
               " (SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='chunks_by_place'),"
               " (SELECT COUNT(*) FROM meta WHERE key='highest-pack'),"
               " (SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='totals')",
               &look.statement, error))
    return false;
  if (sqlite3_step(look.statement) != SQLITE_ROW)
    return Fail("index: looking for the kept figures", error);
  if (sqlite3_column_int(look.statement, 0) != kKeepingTriggers ||
      sqlite3_column_int(look.statement, 1) != 1 || sqlite3_column_int(look.statement, 2) != 1 ||
      sqlite3_column_int(look.statement, 3) != 1)
    return true;
  OneShot row;
  if (!Prepare("SELECT COUNT(*) FROM totals", &row.statement, error)) return false;
  if (sqlite3_step(row.statement) != SQLITE_ROW)
    return Fail("index: looking for the kept figures", error);
  *kept = sqlite3_column_int(row.statement, 0) == 1;
  return true;
}

bool StoreIndex::KeepFigures(std::string* error) {
  if (!BeginWrite(error)) return false;
  RollbackOnThrow rollback(db_);
  uint32_t highest = 0;
  StoreStats totals;
  // The triggers go in first, in the same transaction, so that no row
  // lands between the reading and the keeping.
  if (sqlite3_exec(db_, kKeptFigures, nullptr, nullptr, nullptr) != SQLITE_OK)
    return Abort("index: keeping its figures", error);
  if (!ScanHighestPack(&highest, error) || !ScanTotals(&totals, error)) return Abort(nullptr, error);
  const std::string keep =
      "INSERT OR REPLACE INTO meta VALUES('highest-pack', " + std::to_string(highest) +
      ");INSERT OR REPLACE INTO totals VALUES(1, " + std::to_string(totals.chunks) + ", " +
      std::to_string(totals.chunkBytes) + ", " + std::to_string(totals.storedBytes) + ", " +
      std::to_string(totals.logicalBytes) + ")";
  if (sqlite3_exec(db_, keep.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return Abort("index: keeping its figures", error);
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Abort("index: keeping its figures", error);
  return true;
}

bool StoreIndex::EnsureFiguresKept(bool* kept, std::string* error) {
  EndLookups();
  if (!FiguresKept(kept, error)) return false;
  // A store whose writes go elsewhere keeps what its records make of it.
  if (*kept || readOnly_ || route_ != nullptr) return true;
  if (!KeepFigures(error)) return false;
  *kept = true;
  return true;
}

}  // namespace grainmere_host
