// The extents-map reader.
#include "extents/extents_map_file.h"

namespace grainmere {

ExtentsMapFile::ExtentsMapFile(const WideString&) {}

ExtentsMapFile::~ExtentsMapFile() {}

uint64_t ExtentsMapFile::LookupExtent(uint64_t, uint64_t&) { return 0; }

}  // namespace grainmere
