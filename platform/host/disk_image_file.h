// Files that disk libraries read by descriptor: a disk image or block
// device opened for reading, and a sparse file in memory that holds copies
// of chosen regions of a disk.
#ifndef GRAINMERE_PLATFORM_HOST_DISK_IMAGE_FILE_H_
#define GRAINMERE_PLATFORM_HOST_DISK_IMAGE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace grainmere_host {

// A regular file or block device open for reading. Move-only; the
// destructor closes it. ReadAt may be called from any number of threads.
class DiskImageFile {
 public:
  DiskImageFile() = default;
  ~DiskImageFile();
  DiskImageFile(DiskImageFile&& other) noexcept;
  DiskImageFile& operator=(DiskImageFile&& other) noexcept;
  DiskImageFile(const DiskImageFile&) = delete;
  DiskImageFile& operator=(const DiskImageFile&) = delete;

  // Opens `path` and learns its size (a block device's too). A pipe or
  // other special file is refused without waiting on it. True on success;
  // false with *errorNumber set to the system's error number, or to 0 when
  // the path is neither a regular file nor a block device.
  static bool Open(const std::string& path, DiskImageFile* file, int* errorNumber);

  uint64_t size() const { return size_; }

  // Reads length bytes at `offset` into data. True when all of them were
  // read; false with *errorNumber set (0 when the file ended first).
  bool ReadAt(uint64_t offset, void* data, size_t length, int* errorNumber) const;

  // The descriptor, for libraries that read the disk themselves; -1 when
  // closed. Owned by this object.
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A sparse file in memory of a fixed size, reading as zeros except where
// written; gone when closed. Move is not offered; the destructor closes it.
class MemoryImageFile {
 public:
  MemoryImageFile() = default;
  ~MemoryImageFile();
  MemoryImageFile(const MemoryImageFile&) = delete;
  MemoryImageFile& operator=(const MemoryImageFile&) = delete;

  // Makes the file, `size` bytes long. True on success; false with
  // *errorNumber set otherwise.
  bool Create(uint64_t size, int* errorNumber);

  // Writes length bytes of data at `offset`, all of them or fail (with
  // *errorNumber set).
  bool WriteAt(uint64_t offset, const void* data, size_t length, int* errorNumber);

  // The descriptor, for libraries that read the file themselves; -1 before
  // Create. Owned by this object.
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_DISK_IMAGE_FILE_H_
