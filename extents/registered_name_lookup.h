// The lookup of a VMDK name among the registrations, for the open path.
#ifndef GRAINMERE_EXTENTS_REGISTERED_NAME_LOOKUP_H_
#define GRAINMERE_EXTENTS_REGISTERED_NAME_LOOKUP_H_

#include "extents/association_maps.h"
#include "protocol/protocol_manager.h"

namespace grainmere {

// The extents-map path registered for exactly `name` (compared unit by
// unit, case-sensitive): true with the path in *extentsMapPath, or false
// with *extentsMapPath cleared (also for a null name). Holds maps.lock for
// the lookup alone. Throws std::bad_alloc when a copy cannot be made.
bool LookupRegisteredName(const AssociationMaps& maps, const WideChar* name,
                          WideString* extentsMapPath);

}  // namespace grainmere

#endif  // GRAINMERE_EXTENTS_REGISTERED_NAME_LOOKUP_H_
