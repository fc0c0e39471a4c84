#include "store/store_nesting.h"

#include <vector>

#include "store/store.h"
#include "store/store_index.h"
#include "platform/host/host_file.h"

namespace grainmere_host {
namespace {

constexpr int kMaxDepth = 16;

// A store's folder holds its index with the packs and tmp folders beside
// it; an index.sqlite alone may be any program's database.
bool HoldsStore(const std::string& folder) {
  const std::string at = folder == "/" ? "" : folder;
  return StatPath(at + "/" + kIndexFileName) == PathKind::kFile &&
         StatPath(at + "/" + kPacksFolder) == PathKind::kDirectory &&
         StatPath(at + "/" + kTmpFolder) == PathKind::kDirectory;
}

bool FindStoreBelow(const std::string& folder, int depth, std::string* inner) {
  std::vector<std::string> names;
  IoError ignored;
  if (depth > kMaxDepth || !ListDirectoryNames(folder, &names, &ignored)) return false;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    if (StatPath(path) != PathKind::kDirectory) continue;
    if (HoldsStore(path)) {
      *inner = path;
      return true;
    }
    if (FindStoreBelow(path, depth + 1, inner)) return true;
  }
  return false;
}

}  // namespace

bool FindEnclosingStore(const std::string& dir, std::string* outer) {
  outer->clear();
  std::string path = AbsolutePath(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The folder above `dir` as the file system resolves it: `dir`'s own
  // parent when `dir` exists, else the nearest folder of its path that
  // does (what is still to be made lies below it).
  std::string folder;
  IoError ignored;
  if (CanonicalPath(path, &folder, &ignored)) {
    if (folder == "/") return false;
    folder = ParentPath(folder);
  } else {
    std::string above = ParentPath(path);
    while (!CanonicalPath(above, &folder, &ignored)) {
      if (above == "/" || above == ".") return false;
      above = ParentPath(above);
    }
  }
  for (;; folder = ParentPath(folder)) {
    if (HoldsStore(folder)) {
      *outer = folder;
      return true;
    }
    if (folder == "/") return false;
  }
}

bool FindStoreInside(const std::string& dir, std::string* inner) {
  inner->clear();
  return FindStoreBelow(dir, 1, inner);
}

}  // namespace grainmere_host
