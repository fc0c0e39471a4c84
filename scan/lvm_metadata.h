// The text metadata of an LVM2 volume group, as its physical volumes keep
// it in their metadata areas, parsed into the volume group's physical
// volumes and logical volumes.
#ifndef GRAINMERE_SCAN_LVM_METADATA_H_
#define GRAINMERE_SCAN_LVM_METADATA_H_

#include <cstdint>
#include <string>
#include <vector>

namespace grainmere {
namespace scan {

// One physical volume of the group.
struct LvmPhysicalVolume {
  std::string name;        // its name in the metadata ("pv0")
  std::string uuid;        // its id, dashes removed (32 characters)
  uint64_t peStartSector;  // where extent 0 starts, in 512-byte sectors
};

// One stretch of a logical volume on one physical volume.
struct LvmStripe {
  std::string pvName;      // the physical volume's name in the metadata
  uint64_t firstExtent;    // on that physical volume
};

// One segment: logical extents [startExtent, startExtent + extentCount).
struct LvmSegment {
  uint64_t startExtent;
  uint64_t extentCount;
  std::string type;               // "striped", "mirror", "thin", ...
  std::vector<LvmStripe> stripes; // for "striped": stripe_count entries
  std::string cowStore;           // for "snapshot": the copy-on-write volume
};

struct LvmLogicalVolume {
  std::string name;
  bool visible = false;           // VISIBLE in its status
  std::vector<LvmSegment> segments;  // by startExtent
};

struct LvmVolumeGroup {
  std::string name;
  std::string id;
  uint64_t seqno = 0;
  uint64_t extentSectors = 0;     // extent size in 512-byte sectors
  std::vector<LvmPhysicalVolume> physicalVolumes;
  std::vector<LvmLogicalVolume> logicalVolumes;
};

// Parses one metadata text (the volume group's section and the trailing
// settings). True with *group filled when the text holds a volume group
// section with an extent size and well-formed physical and logical volume
// sections; false with *error set to one line, and *group empty, for text
// that does not parse or lacks those fields.
bool ParseLvmMetadata(const std::string& text, LvmVolumeGroup* group, std::string* error);

// Empty when every segment of lv is linear (type "striped" with one
// stripe), so that the volume can be mapped piece by piece; otherwise what
// kind of volume it is, for a note: "striped", "mirrored (raid1)", "thin
// (thin-pool)", "snapshot" (also for the copy-on-write volume a snapshot
// segment of the group names), or the segment type itself.
std::string UnmappedVolumeKind(const LvmVolumeGroup& group, const LvmLogicalVolume& lv);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_LVM_METADATA_H_
