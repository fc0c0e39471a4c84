// Extents maps from guest disks: every extent of every regular file and
// directory of the ext2/ext3/ext4 and NTFS file systems on a raw disk image
// or a VMDK, in partitions or linear LVM2 logical volumes, as the
// extents-map file the filter reads.
#ifndef GRAINMERE_SCAN_EXTENTS_SCAN_H_
#define GRAINMERE_SCAN_EXTENTS_SCAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "scan/disk_extent.h"

namespace grainmere {
namespace scan {

// What a scan found, for the caller to show.
struct ExtentsScanSummary {
  std::string diskKind;             // "raw" or "VMDK"
  uint64_t diskBytes = 0;           // logical size of the disk
  std::string partitionTable;       // "dos", "gpt", ...; empty when none
  uint32_t fileSystems = 0;         // file systems mapped, of every kind
  uint32_t ntfsFileSystems = 0;     // of those, NTFS
  uint32_t logicalVolumes = 0;      // of those, in LVM2 logical volumes
  uint64_t files = 0;               // files and directories with extents
  uint64_t records = 0;             // records in the map
  std::vector<std::string> notes;   // partitions skipped and the like
};

// Reads the disk at diskPath (VMDK by signature, raw otherwise) and sets
// *extents to its extents map, sorted by start: on a disk without a
// partition table the file system that fills it; on a partitioned disk
// (MBR with logical partitions, GPT) every partition that holds an ext or
// NTFS file system, offsets counted from the start of the disk, partitions
// with neither skipped with a note. A partition (or a whole disk) that is
// an LVM2 physical volume is mapped through its volume group's metadata:
// each linear logical volume is scanned in place and its records are in
// disk offsets; other volumes are skipped with a note (FindGuestVolumes).
// Tags are inode numbers (ext) or MFT record numbers (NTFS); the k-th file
// system found (k = 0, 1, ..., partitions by start, then logical volumes)
// adds k * 2^32, so files of different file systems never share a tag.
// False with *error set to one line when the disk cannot be opened, no
// file system is found, or one that is found cannot be read (an NTFS
// volume marked dirty included); *extents is then empty. summary may be
// null.
bool ScanDiskExtents(const std::string& diskPath,
                     std::vector<DiskExtent>* extents,
                     ExtentsScanSummary* summary, std::string* error);

// ScanDiskExtents, then the records written to mapPath as flat 24-byte
// little-endian (start, length, tag) records. mapPath is replaced only when
// the whole map has been written, and never when it names the disk file
// itself (by any path). False with *error set to one line on failure.
// summary may be null.
bool WriteExtentsMap(const std::string& diskPath, const std::string& mapPath,
                     std::string* error, ExtentsScanSummary* summary = nullptr);

// The inode or MFT record number, that is the map's tag, of each path
// ("/etc/a.conf") in the disk's first file system (the one whose tags carry
// no partition index), 0 for a path it does not hold. False with *error set when the
// disk or file system cannot be read.
bool LookUpPathInodes(const std::string& diskPath, const std::vector<std::string>& paths,
                      std::vector<uint32_t>* inodes, std::string* error);

// The map's tag of each path ("/etc/a.conf") in the first file system of
// the disk (in ScanDiskExtents' order) that holds at least one of them, its
// index times 2^32 included; 0 for a path it does not hold. On a disk whose
// files live in a logical volume after a /boot partition, the volume's file
// system answers. False with *error set when the disk cannot be read or no
// file system holds any of the paths.
bool LookUpPathTags(const std::string& diskPath, const std::vector<std::string>& paths,
                    std::vector<uint64_t>* tags, std::string* error);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_EXTENTS_SCAN_H_
