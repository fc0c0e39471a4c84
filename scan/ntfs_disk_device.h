// A libntfs-3g device over a window of a DiskSource, so that libntfs-3g
// mounts an NTFS file system inside a partition, a logical volume or a
// VMDK in place, read-only, with nothing converted and nothing mounted in
// the host.
#ifndef GRAINMERE_SCAN_NTFS_DISK_DEVICE_H_
#define GRAINMERE_SCAN_NTFS_DISK_DEVICE_H_

#include <cstdint>
#include <string>

#include "scan/disk_source.h"
#include "scan/ntfs_library.h"

namespace grainmere {
namespace scan {

// The window a device reads: offset 0 of the device is `start` on the disk.
struct NtfsDeviceWindow {
  DiskSource* source;      // not owned; outlives the device
  uint64_t start;          // disk offset of device offset 0
  uint64_t size;           // bytes readable through the device
  uint64_t position;       // the current offset of read and seek
  std::string lastError;   // the text of the last disk read that failed
};

// Makes a device whose reads come from *window (which must outlive it).
// Every write, and an open for writing, fails with EROFS; reads past the
// window's end come back short. Hand it to ntfs_device_mount; ntfs_umount
// frees it, and a failed mount leaves it to the caller's
// ntfs_device_free. Null (errno set) when out of memory.
struct ntfs_device* NewNtfsDiskDevice(NtfsDeviceWindow* window);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_NTFS_DISK_DEVICE_H_
