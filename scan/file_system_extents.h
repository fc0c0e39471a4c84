// The extents of every regular file and directory of one ext2/ext3/ext4
// file system, read with libext2fs through a DiskWindow.
#ifndef GRAINMERE_SCAN_FILE_SYSTEM_EXTENTS_H_
#define GRAINMERE_SCAN_FILE_SYSTEM_EXTENTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "scan/disk_extent.h"
#include "scan/disk_source.h"

namespace grainmere {
namespace scan {

enum class FileSystemScanResult {
  kMapped,          // the file system was read; its extents were appended
  kNoFileSystem,    // no ext2/ext3/ext4 superblock in the window
  kUnreadable,      // an ext file system that libext2fs could not read
};

// Opens the file system in the disk bytes [start, start + size) of source
// read-only and appends to *extents one record per extent of each regular
// file and directory in use (the root directory and every inode from the
// first non-reserved one on; the journal and other reserved inodes are
// left out), with start and length in disk bytes and tag = tagBase + inode
// number. Only data blocks count, not indirect or extent-tree blocks;
// unwritten extents count, as they belong to the file. Physically
// contiguous extents of one file are merged. *files is increased by the
// number of files with at least one extent. On kNoFileSystem and
// kUnreadable nothing is appended and *error says why; an external journal
// (a journal device) gives kNoFileSystem, as it holds no files.
FileSystemScanResult CollectFileSystemExtents(DiskSource& source,
                                              uint64_t start, uint64_t size,
                                              uint64_t tagBase,
                                              std::vector<DiskExtent>* extents,
                                              uint64_t* files,
                                              std::string* error);

// The inode number of each path ("/etc/a.conf", relative to the root) of
// the file system in the disk bytes [start, start + size), 0 for a path that
// does not exist. On any other result *inodes is empty.
FileSystemScanResult LookUpInodes(DiskSource& source, uint64_t start, uint64_t size,
                                  const std::vector<std::string>& paths,
                                  std::vector<uint32_t>* inodes, std::string* error);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_FILE_SYSTEM_EXTENTS_H_
