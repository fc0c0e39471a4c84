// The index's answers that a check asks for and nothing else does: the
// chunks recipes name, recipe rows of no file, and the highest snapshot id
// the index ever gave.
#include <algorithm>

#include "store/store_index.h"
#include "store/store_index_rows.h"

namespace grainmere_host {
namespace {

// Sorts ids[from, end), merges it into the sorted and distinct ids[0,
// from) and drops the repeats.
void MergeDistinct(std::vector<int64_t>* ids, size_t from) {
  std::sort(ids->begin() + static_cast<ptrdiff_t>(from), ids->end());
  std::inplace_merge(ids->begin(), ids->begin() + static_cast<ptrdiff_t>(from), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
}

}  // namespace

bool StoreIndex::UsedChunkIds(std::vector<int64_t>* ids, std::string* error) {
  EndLookups();
  ids->clear();
  // The rows are read in their stored order, without a sort in the index;
  // what was read is merged into the distinct ids whenever it reaches
  // their number again (and 1 Mi ids at least), so that later snapshots
  // naming the same chunks hold at most twice the distinct ids.
  OneShot list;
  if (!Prepare("SELECT chunk_id FROM recipes", &list.statement, error)) return false;
  constexpr size_t kLeastRun = 1u << 20;
  size_t distinct = 0;
  int step;
  while ((step = sqlite3_step(list.statement)) == SQLITE_ROW) {
    ids->push_back(sqlite3_column_int64(list.statement, 0));
    if (ids->size() - distinct >= std::max(distinct, kLeastRun)) {
      MergeDistinct(ids, distinct);
      distinct = ids->size();
    }
  }
  if (step != SQLITE_DONE) return Fail("index: listing the chunks recipes name", error);
  MergeDistinct(ids, distinct);
  return true;
}

bool StoreIndex::HoldsRecipeOfNoFile(bool* holds, std::string* error) {
  EndLookups();
  *holds = false;
  OneShot find;
  if (!Prepare("SELECT 1 FROM recipes WHERE file_id NOT IN (SELECT " GM_RECIPE_KEY
               " FROM files f) LIMIT 1",
               &find.statement, error))
    return false;
  const int step = sqlite3_step(find.statement);
  if (step != SQLITE_ROW && step != SQLITE_DONE) return Fail("index: checking recipes", error);
  *holds = step == SQLITE_ROW;
  return true;
}

bool StoreIndex::HighestSnapshotIdGiven(int64_t* id, std::string* error) {
  EndLookups();
  *id = 0;
  OneShot find;
  if (!Prepare("SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name='snapshots'), 0),"
               " COALESCE((SELECT MAX(id) FROM snapshots), 0))",
               &find.statement, error))
    return false;
  if (sqlite3_step(find.statement) != SQLITE_ROW)
    return Fail("index: finding the highest snapshot id", error);
  *id = sqlite3_column_int64(find.statement, 0);
  return true;
}

}  // namespace grainmere_host
