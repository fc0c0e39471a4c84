// A guest disk as a range of logical bytes: a raw image (or block device)
// read in place, or the logical disk of a VMDK read through libvmdk, grain
// by grain as asked, with nothing converted up front.
#ifndef GRAINMERE_SCAN_DISK_SOURCE_H_
#define GRAINMERE_SCAN_DISK_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace grainmere {
namespace scan {

// Read-only access to one disk's logical bytes. Owns what it opened and
// releases it in its destructor. Not thread-safe: one reader at a time.
class DiskSource {
 public:
  virtual ~DiskSource() = default;

  // The logical size of the disk in bytes.
  virtual uint64_t Size() const = 0;

  // Copies the disk bytes [offset, offset + length) into data[0, length).
  // The whole range must lie inside the disk. False with *error set when a
  // read fails or comes up short; data is then undefined.
  virtual bool ReadAt(uint64_t offset, void* data, size_t length,
                      std::string* error) = 0;

  // A descriptor whose file offsets are the disk's logical offsets (the raw
  // image itself), or -1 when the disk is only readable through ReadAt.
  // Owned by the source; valid while it lives.
  virtual int Descriptor() const = 0;

  // "raw" or "VMDK", for messages.
  virtual const char* KindName() const = 0;
};

// Opens the disk at path: a VMDK when the file carries a VMDK signature,
// else the file read as a raw disk image. A monolithic VMDK (sparse or
// stream-optimised, descriptor inside) is read from path itself, whatever
// name its descriptor gives; a split or flat VMDK's extent files are the
// names its descriptor lists, taken without any folder part, in path's
// folder. Null with *error set on failure, a missing extent file included.
std::unique_ptr<DiskSource> OpenDiskSource(const std::string& path,
                                           std::string* error);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_DISK_SOURCE_H_
