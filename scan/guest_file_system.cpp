// Trying each file-system kind in turn on one volume.
#include "scan/guest_file_system.h"

#include "scan/ntfs_extents.h"

namespace grainmere {
namespace scan {

// Reads or searches a volume of unknown kind by asking the ext reader first and the NTFS reader
// only after ext answers kNoFileSystem. Any other answer is final, so a damaged ext file system
// comes back as kUnreadable and is not tried as NTFS. Both functions keep the same order, so that
// a path lookup is answered by the reader whose numbers went into the map.
FileSystemScanResult CollectGuestFileSystem(DiskSource& source, uint64_t start, uint64_t size,
                                            uint64_t tagBase, std::vector<DiskExtent>* extents,
                                            uint64_t* files, const char** kindName,
                                            std::string* error) {
  *kindName = "ext2/ext3/ext4";
  std::string extReason;
  FileSystemScanResult result =
      CollectFileSystemExtents(source, start, size, tagBase, extents, files, &extReason);
  if (result != FileSystemScanResult::kNoFileSystem) {
    *error = extReason;
    return result;
  }
  *kindName = "NTFS";
  std::string ntfsReason;
  // The same extents and files can be handed on, because a kNoFileSystem answer from the ext
  // reader has appended nothing to them.
  result = CollectNtfsExtents(source, start, size, tagBase, extents, files, &ntfsReason);
  if (result != FileSystemScanResult::kNoFileSystem) {
    *error = ntfsReason;
    return result;
  }
  *kindName = "";
  *error = extReason + "; " + ntfsReason;
  return result;
}

FileSystemScanResult LookUpGuestPaths(DiskSource& source, uint64_t start, uint64_t size,
                                      const std::vector<std::string>& paths,
                                      std::vector<uint32_t>* tags, std::string* error) {
  std::string extReason;
  FileSystemScanResult result = LookUpInodes(source, start, size, paths, tags, &extReason);
  if (result != FileSystemScanResult::kNoFileSystem) {
    *error = extReason;
    return result;
  }
  std::string ntfsReason;
  result = LookUpNtfsRecords(source, start, size, paths, tags, &ntfsReason);
  *error = result == FileSystemScanResult::kNoFileSystem ? extReason + "; " + ntfsReason
                                                         : ntfsReason;
  return result;
}

}  // namespace scan
}  // namespace grainmere
