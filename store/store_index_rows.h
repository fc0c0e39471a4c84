// What the parts of StoreIndex share inside store/: statement helpers, the
// columns its queries select and how rows are read from them. Not for use
// outside the index's own files.
#ifndef GRAINMERE_STORE_STORE_INDEX_ROWS_H_
#define GRAINMERE_STORE_STORE_INDEX_ROWS_H_

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "protocol/little_endian.h"
#include "store/store_index.h"

namespace grainmere_host {

// The origins table as kSchema makes it, for a store made before it.
inline const char* const kOriginsTable =
    "CREATE TABLE IF NOT EXISTS origins(snapshot_id INTEGER PRIMARY KEY, path TEXT NOT NULL,"
    " host TEXT NOT NULL, changed_while_read INTEGER NOT NULL);";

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

inline void BindHash(sqlite3_stmt* statement, int index, const ChunkHash& hash) {
  sqlite3_bind_blob(statement, index, hash.bytes.data(), static_cast<int>(hash.bytes.size()),
                    SQLITE_STATIC);
}

inline bool ColumnHash(sqlite3_stmt* statement, int column, ChunkHash* hash) {
  if (sqlite3_column_bytes(statement, column) != static_cast<int>(hash->bytes.size())) return false;
  const void* blob = sqlite3_column_blob(statement, column);
  if (blob == nullptr) return false;
  std::memcpy(hash->bytes.data(), blob, hash->bytes.size());
  return true;
}

// A file row's hashes (files.sha256): 48 bytes, the XXH3-128 of its
// content then the SHA-256 of its recipe, or 32 bytes, the SHA-256 of its
// content. False, with both hashes none, for any other length.
inline bool ColumnFileHashes(sqlite3_stmt* statement, int column, StoredFile* file) {
  file->contentHash = ContentHash();
  file->recipeHash = ChunkHash();
  const int bytes = sqlite3_column_bytes(statement, column);
  const uint8_t* blob = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
  const size_t xxh3 = ContentHashBytes(ContentHashKind::kXxh3);
  if (blob == nullptr) return false;
  if (bytes == static_cast<int>(xxh3 + file->recipeHash.bytes.size())) {
    std::memcpy(file->contentHash.bytes.data(), blob, xxh3);
    std::memcpy(file->recipeHash.bytes.data(), blob + xxh3, file->recipeHash.bytes.size());
    file->contentHash.size = static_cast<uint8_t>(xxh3);
    return true;
  }
  if (bytes != static_cast<int>(ContentHashBytes(ContentHashKind::kSha256))) return false;
  std::memcpy(file->contentHash.bytes.data(), blob, static_cast<size_t>(bytes));
  file->contentHash.size = static_cast<uint8_t>(bytes);
  return true;
}

// Binds a file row's hashes in the form ColumnFileHashes reads: the
// recipe's hash follows an XXH3-128 content hash; a SHA-256 stands alone.
inline void BindFileHashes(sqlite3_stmt* statement, int index, const ContentHash& content,
                           const ChunkHash& recipe) {
  uint8_t blob[48];
  size_t n = content.size;
  std::memcpy(blob, content.bytes.data(), n);
  if (content.kind() == ContentHashKind::kXxh3) {
    std::memcpy(blob + n, recipe.bytes.data(), recipe.bytes.size());
    n += recipe.bytes.size();
  }
  sqlite3_bind_blob(statement, index, blob, static_cast<int>(n), SQLITE_TRANSIENT);
}

inline void ColumnLocation(sqlite3_stmt* statement, int first, ChunkLocation* location) {
  location->pack = static_cast<uint32_t>(sqlite3_column_int64(statement, first));
  location->offset = static_cast<uint64_t>(sqlite3_column_int64(statement, first + 1));
  location->rawBytes = static_cast<uint32_t>(sqlite3_column_int64(statement, first + 2));
  location->storedBytes = static_cast<uint32_t>(sqlite3_column_int64(statement, first + 3));
}

// The recipe a file row (as f) reads: that of the row recipe_of names, or
// its own.
#define GM_RECIPE_KEY "COALESCE(f.recipe_of, f.id)"

// Recipe rows that one statement adds at a time.
constexpr size_t kRecipeRowsPerInsert = 64;

// The statement that makes the table of damaged chunks where it is missing.
extern const char* const kDamagedChunksTable;

// The columns every file query selects, in this order.
constexpr const char* kFileColumns =
    "f.id, f.snapshot_id, f.name, f.size, f.sha256, " GM_RECIPE_KEY;

inline std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

inline void ColumnFile(sqlite3_stmt* statement, int first, StoredFile* file) {
  file->id = sqlite3_column_int64(statement, first);
  file->snapshotId = sqlite3_column_int64(statement, first + 1);
  file->name = ColumnText(statement, first + 2);
  file->size = static_cast<uint64_t>(sqlite3_column_int64(statement, first + 3));
  file->hashValid = ColumnFileHashes(statement, first + 4, file);
  file->recipeId = sqlite3_column_int64(statement, first + 5);
}

inline void ColumnSnapshot(sqlite3_stmt* statement, int first, SnapshotInfo* snapshot) {
  snapshot->id = sqlite3_column_int64(statement, first);
  snapshot->name = ColumnText(statement, first + 1);
  snapshot->time = sqlite3_column_int64(statement, first + 2);
  snapshot->size = static_cast<uint64_t>(sqlite3_column_int64(statement, first + 3));
  snapshot->files = static_cast<uint32_t>(sqlite3_column_int64(statement, first + 4));
  snapshot->digestValid = ColumnHash(statement, first + 5, &snapshot->digest);
  snapshot->originKnown = sqlite3_column_type(statement, first + 6) != SQLITE_NULL;
  snapshot->origin.path = ColumnText(statement, first + 6);
  snapshot->origin.host = ColumnText(statement, first + 7);
  snapshot->origin.changedWhileRead = sqlite3_column_int64(statement, first + 8) != 0;
}

// The digest of a snapshot's list of files: its name, then each file's
// name, size and content hash, by name, and for a file with an XXH3-128
// content hash a mark of that form and its recipe's hash (so that the
// snapshot is bound to its bytes by SHA-256 through the chunk names).
// Recorded when the snapshot is committed, so that a file row lost or
// taken from another snapshot is found before any byte is read.
inline ChunkHash FilesDigest(const std::string& name, std::vector<StoredFile> files) {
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
    if (file.contentHash.kind() == ContentHashKind::kXxh3) {
      const uint8_t form = 5;
      stream.Update(&form, 1);
      stream.Update(file.contentHash.bytes.data(), file.contentHash.size);
      stream.Update(file.recipeHash.bytes.data(), file.recipeHash.bytes.size());
    } else {
      stream.Update(file.contentHash.bytes.data(), file.contentHash.size);
    }
  }
  return stream.Finish();
}

// The columns every snapshot query selects, in this order, then those of
// its origin (kOriginColumns, or kNoOriginColumns without the table).
#define GM_SNAPSHOT_COLUMNS \
  "s.id, s.name, s.time, s.size, (SELECT COUNT(*) FROM files WHERE snapshot_id=s.id), s.digest"
constexpr const char* kOriginColumns =
    ", (SELECT path FROM origins WHERE snapshot_id=s.id),"
    " (SELECT host FROM origins WHERE snapshot_id=s.id),"
    " (SELECT changed_while_read FROM origins WHERE snapshot_id=s.id)";
constexpr const char* kNoOriginColumns = ", NULL, NULL, 0";

// A row found through an index must say what it was looked up by: a
// damaged index entry could otherwise lead to another row, such as the
// file of another snapshot, whose own content hash would still match.
inline bool RowMatches(bool matches, bool* failed, std::string* error) {
  if (matches) return true;
  *failed = true;
  *error = "the index is damaged: a row does not match the entry that leads to it";
  return false;
}

inline int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_STORE_INDEX_ROWS_H_
