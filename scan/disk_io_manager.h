// A libext2fs I/O manager that reads a window of a DiskSource, so that
// libext2fs opens a file system inside a partition or a VMDK in place.
#ifndef GRAINMERE_SCAN_DISK_IO_MANAGER_H_
#define GRAINMERE_SCAN_DISK_IO_MANAGER_H_

#include <ext2fs/ext2fs.h>

#include <cstdint>
#include <string>

#include "scan/disk_source.h"

namespace grainmere {
namespace scan {

// The read-only manager. Its channels refuse every write.
io_manager DiskIoManager();

// Makes the disk bytes [start, start + size) of `source` openable through
// DiskIoManager() under Name() for as long as this object lives; offset 0
// of the channel is `start` on the disk. Reads past the window's end come
// back short (EXT2_ET_SHORT_READ, the missing bytes zero). The source must
// outlive every channel opened under the name. Registration is guarded by a
// lock, so windows may be made from any thread.
class DiskWindow final {
 public:
  DiskWindow(DiskSource& source, uint64_t start, uint64_t size);
  ~DiskWindow();
  DiskWindow(const DiskWindow&) = delete;
  DiskWindow& operator=(const DiskWindow&) = delete;

  // The name to hand to ext2fs_open2 with DiskIoManager().
  const std::string& Name() const { return name_; }

  // The text of the last disk read that failed through one of the window's
  // channels (they report EIO to libext2fs), or empty.
  const std::string& LastReadError() const { return lastError_; }

 private:
  std::string name_;
  std::string lastError_;
};

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_DISK_IO_MANAGER_H_
