// The extents map a backup is given, checked against the disk it is for,
// and the part of it that each file of a disk made of several files gets.
#ifndef GRAINMERE_JOBS_DISK_EXTENTS_MAP_H_
#define GRAINMERE_JOBS_DISK_EXTENTS_MAP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "extents/extents_map_file.h"

namespace grainmere_host {

// Reads the extents map at `path` for a disk of `capacityBytes`: true with
// its records in file order. False with one line in *error when it cannot
// be read, when its size is not a positive multiple of 24 bytes, or when a
// record reaches past the disk's end (the map of another disk), named with
// the disk's size. Records of no length and those at offset 0, which take
// no part in lookups, are not judged.
bool ReadDiskExtentsMap(const std::string& path, uint64_t capacityBytes,
                        std::vector<grainmere::ExtentRecord>* records, std::string* error);

// The map of the disk bytes [start, start + bytes) as a file of its own
// sees them: the records that overlap that range, cut to it and moved
// down by `start`, as the bytes of a map file. A record that then begins
// at 0 takes no part in lookups, as in any map.
std::vector<uint8_t> SliceExtentsMap(const std::vector<grainmere::ExtentRecord>& records,
                                     uint64_t start, uint64_t bytes);

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_DISK_EXTENTS_MAP_H_
