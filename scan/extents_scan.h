// Extents maps from guest disks: every extent of every regular file and
// directory of the ext2/ext3/ext4 file systems on a raw disk image or a
// VMDK, as the extents-map file the filter reads.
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
  uint32_t fileSystems = 0;         // ext file systems mapped
  uint64_t files = 0;               // files and directories with extents
  uint64_t records = 0;             // records in the map
  std::vector<std::string> notes;   // partitions skipped and the like
};

// Reads the disk at diskPath (VMDK by signature, raw otherwise) and sets
// *extents to its extents map, sorted by start: on a disk without a
// partition table the file system that fills it; on a partitioned disk
// (MBR with logical partitions, GPT) every partition that holds an ext
// file system, offsets counted from the start of the disk, partitions with
// no ext file system skipped with a note. Tags are inode numbers; the k-th
// file system found (k = 0, 1, ...) adds k * 2^32, so files of different
// partitions never share a tag. False with *error set to one line when the
// disk cannot be opened, no ext file system is found, or one that is found
// cannot be read; *extents is then empty. summary may be null.
bool ScanDiskExtents(const std::string& diskPath,
                     std::vector<DiskExtent>* extents,
                     ExtentsScanSummary* summary, std::string* error);

// ScanDiskExtents, then the records written to mapPath as flat 24-byte
// little-endian (start, length, tag) records. mapPath is replaced only when
// the whole map has been written. False with *error set to one line on
// failure. summary may be null.
bool WriteExtentsMap(const std::string& diskPath, const std::string& mapPath,
                     std::string* error, ExtentsScanSummary* summary = nullptr);

// The inode number, that is the map's tag, of each path ("/etc/a.conf") in
// the disk's first ext file system (the one whose tags carry no partition
// index), 0 for a path it does not hold. False with *error set when the
// disk or file system cannot be read.
bool LookUpPathInodes(const std::string& diskPath, const std::vector<std::string>& paths,
                      std::vector<uint32_t>* inodes, std::string* error);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_EXTENTS_SCAN_H_
