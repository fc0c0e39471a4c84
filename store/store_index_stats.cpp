// The index's figures of what the store holds.
#include "store/store_index.h"

#include "store/store_index_rows.h"

// The stored bytes of the chunk rows, each entry counted once: the chunks
// of a frame entry all name the whole entry.
#define GM_STORED_ONCE                                                                     \
  "(SELECT COALESCE(SUM(s),0) FROM (SELECT MAX(stored_size) AS s FROM chunks"              \
  " GROUP BY pack, offset))"

namespace grainmere_host {

// Adds up what the store holds, as totals and as figures for each file. ReadStats runs its queries
// in one transaction, so the chunker, the totals and the files describe the same state of the
// index, and it lists files only from the highest snapshot id of each name. ReadTotals gives just
// the four sums, from the kept totals row or, where figures are not kept, through ScanTotals.
bool StoreIndex::ReadStats(StoreStats* stats, std::string* error) {
  EndLookups();
  *stats = StoreStats();
  if (!Exec("BEGIN", error)) return false;
  // Every return after BEGIN goes through here, or the connection would stay inside the
  // transaction. In done(Fail(...)) the argument is evaluated first, so the error is recorded
  // before COMMIT runs.
  auto done = [&](bool ok) {
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return ok;
  };
  OneShot meta;
  if (!Prepare("SELECT value FROM meta WHERE key='chunker'", &meta.statement, error))
    return done(false);
  // Without a chunker row, stats->chunker keeps its default and the call goes on.
  if (sqlite3_step(meta.statement) == SQLITE_ROW)
    ParseChunkerName(ColumnText(meta.statement, 0), &stats->chunker);
  stats->compression = compression_;
  OneShot totals;
  // Three chunks at pack 2, offset 100 with stored_size 900 and one at offset 1000 with 50 give
  // 950 stored bytes, not 2750. raw_size is summed over every chunk row, and size over every file
  // row, whatever its snapshot.
  if (!Prepare("SELECT COUNT(*), " GM_STORED_ONCE ", COALESCE(SUM(raw_size),0),"
               " (SELECT COALESCE(SUM(size),0) FROM files) FROM chunks",
               &totals.statement, error))
    return done(false);
  if (sqlite3_step(totals.statement) != SQLITE_ROW) return done(Fail("index: totals", error));
  stats->chunks = static_cast<uint64_t>(sqlite3_column_int64(totals.statement, 0));
  stats->storedBytes = static_cast<uint64_t>(sqlite3_column_int64(totals.statement, 1));
  stats->chunkBytes = static_cast<uint64_t>(sqlite3_column_int64(totals.statement, 2));
  stats->logicalBytes = static_cast<uint64_t>(sqlite3_column_int64(totals.statement, 3));
  OneShot files;
  // A recipe naming chunks 7, 7 and 9 counts 3 chunks and 2 distinct, and distinct bytes adds the
  // raw sizes of 7 and 9 once each. Stored bytes takes an entry whole even if the file uses one
  // chunk of it, so files sharing entries can add up to more than the store's total.
  if (!Prepare("SELECT f.name, f.size,"
               " (SELECT COUNT(*) FROM recipes WHERE file_id=" GM_RECIPE_KEY "),"
               " (SELECT COUNT(DISTINCT chunk_id) FROM recipes WHERE file_id=" GM_RECIPE_KEY "),"
               // Each entry that holds chunks of the file counted once.
               " (SELECT COALESCE(SUM(s),0) FROM (SELECT MAX(c.stored_size) AS s FROM chunks c"
               "   WHERE c.id IN (SELECT chunk_id FROM recipes WHERE file_id=" GM_RECIPE_KEY ")"
               "   GROUP BY c.pack, c.offset)),"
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

// Needs no transaction of its own, since a single statement sees one state of the index. The sums
// must stay the same as those in ReadStats.
bool StoreIndex::ScanTotals(StoreStats* totals, std::string* error) {
  *totals = StoreStats();
  OneShot sums;
  if (!Prepare("SELECT COUNT(*), " GM_STORED_ONCE ", COALESCE(SUM(raw_size),0),"
               " (SELECT COALESCE(SUM(size),0) FROM files) FROM chunks",
               &sums.statement, error))
    return false;
  // With no chunks the aggregates still give one row, so an empty store reads as zeros.
  if (sqlite3_step(sums.statement) != SQLITE_ROW) return Fail("index: totals", error);
  totals->chunks = static_cast<uint64_t>(sqlite3_column_int64(sums.statement, 0));
  totals->storedBytes = static_cast<uint64_t>(sqlite3_column_int64(sums.statement, 1));
  totals->chunkBytes = static_cast<uint64_t>(sqlite3_column_int64(sums.statement, 2));
  totals->logicalBytes = static_cast<uint64_t>(sqlite3_column_int64(sums.statement, 3));
  return true;
}

bool StoreIndex::ReadTotals(StoreStats* totals, std::string* error) {
  *totals = StoreStats();
  bool kept = false;
  if (!EnsureFiguresKept(&kept, error)) return false;
  // Not kept is no error: the same four figures are then computed from the tables, at the cost of
  // a full scan.
  if (!kept) return ScanTotals(totals, error);
  OneShot read;
  if (!Prepare("SELECT chunks, stored_bytes, chunk_bytes, logical_bytes FROM totals",
               &read.statement, error))
    return false;
  // A missing totals row is a failure, so it cannot pass for an empty store.
  if (sqlite3_step(read.statement) != SQLITE_ROW) return Fail("index: totals", error);
  totals->chunks = static_cast<uint64_t>(sqlite3_column_int64(read.statement, 0));
  totals->storedBytes = static_cast<uint64_t>(sqlite3_column_int64(read.statement, 1));
  totals->chunkBytes = static_cast<uint64_t>(sqlite3_column_int64(read.statement, 2));
  totals->logicalBytes = static_cast<uint64_t>(sqlite3_column_int64(read.statement, 3));
  return true;
}

}  // namespace grainmere_host
