// An LVM2 physical volume found at the start of a partition or disk: its
// label, its uuid and the metadata text kept in its metadata areas.
#ifndef GRAINMERE_SCAN_LVM_PHYSICAL_VOLUME_H_
#define GRAINMERE_SCAN_LVM_PHYSICAL_VOLUME_H_

#include <cstdint>
#include <string>
#include <vector>

#include "scan/disk_source.h"

namespace grainmere {
namespace scan {

struct FoundPhysicalVolume {
  std::string uuid;                        // 32 characters, no dashes
  uint64_t start = 0;                      // disk offset of the volume
  uint64_t size = 0;                       // bytes of its partition or disk
  std::vector<std::string> metadataTexts;  // the current text of each area
};

enum class PhysicalVolumeProbe {
  kNone,        // no LVM2 label in the first four sectors
  kFound,       // *found is set
  kUnreadable,  // a label, but its header or a metadata area is damaged
};

// Looks for an LVM2 label ("LABELONE", type "LVM2 001") in the first four
// 512-byte sectors of the disk bytes [start, start + size) and reads the
// physical volume header behind it and the current metadata text of each
// metadata area it lists (areas marked ignored are left out). kUnreadable,
// with *error set to one line, for a label whose header or areas lie
// outside the window, whose area header lacks its magic, or whose texts
// come to more than 64 MiB in all; *found is then empty. A disk read that
// fails gives kUnreadable too.
PhysicalVolumeProbe ProbePhysicalVolume(DiskSource& source, uint64_t start, uint64_t size,
                                        FoundPhysicalVolume* found, std::string* error);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_LVM_PHYSICAL_VOLUME_H_
