// The volumes of a guest disk that can hold a file system: its partitions
// (or the whole disk when it has no partition table) and the linear
// logical volumes of the LVM2 physical volumes among them.
#ifndef GRAINMERE_SCAN_GUEST_VOLUMES_H_
#define GRAINMERE_SCAN_GUEST_VOLUMES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scan/disk_source.h"
#include "scan/logical_volume_source.h"

namespace grainmere {
namespace scan {

struct GuestVolume {
  std::string name;           // "partition 2", "the disk", "logical volume vg/lv"
  int partitionNumber = 0;    // the table's number; 0 for the disk and volumes
  uint64_t start = 0;         // disk offset; 0 for logical volumes
  uint64_t size = 0;          // bytes
  // Logical volumes only: the volume read through its pieces, and the
  // pieces that take its offsets to disk offsets. Null and empty otherwise.
  std::shared_ptr<DiskSource> volumeSource;
  std::vector<VolumePiece> pieces;
};

struct GuestLayout {
  std::string tableType;            // "dos", "gpt"; empty when none
  bool hasPhysicalVolumes = false;  // some partition (or the disk) is an LVM2 PV
  std::vector<GuestVolume> volumes; // partitions by start, then logical volumes
  std::vector<std::string> notes;   // physical volumes found, volumes skipped
};

// Finds the partitions of disk (FindPartitions), takes the ones whose first
// sectors carry an LVM2 label as physical volumes, reads the newest
// metadata of each volume group they hold (ParseLvmMetadata) and lists, after
// the other partitions, each visible logical volume whose segments are all
// linear and lie on physical volumes of this disk, as pieces of the disk.
// Striped, mirrored, RAID, thin, snapshot and other volumes, and volumes
// partly on physical volumes of other disks, are left out with one note
// each. False with *error set to one line when the partition table, a
// physical volume's label or areas, or the metadata cannot be read; *layout
// is then empty. The disk must outlive the volumes' sources.
bool FindGuestVolumes(DiskSource& disk, const std::string& diskName, GuestLayout* layout,
                      std::string* error);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_GUEST_VOLUMES_H_
