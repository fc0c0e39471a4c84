// A logical volume as a disk of its own: its bytes are pieces of the disk
// that holds its physical volumes, read where they lie.
#ifndef GRAINMERE_SCAN_LOGICAL_VOLUME_SOURCE_H_
#define GRAINMERE_SCAN_LOGICAL_VOLUME_SOURCE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scan/disk_extent.h"
#include "scan/disk_source.h"

namespace grainmere {
namespace scan {

// The volume bytes [volumeOffset, volumeOffset + length) are the disk
// bytes [diskOffset, diskOffset + length).
struct VolumePiece {
  uint64_t volumeOffset;
  uint64_t diskOffset;
  uint64_t length;
};

// A DiskSource over pieces of *disk (which must outlive it), which must
// follow one another from volume offset 0 without gaps. Its size is the
// pieces' total length; it has no descriptor. Not thread-safe.
std::unique_ptr<DiskSource> NewLogicalVolumeSource(DiskSource* disk,
                                                   std::vector<VolumePiece> pieces);

// Appends to *out each extent of `extents` (volume offsets) in disk
// offsets, split where it crosses from one piece into the next. An extent
// reaching past the last piece keeps only what the pieces cover.
void VolumeExtentsToDisk(const std::vector<DiskExtent>& extents,
                         const std::vector<VolumePiece>& pieces, std::vector<DiskExtent>* out);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_LOGICAL_VOLUME_SOURCE_H_
