// The process-wide cache of filters and the module's exported entry point.
#include <map>

#include "filter/grainmere.h"
#include "protocol/protocol_filter.h"

namespace grainmere {
namespace {

// Inner manager -> the one filter made for it. Entries are never removed;
// the filters outlive the cache. Constructed before, and destroyed after,
// FilterCacheLock (declaration order in this one translation unit).
std::map<IProtocolManager*, Grainmere*> FilterCache;

// Guards FilterCache for the whole of each GetProtocolFilter call.
CCriticalSectionHolder FilterCacheLock;

}  // namespace
}  // namespace grainmere

extern "C" GM_EXPORT IProtocolManager* GM_CALL GetProtocolFilter(IProtocolManager* inner) {
  using namespace grainmere;
  // A filter announces itself through its inner manager, so none can be
  // made without one.
  if (inner == nullptr) return nullptr;
  IProtocolManager* result = nullptr;
  try {
    CAutoCriticalSection lock(&FilterCacheLock);
    auto found = FilterCache.find(inner);
    if (found != FilterCache.end()) return found->second;
    Grainmere* made = new Grainmere(inner);
    result = made;
    // If recording fails the unrecorded filter is still handed out; a later
    // call for the same inner manager then makes another.
    FilterCache.emplace(inner, made);
  } catch (...) {
  }
  return result;
}
