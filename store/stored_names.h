// The names of the chunks an index holds, as a filter in memory kept in a
// file beside the index: a name the filter lacks is not in the index, so a
// new chunk costs no index read; a name it holds is looked up in the index
// as before. The file is only a head start: it is checked against the
// index when it is first needed, caught up with the rows added since it
// was saved (by this process or any other), and rebuilt from the index
// when it is missing, damaged or no longer matches (a prune removed the
// row it was stamped with, the index lost its last commit).
#ifndef GRAINMERE_STORE_STORED_NAMES_H_
#define GRAINMERE_STORE_STORED_NAMES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunking/chunk_hash.h"
#include "store/chunk_filter.h"
#include "store/store_index.h"

namespace grainmere_host {

// The filter file of the index at `indexPath`.
std::string ChunkFilterPathOf(const std::string& indexPath);

// Not thread-safe: its engine calls it under the store's lock. A job that
// runs while another process commits chunks misses those chunks' names
// until it next opens the filter, so it may store such a chunk once more
// (which prune reclaims); it never takes a chunk for stored that is not.
class StoredNames final {
 public:
  // Over *index (which must outlive it), with the filter kept at `path`.
  // Nothing is read until the first MayBeStored.
  StoredNames(StoreIndex* index, std::string path) : index_(index), path_(std::move(path)) {}
  StoredNames(const StoredNames&) = delete;
  StoredNames& operator=(const StoredNames&) = delete;

  // False when the index certainly has no chunk named `hash`; true when it
  // may (always true when no filter could be had: the index is asked
  // then). The first call loads, checks and catches up or rebuilds the
  // filter; a failure to read the index leaves it without one and says so
  // in *why (empty otherwise).
  bool MayBeStored(const ChunkHash& hash, std::string* why);
  // Notes chunks that are, or are about to be, in the index: chunks this
  // job appends, or rows that another host's records add to this index.
  // Throws std::bad_alloc.
  void Add(const ChunkHash& hash);
  void Add(const std::vector<ChunkHash>& hashes);
  // True once a filter is in memory.
  bool loaded() const { return filter_ != nullptr; }

  // Writes the filter to its file, stamped with the highest index row it
  // now covers (the rows added since it was loaded are added first), when
  // anything changed since it was loaded or saved; a filter that outgrew
  // its plan is first made again from the index. For the end of a job:
  // names added but not yet in the index are dropped then. True when
  // written or not needed; false with *error (the file is then as
  // before: the next load catches up or rebuilds).
  bool Save(std::string* error);
  // As Save during a job (the filter is never made again here), but only
  // once the names added since the last save are many against those held
  // (an eighth, at least 65,536), so that a store of many chunks is not
  // written out at every commit.
  bool SaveIfGrown(std::string* error);

 private:
  // Loads the file and catches it up, or rebuilds it from the index. False
  // with *why when the index cannot be read.
  bool Open(std::string* why);
  bool Rebuild(std::string* why);
  // Adds the index's rows above the stamp and moves the stamp to the last.
  bool CatchUp(std::string* why);

  StoreIndex* const index_;
  const std::string path_;
  std::unique_ptr<ChunkFilter> filter_;
  FilterStamp stamp_;       // every row up to stamp_.rowId is in filter_
  bool tried_ = false;      // Open was called
  bool changed_ = false;    // names added since loaded or saved
  uint64_t addedAtSave_ = 0;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_STORED_NAMES_H_
