// The demonstration guest's disks: a scratch folder to hold them, and one
// generation's files made into an ext4 disk image, a hosted-sparse VMDK and
// the VMDK's extents map.
#ifndef GRAINMERE_SCAN_DEMO_DISK_H_
#define GRAINMERE_SCAN_DEMO_DISK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "scan/demo_guest.h"
#include "scan/disk_extent.h"
#include "scan/extents_scan.h"

namespace grainmere {
namespace demo {

// A fresh folder made at construction (grainmere-demo-XXXXXX under parent,
// or under $TMPDIR, else /tmp, when parent is empty) and removed with
// everything in it at destruction unless keep. Used from one thread.
class ScratchFolder final {
 public:
  ScratchFolder(const std::string& parent, bool keep);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Empty when the folder could not be made (errno tells why).
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  const bool keep_;
};

// One generation of the guest and what was made from it.
struct GuestDisk {
  int number = 0;                        // 1, 2, ...
  std::vector<GuestFile> files;
  std::string tree, raw, vmdk, map;      // paths in the scratch folder
  std::vector<scan::DiskExtent> extents; // the map's records
  scan::ExtentsScanSummary summary;      // what the scan found
  uint64_t vmdkBytes = 0;
};

// The size of every guest disk.
constexpr uint64_t kGuestDiskMiB = 128;

// Writes disk->files to <folder>/gen<number>-files, makes the ext4 image
// gen<number>.raw from it with mke2fs -d (4 KiB blocks, fixed UUID, hash
// seed and time), converts it with qemu-img to the monolithicSparse VMDK
// gen<number>.vmdk, and writes the extents map gen<number>.map read from
// the VMDK. disk->number and disk->files must be set. False with *error set
// to one line when a step fails or a tool is missing.
bool MakeGuestDisk(const std::string& folder, GuestDisk* disk, std::string* error);

}  // namespace demo
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_DEMO_DISK_H_
