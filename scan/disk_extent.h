// One extent of a file on a guest disk, as the extents map records it.
#ifndef GRAINMERE_SCAN_DISK_EXTENT_H_
#define GRAINMERE_SCAN_DISK_EXTENT_H_

#include <cstdint>

namespace grainmere {
namespace scan {

// The disk bytes [start, start + length) belong to the file named by tag.
struct DiskExtent {
  uint64_t start;   // byte offset from the start of the disk
  uint64_t length;  // bytes, at least 1
  uint64_t tag;     // inode number; file systems after the first on the
                    // disk add their index (1, 2, ...) times 2^32
};

inline bool operator==(const DiskExtent& a, const DiskExtent& b) {
  return a.start == b.start && a.length == b.length && a.tag == b.tag;
}

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_DISK_EXTENT_H_
