// Where snapshots came from: the records of their sources and origins, and
// a snapshot of an unchanged source made from the files of an earlier one.
#include "store/store_index.h"

#include "store/store_index_rows.h"

namespace grainmere_host {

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

bool StoreIndex::InsertOrigin(int64_t snapshotId, const SnapshotOrigin& origin,
                              std::string* error) {
  OneShot insert;
  if (!Prepare("INSERT OR REPLACE INTO origins(snapshot_id, path, host, changed_while_read)"
               " VALUES(?1, ?2, ?3, ?4)",
               &insert.statement, error))
    return false;
  sqlite3_bind_int64(insert.statement, 1, snapshotId);
  sqlite3_bind_text(insert.statement, 2, origin.path.data(), static_cast<int>(origin.path.size()),
                    SQLITE_STATIC);
  sqlite3_bind_text(insert.statement, 3, origin.host.data(), static_cast<int>(origin.host.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(insert.statement, 4, origin.changedWhileRead ? 1 : 0);
  if (sqlite3_step(insert.statement) != SQLITE_DONE)
    return Fail("index: recording which disk a snapshot came from", error);
  return true;
}

bool StoreIndex::EnsureOrigins(std::string* error) {
  OneShot find;
  if (!Prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='origins'",
               &find.statement, error))
    return false;
  int step = sqlite3_step(find.statement);
  if (step != SQLITE_ROW && step != SQLITE_DONE) return Fail("index", error);
  bool present = step == SQLITE_ROW;
  // A store made before snapshots recorded their disk gains the table at
  // its first open for writing; read-only, its snapshots read as of no
  // known origin.
  // A table that cannot be made now (a full disk) leaves the store as it
  // was: readable, and failing only the commits that record an origin.
  if (!present && !readOnly_) {
    std::string ignored;
    present = Exec(kOriginsTable, &ignored);
  }
  snapshotColumns_ =
      std::string(GM_SNAPSHOT_COLUMNS) + (present ? kOriginColumns : kNoOriginColumns);
  return true;
}

bool StoreIndex::RecordSource(int64_t snapshotId, const SnapshotSource& source,
                              std::string* error) {
  EndLookups();
  if (readOnly_) {
    *error = "the index is open for reading only";
    return false;
  }
  if (route_ != nullptr)
    return WriteTransaction(WriteKind::kSnapshot, error,
                            [&]() { return InsertSource(snapshotId, source, error); });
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
                                bool* stale, std::string* error, const SnapshotOrigin* origin) {
  *newId = 0;
  *stale = false;
  int64_t snapshotId = 0;
  const bool committed = WriteTransaction(WriteKind::kSnapshot, error, [&]() {
    auto fail = [&](const char* what) { return Abort(what, error); };
    *stale = false;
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
    // A snapshot naming a damaged chunk is not repeated: the disk is read,
    // which stores that chunk again.
    bool damaged = false;
    if (!NamesDamagedChunk(fromId, &damaged, error)) return fail(nullptr);
    if (damaged) {
      *stale = true;
      *error = "snapshot " + std::to_string(fromId) + " names a damaged chunk";
      return fail(nullptr);
    }
    if (!InsertSnapshot(from.name, NowSeconds(), &snapshotId))
      return fail("index: adding a snapshot");
    if (!ShareFiles(fromId, snapshotId, 0, error) || !InsertSource(snapshotId, source, error) ||
        (origin != nullptr && !InsertOrigin(snapshotId, *origin, error)) ||
        !SealSnapshot(from.name, snapshotId, error))
      return fail(nullptr);
    return true;
  });
  if (!committed) return false;
  *newId = snapshotId + (route_ != nullptr ? route_->SnapshotIdShift() : 0);
  return true;
}

}  // namespace grainmere_host
