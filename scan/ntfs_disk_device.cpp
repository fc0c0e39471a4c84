// The device operations of a read-only NTFS device over a disk window.
#include "scan/ntfs_disk_device.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace grainmere {
namespace scan {
namespace {

// d_private is the window given to ntfs_device_alloc in NewNtfsDiskDevice.
NtfsDeviceWindow* WindowOf(struct ntfs_device* dev) {
  return static_cast<NtfsDeviceWindow*>(dev->d_private);
}

int OpenDevice(struct ntfs_device* dev, int flags) {
  // The mask leaves only the access mode, so other flags do not matter and both write modes are
  // refused.
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EROFS;
    return -1;
  }
  if (NDevOpen(dev)) {
    errno = EBUSY;
    return -1;
  }
  NDevSetOpen(dev);
  NDevSetReadOnly(dev);
  return 0;
}

// Clears only the open flag; the window keeps its position and its source, and the device can be
// opened again.
int CloseDevice(struct ntfs_device* dev) {
  NDevClearOpen(dev);
  return 0;
}

// Reads up to count bytes at offset; short at the window's end, -1 (EIO)
// when the disk read fails.
s64 ReadDeviceAt(struct ntfs_device* dev, void* buffer, s64 count, s64 offset) {
  NtfsDeviceWindow& window = *WindowOf(dev);
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t at = static_cast<uint64_t>(offset);
  // At or past the end the read gives 0, the usual end of file, which also keeps the subtraction
  // below from wrapping.
  if (at >= window.size) return 0;
  // With a window of 1000 bytes, 200 bytes asked for at 900 give 100.
  const uint64_t length = std::min(static_cast<uint64_t>(count), window.size - at);
  if (length == 0) return 0;
  // An errno value cannot carry the disk's message, so that is kept in the window's lastError.
  if (!window.source->ReadAt(window.start + at, buffer, static_cast<size_t>(length),
                             &window.lastError)) {
    errno = EIO;
    return -1;
  }
  return static_cast<s64>(length);
}

s64 ReadDevice(struct ntfs_device* dev, void* buffer, s64 count) {
  NtfsDeviceWindow& window = *WindowOf(dev);
  const s64 got = ReadDeviceAt(dev, buffer, count, static_cast<s64>(window.position));
  // Only bytes actually read move the position; an error or the end leaves it alone.
  if (got > 0) window.position += static_cast<uint64_t>(got);
  return got;
}

s64 SeekDevice(struct ntfs_device* dev, s64 offset, int whence) {
  NtfsDeviceWindow& window = *WindowOf(dev);
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(window.position); break;
    case SEEK_END: base = static_cast<int64_t>(window.size); break;
    default: errno = EINVAL; return -1;
  }
  // Refuses a target before the window without forming a negative sum: from the end of 1000 bytes,
  // -1000 lands on 0 and -1001 fails. A position past the end is allowed, and reads there return
  // 0.
  if (offset < -base) {
    errno = EINVAL;
    return -1;
  }
  window.position = static_cast<uint64_t>(base + offset);
  return static_cast<s64>(window.position);
}

s64 RefuseWrite(struct ntfs_device*, const void*, s64) {
  errno = EROFS;
  return -1;
}

s64 RefuseWriteAt(struct ntfs_device*, const void*, s64, s64) {
  errno = EROFS;
  return -1;
}

// Writes are refused, so there is nothing to flush.
int SyncDevice(struct ntfs_device*) { return 0; }

// A regular file of the window's size: libntfs-3g sizes the device by it.
int StatDevice(struct ntfs_device* dev, struct stat* status) {
  std::memset(status, 0, sizeof *status);
  status->st_mode = S_IFREG | 0444;
  status->st_size = static_cast<off_t>(WindowOf(dev)->size);
  return 0;
}

int RefuseIoctl(struct ntfs_device*, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

struct ntfs_device_operations MakeOperations() {
  // The braces zero the table, so an operation not set below stays null.
  struct ntfs_device_operations operations {};
  operations.open = OpenDevice;
  operations.close = CloseDevice;
  operations.seek = SeekDevice;
  operations.read = ReadDevice;
  operations.write = RefuseWrite;
  operations.pread = ReadDeviceAt;
  operations.pwrite = RefuseWriteAt;
  operations.sync = SyncDevice;
  operations.stat = StatDevice;
  operations.ioctl = RefuseIoctl;
  return operations;
}

}  // namespace

struct ntfs_device* NewNtfsDiskDevice(NtfsDeviceWindow* window) {
  // Static because devices keep a pointer to the table. They can share it, since position and
  // errors live in each device's window, which must outlive its device.
  static struct ntfs_device_operations operations = MakeOperations();
  return ntfs_device_alloc("grainmere-disk-window", 0, &operations, window);
}

}  // namespace scan
}  // namespace grainmere
