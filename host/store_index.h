// The store's index, an SQLite database in WAL mode (index.sqlite): which
// chunks exist and where, and each file's name, size and recipe (its chunks
// in order). Every change is one transaction, durable when it commits.
//
// Tables: meta(key, value) holds "format" = "grainmere-store 1" and
// "chunker" = "fixed" or "cdc"; chunks(id, hash, pack, offset, raw_size,
// stored_size); files(id, name, size, committed_at); recipes(file_id, seq,
// chunk_id).
#ifndef GRAINMERE_HOST_STORE_INDEX_H_
#define GRAINMERE_HOST_STORE_INDEX_H_

#include <cstdint>
#include <string>
#include <vector>

#include "host/backup_job.h"
#include "host/chunk_hash.h"
#include "host/pack_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace grainmere_host {

// The index's file name inside the store folder.
constexpr const char* kIndexFileName = "index.sqlite";

// One chunk of a recipe.
struct RecipeChunk {
  ChunkHash hash;
  ChunkLocation location;
  int64_t chunkId = 0;  // its row in the index; 0 while it is not there yet
};

// A file as the index holds it.
struct StoredFile {
  int64_t id = 0;
  std::string name;  // UTF-8
  uint64_t size = 0;
};

// A file to be made visible by a commit: its name, size and recipe.
struct FileToCommit {
  std::string name;  // UTF-8
  uint64_t size = 0;
  const std::vector<RecipeChunk>* recipe = nullptr;  // the chunks, in order
};

// One open connection. Not thread-safe: the store calls it under its lock.
// Several processes may hold connections to one index; SQLite orders their
// transactions.
class StoreIndex {
 public:
  StoreIndex() = default;
  ~StoreIndex();
  StoreIndex(const StoreIndex&) = delete;
  StoreIndex& operator=(const StoreIndex&) = delete;

  // Makes a new index at `path` with the chunker recorded; fails when the
  // file exists.
  static bool Create(const std::string& path, ChunkerKind chunker, std::string* error);
  // Opens the index at `path`; false when it is missing or not a store's
  // index. *chunker gets the store's chunker.
  bool Open(const std::string& path, ChunkerKind* chunker, std::string* error);

  // The chunk named `hash`: true with its row and location, false when the
  // index lacks it. *failed is set when the lookup itself failed. Lookups
  // share one read transaction, renewed every few hundred lookups and ended
  // by every other call, so a chunk that another process committed a
  // moment ago may be missed (and then stored once more) but never one
  // that is not there.

  bool FindChunk(const ChunkHash& hash, int64_t* chunkId, ChunkLocation* location, bool* failed,
                 std::string* error);
  // The committed file `name`: true with *file, false when there is none.
  bool FindFile(const std::string& name, StoredFile* file, bool* failed, std::string* error);
  // The recipe of file `fileId` in order.
  bool LoadRecipe(int64_t fileId, std::vector<RecipeChunk>* recipe, std::string* error);
  // Every committed file, by name.
  bool ListFiles(std::vector<StoredFile>* files, std::string* error);
  // In one transaction: adds the chunks of the recipes that the index lacks,
  // replaces or adds each file, and removes the files named in `remove`
  // that are not among them. All or nothing.
  bool Commit(const std::vector<FileToCommit>& files, const std::vector<std::string>& remove,
              std::string* error);
  // Totals and per-file figures (logical bytes, chunks, distinct chunks,
  // stored bytes).
  bool ReadStats(StoreStats* stats, std::string* error);

 private:
  bool Exec(const char* sql, std::string* error);
  // Ends the lookups' read transaction, if one is open.
  void EndLookups();
  bool Prepare(const char* sql, sqlite3_stmt** statement, std::string* error);
  bool Fail(const char* what, std::string* error);
  void Finalize();

  sqlite3* db_ = nullptr;
  int lookupsInTransaction_ = 0;  // lookups since the read transaction began; 0: none open
  sqlite3_stmt* findChunk_ = nullptr;
  sqlite3_stmt* findFile_ = nullptr;
  sqlite3_stmt* loadRecipe_ = nullptr;
  sqlite3_stmt* insertChunk_ = nullptr;
  sqlite3_stmt* chunkIdOf_ = nullptr;
  sqlite3_stmt* deleteRecipe_ = nullptr;
  sqlite3_stmt* deleteFile_ = nullptr;
  sqlite3_stmt* insertFile_ = nullptr;
  sqlite3_stmt* insertRecipe_ = nullptr;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_HOST_STORE_INDEX_H_
