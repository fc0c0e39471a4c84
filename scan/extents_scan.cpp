// The scan of one guest disk: partitions, file systems, records.
#include "scan/extents_scan.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>

#include "scan/disk_source.h"
#include "scan/extents_map_writer.h"
#include "scan/guest_file_system.h"
#include "scan/guest_volumes.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace scan {
namespace {

constexpr int kTagShiftPerFileSystem = 32;

// The disk offset where a volume's bytes start, for messages.
uint64_t VolumeDiskOffset(const GuestVolume& volume) {
  return volume.pieces.empty() ? volume.start : volume.pieces.front().diskOffset;
}

DiskSource& VolumeSource(DiskSource& disk, const GuestVolume& volume) {
  return volume.volumeSource ? *volume.volumeSource : disk;
}

bool ScanDisk(const std::string& diskPath, std::vector<DiskExtent>* extents,
              ExtentsScanSummary* summary, std::string* error) {
  std::unique_ptr<DiskSource> disk = OpenDiskSource(diskPath, error);
  if (!disk) return false;
  summary->diskKind = disk->KindName();
  summary->diskBytes = disk->Size();

  GuestLayout layout;
  if (!FindGuestVolumes(*disk, diskPath, &layout, error)) return false;
  summary->partitionTable = layout.tableType;
  summary->notes = layout.notes;

  std::string detail;
  for (const GuestVolume& volume : layout.volumes) {
    const uint64_t tagBase = static_cast<uint64_t>(summary->fileSystems)
                             << kTagShiftPerFileSystem;
    std::vector<DiskExtent> found;
    const char* kind = "";
    const FileSystemScanResult result =
        CollectGuestFileSystem(VolumeSource(*disk, volume), volume.start, volume.size, tagBase,
                               &found, &summary->files, &kind, &detail);
    if (result == FileSystemScanResult::kNoFileSystem) {
      const bool onlyVolume = layout.tableType.empty() && !layout.hasPhysicalVolumes;
      if (onlyVolume) {
        *error = FormatMessage(kMsgNoFileSystem, diskPath.c_str(), detail.c_str());
        return false;
      }
      summary->notes.push_back(
          volume.partitionNumber != 0
              ? FormatMessage(kMsgPartitionSkipped, volume.partitionNumber,
                              static_cast<unsigned long long>(volume.start),
                              static_cast<unsigned long long>(volume.size))
              : FormatMessage(kMsgVolumeSkipped, volume.name.c_str()));
      continue;
    }
    if (result == FileSystemScanResult::kUnreadable) {
      *error = FormatMessage(kMsgFileSystemUnreadable, diskPath.c_str(), kind,
                             volume.name.c_str(),
                             static_cast<unsigned long long>(VolumeDiskOffset(volume)),
                             detail.c_str());
      return false;
    }
    if (volume.pieces.empty()) {
      extents->insert(extents->end(), found.begin(), found.end());
    } else {
      VolumeExtentsToDisk(found, volume.pieces, extents);
      ++summary->logicalVolumes;
    }
    if (std::string(kind) == "NTFS") ++summary->ntfsFileSystems;
    ++summary->fileSystems;
  }
  if (summary->fileSystems == 0) {
    *error = layout.hasPhysicalVolumes || layout.tableType.empty()
                 ? FormatMessage(kMsgNoFileSystemInVolumes, diskPath.c_str())
                 : FormatMessage(kMsgNoFileSystemInPartitions, diskPath.c_str(),
                                 layout.tableType.c_str());
    return false;
  }
  PrepareMapRecords(extents, &summary->notes);
  summary->records = extents->size();
  return true;
}

bool LookUpInodesOnDisk(const std::string& diskPath, const std::vector<std::string>& paths,
                        std::vector<uint32_t>* inodes, std::string* error) {
  std::unique_ptr<DiskSource> disk = OpenDiskSource(diskPath, error);
  if (!disk) return false;
  GuestLayout layout;
  if (!FindGuestVolumes(*disk, diskPath, &layout, error)) return false;
  std::string detail;
  for (const GuestVolume& volume : layout.volumes) {
    const FileSystemScanResult result = LookUpGuestPaths(
        VolumeSource(*disk, volume), volume.start, volume.size, paths, inodes, &detail);
    if (result == FileSystemScanResult::kMapped) return true;
    if (result == FileSystemScanResult::kUnreadable) {
      *error = FormatMessage(kMsgFileSystemUnreadable, diskPath.c_str(), "guest",
                             volume.name.c_str(),
                             static_cast<unsigned long long>(VolumeDiskOffset(volume)),
                             detail.c_str());
      return false;
    }
  }
  *error = FormatMessage(kMsgNoFileSystem, diskPath.c_str(), detail.c_str());
  return false;
}

bool LookUpTagsOnDisk(const std::string& diskPath, const std::vector<std::string>& paths,
                      std::vector<uint64_t>* tags, std::string* error) {
  std::unique_ptr<DiskSource> disk = OpenDiskSource(diskPath, error);
  if (!disk) return false;
  GuestLayout layout;
  if (!FindGuestVolumes(*disk, diskPath, &layout, error)) return false;
  std::string detail;
  uint64_t fileSystems = 0;
  for (const GuestVolume& volume : layout.volumes) {
    std::vector<uint32_t> numbers;
    const FileSystemScanResult result = LookUpGuestPaths(
        VolumeSource(*disk, volume), volume.start, volume.size, paths, &numbers, &detail);
    if (result == FileSystemScanResult::kNoFileSystem) continue;
    if (result == FileSystemScanResult::kUnreadable) {
      *error = FormatMessage(kMsgFileSystemUnreadable, diskPath.c_str(), "guest",
                             volume.name.c_str(),
                             static_cast<unsigned long long>(VolumeDiskOffset(volume)),
                             detail.c_str());
      return false;
    }
    const uint64_t tagBase = fileSystems++ << kTagShiftPerFileSystem;
    if (std::all_of(numbers.begin(), numbers.end(), [](uint32_t n) { return n == 0; })) {
      continue;
    }
    for (uint32_t number : numbers) tags->push_back(number == 0 ? 0 : tagBase + number);
    return true;
  }
  *error = FormatMessage(kMsgNoFileSystem, diskPath.c_str(), detail.c_str());
  return false;
}

}  // namespace

bool LookUpPathTags(const std::string& diskPath, const std::vector<std::string>& paths,
                    std::vector<uint64_t>* tags, std::string* error) {
  tags->clear();
  try {
    if (LookUpTagsOnDisk(diskPath, paths, tags, error)) return true;
  } catch (const std::bad_alloc&) {
    *error = FormatMessage(kMsgOutOfMemory, diskPath.c_str());
  }
  tags->clear();
  return false;
}

bool LookUpPathInodes(const std::string& diskPath, const std::vector<std::string>& paths,
                      std::vector<uint32_t>* inodes, std::string* error) {
  inodes->clear();
  try {
    if (LookUpInodesOnDisk(diskPath, paths, inodes, error)) return true;
  } catch (const std::bad_alloc&) {
    *error = FormatMessage(kMsgOutOfMemory, diskPath.c_str());
  }
  inodes->clear();
  return false;
}

bool ScanDiskExtents(const std::string& diskPath,
                     std::vector<DiskExtent>* extents,
                     ExtentsScanSummary* summary, std::string* error) {
  extents->clear();
  ExtentsScanSummary local;
  ExtentsScanSummary& out = summary != nullptr ? *summary : local;
  out = ExtentsScanSummary{};
  bool ok = false;
  try {
    ok = ScanDisk(diskPath, extents, &out, error);
  } catch (const std::bad_alloc&) {
    *error = FormatMessage(kMsgOutOfMemory, diskPath.c_str());
  }
  if (!ok) extents->clear();
  return ok;
}

bool WriteExtentsMap(const std::string& diskPath, const std::string& mapPath,
                     std::string* error, ExtentsScanSummary* summary) {
  // The map replaces mapPath whole; were that the disk, the disk would go.
  std::error_code ignored;
  if (std::filesystem::equivalent(diskPath, mapPath, ignored)) {
    *error = FormatMessage(kMsgMapIsDisk, mapPath.c_str());
    return false;
  }
  std::vector<DiskExtent> extents;
  if (!ScanDiskExtents(diskPath, &extents, summary, error)) return false;
  try {
    return WriteExtentsMapFile(mapPath, extents, error);
  } catch (const std::bad_alloc&) {
    *error = FormatMessage(kMsgOutOfMemory, diskPath.c_str());
    return false;
  }
}

}  // namespace scan
}  // namespace grainmere
