// The filter's maps of registered VMDK names and association keys.
#ifndef GRAINMERE_EXTENTS_ASSOCIATION_MAPS_H_
#define GRAINMERE_EXTENTS_ASSOCIATION_MAPS_H_

#include <cstdint>
#include <map>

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

}  // namespace grainmere

#endif  // GRAINMERE_EXTENTS_ASSOCIATION_MAPS_H_
