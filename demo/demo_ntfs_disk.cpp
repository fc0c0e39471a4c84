// The Windows guest's disks: GPT with an EFI system, a reserved, a basic
// data and a recovery partition; NTFS filled through ntfs-3g mounts; the
// second generation changed in place as Windows applications save files.
#include <filesystem>
#include <system_error>

#include "demo/demo_disk.h"
#include "demo/demo_messages.h"
#include "demo/demo_steps.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace demo {
namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kDiskSectors = kGuestDiskMiB * 1024 * 1024 / kSector;
// Sectors: EFI system, reserved, basic data and recovery, as Windows Setup
// lays them out (smaller), the last MiB left for the backup GPT.
constexpr DemoPartition kEfi{2048, 16384, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"};
constexpr DemoPartition kReserved{18432, 8192, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"};
constexpr DemoPartition kData{26624, kDiskSectors - 26624 - 18432,
                              "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"};
constexpr DemoPartition kRecovery{kDiskSectors - 18432, 16384,
                                  "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"};

bool MakeNtfsImage(const std::string& image, const DemoPartition& partition, const char* label,
                   std::string* error) {
  return MakeZeroFile(image, partition.sectors * kSector, error) &&
         RunDemoStep({"mkntfs", "-F", "-Q", "-q", "-T", "-L", label, "-p",
                      std::to_string(partition.startSector), "-H", "255", "-S", "63", image},
                     "ntfs-3g", error);
}

bool LayDown(const std::string& image, const DemoPartition& partition, const std::string& disk,
             std::string* error) {
  return CopyFileRange(image, 0, partition.sectors * kSector, disk,
                       partition.startSector * kSector, error);
}

}  // namespace

bool MakeNtfsGuestDisks(const std::string& folder, std::vector<GuestDisk>* generations,
                        std::string* error) {
  namespace fs = std::filesystem;
  GuestDisk& first = (*generations)[0];
  GuestDisk& second = (*generations)[1];
  first.raw = folder + "/gen1.raw";
  second.raw = folder + "/gen2.raw";
  const std::string data = folder + "/data.ntfs";
  const std::string recovery = folder + "/recovery.ntfs";
  const std::string mountPoint = folder + "/mnt";

  if (!MakeZeroFile(first.raw, kDiskSectors * kSector, error) ||
      !WriteDemoPartitionTable(first.raw, "gpt", {kEfi, kReserved, kData, kRecovery}, error) ||
      !MakeNtfsImage(data, kData, "Windows", error) ||
      !MakeNtfsImage(recovery, kRecovery, "Recovery", error) ||
      !LayDown(recovery, kRecovery, first.raw, error)) {
    return false;
  }
  // Generation 1: the files copied in.
  {
    DemoNtfsMount mount;
    if (!mount.Mount(data, mountPoint, error) ||
        !WriteGuestTree(first.files, mountPoint, error) ||
        !mount.Unmount(error)) {
      return false;
    }
  }
  std::error_code code;
  if (!LayDown(data, kData, first.raw, error)) return false;
  fs::copy_file(first.raw, second.raw, fs::copy_options::overwrite_existing, code);
  if (code) {
    *error = scan::FormatMessage(kMsgDemoCannotCreate, second.raw.c_str(), code.message().c_str());
    return false;
  }
  // Generation 2: the same volume, files saved again, deleted and added in
  // place; then compacted, the files copied front to back into a fresh
  // volume, as a drive optimisation or a restore of the guest lays them out
  // again, so that most files land at other offsets.
  const std::string compacted = folder + "/compacted.ntfs";
  {
    DemoNtfsMount changed;
    DemoNtfsMount fresh;
    if (!changed.Mount(data, mountPoint, error) ||
        !ResaveGuestTree(first.files, second.files, mountPoint, error) ||
        !MakeNtfsImage(compacted, kData, "Windows", error) ||
        !fresh.Mount(compacted, folder + "/mnt2", error)) {
      return false;
    }
    fs::copy(mountPoint, folder + "/mnt2", fs::copy_options::recursive, code);
    if (code) {
      *error = scan::FormatMessage(kMsgDemoCannotCreate, compacted.c_str(),
                                   code.message().c_str());
      return false;
    }
    if (!fresh.Unmount(error) || !changed.Unmount(error)) return false;
  }
  if (!LayDown(compacted, kData, second.raw, error)) return false;
  fs::remove(compacted, code);
  fs::remove(data, code);
  fs::remove(recovery, code);
  return FinishGuestDisk(&first, error) && FinishGuestDisk(&second, error);
}

}  // namespace demo
}  // namespace grainmere
