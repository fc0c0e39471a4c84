// The filter's maps of registered VMDK names and association keys.
#ifndef GRAINMERE_EXTENTS_ASSOCIATION_MAPS_H_
#define GRAINMERE_EXTENTS_ASSOCIATION_MAPS_H_

#include <cstdint>
#include <map>

#include "platform/critical_section.h"
#include "protocol/protocol_manager.h"

namespace grainmere {

// What is registered for one VMDK name: the extents-map file of its disk.
struct NameData {
  WideString extentsMapPath;  // the path given in the associated-file list
};

// VMDK name -> registration. Names compare exactly, unit by unit, as
// unsigned 16-bit numbers (WideChar is unsigned on both builds).
typedef std::map<WideString, NameData> NameDataMapType;

// Association key -> VMDK name; equal keys keep their insertion order.
typedef std::multimap<uint32_t, WideString> KeyNameMapType;

// The filter's two association maps and the lock that guards them, as the
// registration operations and the open path are handed them. The lock is
// held only while a map is read or changed, never across a call to the
// inner manager. The referred objects belong to the filter and outlive the
// view.
struct AssociationMaps {
  NameDataMapType& names;    // the filter's NameDataMap
  KeyNameMapType& keys;      // the filter's KeyNameMap
  CCriticalSectionHolder& lock;
};

}  // namespace grainmere

#endif  // GRAINMERE_EXTENTS_ASSOCIATION_MAPS_H_
