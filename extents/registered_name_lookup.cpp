// The lookup of a VMDK name among the registrations, for the open path.
#include "extents/registered_name_lookup.h"

namespace grainmere {

bool LookupRegisteredName(const AssociationMaps& maps, const WideChar* name,
                          WideString* extentsMapPath) {
  extentsMapPath->clear();
  if (name == nullptr) return false;
  // The key is built before the lock is taken, so that the lock covers the
  // map alone; the copy of the path is made under it.
  const WideString key(name);
  CAutoCriticalSection hold(&maps.lock);
  NameDataMapType::const_iterator found = maps.names.find(key);
  if (found == maps.names.end()) return false;
  *extentsMapPath = found->second.extentsMapPath;
  return true;
}

}  // namespace grainmere
