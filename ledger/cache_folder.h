// Where a host keeps its cache of a store's index: `--cache DIR` when
// given, else `$XDG_CACHE_HOME/grainmere/<store id>`, with `~/.cache` for
// `$XDG_CACHE_HOME` when it is unset or empty (or not an absolute path,
// which the base-directory convention says to ignore).
#ifndef GRAINMERE_LEDGER_CACHE_FOLDER_H_
#define GRAINMERE_LEDGER_CACHE_FOLDER_H_

#include <string>

namespace grainmere_ledger {

// The cache folder of the store `storeId` into *folder, from `given` (the
// --cache option; empty when absent) and the values of XDG_CACHE_HOME and
// HOME (null when unset). True on success; false with *why when there is
// no given folder and neither variable names an absolute folder, and then
// *folder is empty.
bool CacheFolder(const std::string& given, const std::string& storeId, const char* xdgCacheHome,
                 const char* home, std::string* folder, std::string* why);

}  // namespace grainmere_ledger

#endif  // GRAINMERE_LEDGER_CACHE_FOLDER_H_
