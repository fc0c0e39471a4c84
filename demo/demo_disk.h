// The demonstration guest's disks: a scratch folder to hold them, and one
// generation's files made into an ext4 disk image, a hosted-sparse VMDK and
// the VMDK's extents map.
#ifndef GRAINMERE_DEMO_DEMO_DISK_H_
#define GRAINMERE_DEMO_DEMO_DISK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "demo/demo_guest.h"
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

// The kinds of guest disk the demonstration makes.
enum class GuestKind {
  kExt4,       // one ext4 file system filling the disk
  kNtfs,       // Windows' GPT layout with NTFS data and recovery partitions
  kExt4OnLvm,  // an ext4 /boot partition and an LVM2 PV holding ext4 root
};

// "ext4", "ntfs", "ext4-lvm": the --guest names.
const char* GuestKindName(GuestKind kind);

// The kind named `name`; false when it names none.
bool ParseGuestKind(const std::string& name, GuestKind* kind);

// Writes disk->files to <folder>/gen<number>-files, makes the ext4 image
// gen<number>.raw from it with mke2fs -d (4 KiB blocks, fixed UUID, hash
// seed and time), converts it with qemu-img to the monolithicSparse VMDK
// gen<number>.vmdk, and writes the extents map gen<number>.map read from
// the VMDK. disk->number and disk->files must be set. False with *error set
// to one line when a step fails or a tool is missing.
bool MakeGuestDisk(const std::string& folder, GuestDisk* disk, std::string* error);

// Sets disk->vmdk and disk->map next to disk->raw (same stem), converts the
// raw image to a monolithicSparse VMDK with qemu-img and writes the extents
// map read from the VMDK. False with *error set to one line on failure.
bool FinishGuestDisk(GuestDisk* disk, std::string* error);

// Makes both generations of a Windows guest in folder: gen1.raw with a GPT
// table (EFI system, reserved, basic data and recovery partitions), the
// basic data partition made with mkntfs and filled with generations[0]'s
// files through an ntfs-3g mount; gen2.raw from a copy of it, changed in
// place as Windows applications change files (ResaveGuestTree); then each
// finished as FinishGuestDisk says. Needs root and FUSE for the mounts.
// number and files of both generations must be set. False with *error set
// to one line when a step fails or a tool is missing; no mount is left.
bool MakeNtfsGuestDisks(const std::string& folder, std::vector<GuestDisk>* generations,
                        std::string* error);

// Makes both generations of a Linux guest on LVM2 in folder: gen1.raw with
// an MBR table, an ext4 /boot partition and an LVM2 physical volume made
// with pvcreate, vgcreate and lvcreate on a loop device (metadata only; no
// device-mapper needed) holding the linear volume "root", whose ext4 file
// system mke2fs makes from the generation's files and which is written at
// the volume's place on the disk; gen2.raw the same disk with the second
// generation's root. Needs root for the loop device. False with *error set
// to one line on failure; no loop device is left.
bool MakeLvmGuestDisks(const std::string& folder, std::vector<GuestDisk>* generations,
                       std::string* error);

}  // namespace demo
}  // namespace grainmere

#endif  // GRAINMERE_DEMO_DEMO_DISK_H_
