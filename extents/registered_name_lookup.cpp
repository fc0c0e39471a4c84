// The lookup of a VMDK name among the registrations, for the open path.
#include "filter/grainmere.h"

namespace grainmere {

bool Grainmere::LookupRegisteredName(const WideChar* name, WideString* extentsMapPath) {
  extentsMapPath->clear();
  if (name == nullptr) return false;
  // The key is built before the lock is taken, so that the lock covers the
  // map alone; the copy of the path is made under it.
  const WideString key(name);
  CAutoCriticalSection hold(&mapLock);
  NameDataMapType::const_iterator found = NameDataMap.find(key);
  if (found == NameDataMap.end()) return false;
  *extentsMapPath = found->second.extentsMapPath;
  return true;
}

}  // namespace grainmere
