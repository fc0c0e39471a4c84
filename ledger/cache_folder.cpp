/*
 * Builds the cache path from the first usable source: the given folder unchanged, then
 * XDG_CACHE_HOME, then HOME with /.cache added. It only composes text and does not touch the disk.
 */
#include "ledger/cache_folder.h"

namespace grainmere_ledger {
namespace {

bool IsAbsoluteFolder(const char* value) { return value != nullptr && value[0] == '/'; }

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool CacheFolder(const std::string& given, const std::string& storeId, const char* xdgCacheHome,
                 const char* home, std::string* folder, std::string* why) {
  folder->clear();
  why->clear();
  if (!given.empty()) {
    *folder = given;
    return true;
  }
  std::string base;
  if (IsAbsoluteFolder(xdgCacheHome)) {
    base = WithoutTrailingSlashes(xdgCacheHome);
  } else if (IsAbsoluteFolder(home)) {
    base = WithoutTrailingSlashes(home);
    // A root folder becomes empty, so that appending gives /.cache and not //.cache.
    if (base == "/") base.clear();
    base += "/.cache";
  } else {
    *why = "no folder for the store's cache: give --cache DIR, or set XDG_CACHE_HOME or HOME";
    return false;
  }
  // The same for an XDG_CACHE_HOME of /.
  if (base == "/") base.clear();
  *folder = base + "/grainmere/" + storeId;
  return true;
}

}  // namespace grainmere_ledger
