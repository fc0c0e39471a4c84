// The Linux guest on LVM2: an MBR disk with an ext4 /boot partition and a
// physical volume whose linear volume "root" holds the guest's files.

#include <filesystem>
#include <memory>
#include <system_error>

#include "demo/demo_disk.h"
#include "demo/demo_messages.h"
#include "demo/demo_steps.h"
#include "platform/host/host_file.h"
#include "scan/disk_source.h"
#include "scan/guest_volumes.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace demo {
namespace {

using scan::FormatMessage;

constexpr uint64_t kSector = 512;
// 128 MiB in sectors of 512 bytes is 262144.
constexpr uint64_t kDiskSectors = kGuestDiskMiB * 1024 * 1024 / kSector;
// Starts at 1 MiB and is 16 MiB long, ending at sector 2048 + 32768 = 34816, where the physical
// volume begins. Changing either number means changing kPhysical too.
constexpr DemoPartition kBoot{2048, 32768, "83"};
// Takes the rest of the disk: 262144 - 34816 = 227328 sectors, or 111 MiB.
constexpr DemoPartition kPhysical{34816, kDiskSectors - 34816, "8e"};
// Must fit in the 111 MiB physical volume beside LVM2's own metadata, and is a whole number of the
// 4 MiB extents vgcreate is given: 25 of them.
constexpr uint64_t kRootMiB = 100;
constexpr const char* kBootUuid = "0b5e7a1c-4d2f-4e8a-9c3b-6f1d2e4a8b70";
constexpr const char* kRootUuid = "7c2d9e4f-1a3b-4c5d-8e6f-0a1b2c3d4e5f";
// LVM2's tools write metadata only: nothing is activated (no
// device-mapper is needed) and no backup is kept under /etc/lvm.
constexpr const char* kLvmConfig =
    "global{activation=0} devices{use_devicesfile=0} backup{backup=0 archive=0}";

// Takes argv by value because it appends the configuration to it; going through here is what keeps
// each LVM2 command from activating volumes.
bool Lvm(std::vector<std::string> argv, std::string* error) {
  argv.push_back("--config");
  argv.push_back(kLvmConfig);
  return RunDemoStep(argv, "lvm2", error);
}

// The UUID doubles as the directory hash seed, so neither is picked at random and repeated runs
// get the same values.
bool MakeExt4(const std::string& tree, const std::string& image, const char* uuid,
              uint64_t mib, std::string* error) {
  return RunDemoStep({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-U", uuid, "-E",
                      std::string("hash_seed=") + uuid, "-d", tree, image,
                      std::to_string(mib) + "M"},
                     "e2fsprogs", error);
}

// The physical volume and its volume group, made through a loop device
// (named after this process, so that runs side by side do not clash).
bool MakePhysicalVolume(const std::string& disk, std::string* error) {
  DemoLoopDevice device;
  const std::string group = "grainmere" + std::to_string(grainmere_host::ProcessId());
  // The loop device covers just the partition, from byte 34816 * 512 = 17825792, so LVM2 sees a
  // whole device and cannot touch the table or /boot. The && chain stops at the first step that
  // fails, whose message is then in *error.
  return device.Attach(disk, kPhysical.startSector * kSector, kPhysical.sectors * kSector,
                       error) &&
         Lvm({"pvcreate", "-ff", "-y", device.Path()}, error) &&
         Lvm({"vgcreate", "-s", "4M", group, device.Path()}, error) &&
         Lvm({"lvcreate", "-an", "-Zn", "-y", "-L", std::to_string(kRootMiB) + "M", "-n", "root",
              group},
             error);
}

// The pieces of the volume "root" as the scanner finds them.
bool RootPieces(const std::string& disk, std::vector<scan::VolumePiece>* pieces,
                std::string* error) {
  // The disk is read as a plain image, without a loop device, so the volume's position comes from
  // the metadata LVM2 wrote and not from an assumed offset.
  std::unique_ptr<scan::DiskSource> source = scan::OpenDiskSource(disk, error);
  if (!source) return false;
  scan::GuestLayout layout;
  if (!scan::FindGuestVolumes(*source, disk, &layout, error)) return false;
  const std::string suffix = "/root";
  for (const scan::GuestVolume& volume : layout.volumes) {
    // The group's name contains the process ID, so only the end is compared: grainmere4711/root
    // matches, while a bare "/root" is too short. A volume without pieces is passed over, as there
    // would be nowhere to write.
    if (!volume.pieces.empty() && volume.name.size() > suffix.size() &&
        volume.name.compare(volume.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      *pieces = volume.pieces;
      return true;
    }
  }
  *error = FormatMessage(kMsgDemoNoVolume, disk.c_str());
  return false;
}

// Does by hand what an active volume would do: each piece says which stretch of the volume lies at
// which disk offset, and those bytes are copied there from the image. A failure midway leaves the
// earlier pieces written.
bool LayDownRoot(const std::string& image, const std::vector<scan::VolumePiece>& pieces,
                 const std::string& disk, std::string* error) {
  for (const scan::VolumePiece& piece : pieces) {
    if (!CopyFileRange(image, piece.volumeOffset, piece.length, disk, piece.diskOffset, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool MakeLvmGuestDisks(const std::string& folder, std::vector<GuestDisk>* generations,
                       std::string* error) {
  namespace fs = std::filesystem;
  // The vector must already hold both generations; its size is not checked here.
  GuestDisk& first = (*generations)[0];
  GuestDisk& second = (*generations)[1];
  first.raw = folder + "/gen1.raw";
  second.raw = folder + "/gen2.raw";
  first.tree = folder + "/gen1-files";
  second.tree = folder + "/gen2-files";
  const std::string bootTree = folder + "/boot-files";
  const std::string bootImage = folder + "/boot.img";
  const std::string rootImage = folder + "/root.img";

  // /boot holds a kernel, an initial RAM disk and a configuration, the
  // same in both generations.
  const std::vector<GuestFile> boot = {
      {"vmlinuz-6.1.0-guest", 4u << 20, 11, false, FileChange::kNone, false},
      {"initrd.img-6.1.0-guest", 6u << 20, 12, false, FileChange::kNone, false},
      {"config-6.1.0-guest", 250000, 13, true, FileChange::kNone, false}};
  // Found once, on the first disk, and used for both: the second disk is a byte copy of the first,
  // so its volume lies at the same offsets.
  std::vector<scan::VolumePiece> pieces;
  // The order matters: the blank disk comes first, then the table, then the contents of each
  // partition, and RootPieces last because it reads the metadata MakePhysicalVolume has written.
  // The /boot image gets the size of its partition, 32768 * 512 >> 20 = 16 MiB.
  if (!MakeZeroFile(first.raw, kDiskSectors * kSector, error) ||
      !WriteDemoPartitionTable(first.raw, "dos", {kBoot, kPhysical}, error) ||
      !WriteGuestTree(boot, bootTree, error) ||
      !MakeExt4(bootTree, bootImage, kBootUuid, (kBoot.sectors * kSector) >> 20, error) ||
      !CopyFileRange(bootImage, 0, kBoot.sectors * kSector, first.raw,
                     kBoot.startSector * kSector, error) ||
      !MakePhysicalVolume(first.raw, error) || !RootPieces(first.raw, &pieces, error)) {
    return false;
  }
  // Copied before any root file system is laid down, so the two disks share the table, /boot and
  // the LVM2 metadata and differ only in what is written to root.
  std::error_code code;
  fs::copy_file(first.raw, second.raw, fs::copy_options::overwrite_existing, code);
  if (code) {
    *error = FormatMessage(kMsgDemoCannotCreate, second.raw.c_str(), code.message().c_str());
    return false;
  }
  // Both passes use the same rootImage path, so each image must be copied to its disk before the
  // next pass makes a new one.
  for (GuestDisk* generation : {&first, &second}) {
    if (!WriteGuestTree(generation->files, generation->tree, error) ||
        !MakeExt4(generation->tree, rootImage, kRootUuid, kRootMiB, error) ||
        !LayDownRoot(rootImage, pieces, generation->raw, error)) {
      return false;
    }
  }
  // Both images are already on the disks by now; a failed removal is ignored and does not fail the
  // run.
  fs::remove(rootImage, code);
  fs::remove(bootImage, code);
  // Comes last because it converts and scans the raw disks, which must be complete by then.
  return FinishGuestDisk(&first, error) && FinishGuestDisk(&second, error);
}

}  // namespace demo
}  // namespace grainmere
