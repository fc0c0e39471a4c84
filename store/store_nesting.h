// Stores inside stores: a store made inside another is that store's files,
// which its prune removes from tmp/; one made around another holds it.
#ifndef GRAINMERE_STORE_STORE_NESTING_H_
#define GRAINMERE_STORE_STORE_NESTING_H_

#include <string>

namespace grainmere_host {

// A folder holds a store when it holds a store's index (index.sqlite) and
// its packs/ and tmp/ folders.
//
// The store folder that holds the folder `dir` (which need not exist yet):
// the nearest folder above it that holds a store, reached the way the path
// reaches it (links resolved, so a mount or a link of a store counts as
// the store). True with *outer set to that folder's absolute path; false
// (with *outer empty) when no folder above `dir` holds one, or none above
// it can be examined. `dir` itself is not looked at.
bool FindEnclosingStore(const std::string& dir, std::string* outer);

// A store folder inside the folder `dir`: a folder below it (at most 16
// levels down, so that a link that loops ends the search) that holds a
// store. True with *inner set to its path (`dir` + "/" + the names on the
// way); false (with *inner empty) when there is none or `dir` cannot be
// read. `dir` itself is not looked at.
bool FindStoreInside(const std::string& dir, std::string* inner);

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_STORE_NESTING_H_
