// The runs of every file and directory of one NTFS file system, read with
// libntfs-3g through an NtfsDeviceWindow.
#ifndef GRAINMERE_SCAN_NTFS_EXTENTS_H_
#define GRAINMERE_SCAN_NTFS_EXTENTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "scan/disk_extent.h"
#include "scan/disk_source.h"
#include "scan/file_system_extents.h"

namespace grainmere {
namespace scan {

// Opens the NTFS file system in the disk bytes [start, start + size) of
// source read-only and appends to *extents one record per allocated run of
// each non-resident $DATA attribute (the unnamed stream and named ones)
// and $INDEX_ALLOCATION attribute of every MFT record in use, metafiles
// ($MFT, $MFTMirr, $LogFile, $Bitmap, $Boot, $Secure, ...) included, with
// start and length in disk bytes and tag = tagBase + MFT record number.
// Resident attributes and sparse runs give no record; a compressed stream
// gives its allocated runs. Runs are recorded as the runlist holds them,
// not merged. *files is increased by the records that gave at least one
// run. kNoFileSystem when the window's boot sector is not NTFS's;
// kUnreadable when libntfs-3g refuses the volume, its dirty bit is set, or
// a record cannot be read. On either, nothing is appended and *error says
// why.
FileSystemScanResult CollectNtfsExtents(DiskSource& source, uint64_t start, uint64_t size,
                                        uint64_t tagBase, std::vector<DiskExtent>* extents,
                                        uint64_t* files, std::string* error);

// The MFT record number of each path ("/Users/a.txt") of the NTFS file
// system in the disk bytes [start, start + size), 0 for a path it does not
// hold. On any other result than kMapped *records is empty.
FileSystemScanResult LookUpNtfsRecords(DiskSource& source, uint64_t start, uint64_t size,
                                       const std::vector<std::string>& paths,
                                       std::vector<uint32_t>* records, std::string* error);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_NTFS_EXTENTS_H_
