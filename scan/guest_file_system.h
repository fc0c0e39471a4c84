// The file system of one guest volume, whichever kind it is: ext2/ext3/ext4
// read with libext2fs or NTFS read with libntfs-3g.
#ifndef GRAINMERE_SCAN_GUEST_FILE_SYSTEM_H_
#define GRAINMERE_SCAN_GUEST_FILE_SYSTEM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "scan/disk_extent.h"
#include "scan/disk_source.h"
#include "scan/file_system_extents.h"

namespace grainmere {
namespace scan {

// CollectFileSystemExtents when the window holds an ext superblock, else
// CollectNtfsExtents when it holds an NTFS boot sector. *kindName is set to
// "ext2/ext3/ext4" or "NTFS" for the kind found (on kMapped and
// kUnreadable), to "" on kNoFileSystem, where *error holds both kinds'
// reasons.
FileSystemScanResult CollectGuestFileSystem(DiskSource& source, uint64_t start, uint64_t size,
                                            uint64_t tagBase, std::vector<DiskExtent>* extents,
                                            uint64_t* files, const char** kindName,
                                            std::string* error);

// LookUpInodes or LookUpNtfsRecords, whichever kind the window holds: the
// map's tag (without partition index) of each path, 0 where it finds none.
FileSystemScanResult LookUpGuestPaths(DiskSource& source, uint64_t start, uint64_t size,
                                      const std::vector<std::string>& paths,
                                      std::vector<uint32_t>* tags, std::string* error);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_GUEST_FILE_SYSTEM_H_
