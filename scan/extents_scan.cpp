// The scan of one guest disk: partitions, file systems, records.
#include "scan/extents_scan.h"

#include <new>

#include "scan/disk_source.h"
#include "scan/extents_map_writer.h"
#include "scan/file_system_extents.h"
#include "scan/partition_table.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace scan {
namespace {

constexpr int kTagShiftPerFileSystem = 32;

bool ScanDisk(const std::string& diskPath, std::vector<DiskExtent>* extents,
              ExtentsScanSummary* summary, std::string* error) {
  std::unique_ptr<DiskSource> disk = OpenDiskSource(diskPath, error);
  if (!disk) return false;
  summary->diskKind = disk->KindName();
  summary->diskBytes = disk->Size();

  PartitionLayout layout;
  if (!FindPartitions(*disk, diskPath, &layout, error)) return false;
  summary->partitionTable = layout.tableType;

  std::string detail;
  if (layout.tableType.empty()) {
    const FileSystemScanResult result = CollectFileSystemExtents(
        *disk, 0, disk->Size(), 0, extents, &summary->files, &detail);
    if (result == FileSystemScanResult::kNoFileSystem) {
      *error = FormatMessage(kMsgNoFileSystem, diskPath.c_str(), detail.c_str());
      return false;
    }
    if (result == FileSystemScanResult::kUnreadable) {
      *error = FormatMessage(kMsgFileSystemUnreadable, diskPath.c_str(), 0ULL,
                             detail.c_str());
      return false;
    }
    summary->fileSystems = 1;
  } else {
    for (const DiskPartition& partition : layout.partitions) {
      const uint64_t tagBase = static_cast<uint64_t>(summary->fileSystems)
                               << kTagShiftPerFileSystem;
      const FileSystemScanResult result =
          CollectFileSystemExtents(*disk, partition.start, partition.size,
                                   tagBase, extents, &summary->files, &detail);
      if (result == FileSystemScanResult::kNoFileSystem) {
        summary->notes.push_back(FormatMessage(
            kMsgPartitionSkipped, partition.number,
            static_cast<unsigned long long>(partition.start),
            static_cast<unsigned long long>(partition.size)));
        continue;
      }
      if (result == FileSystemScanResult::kUnreadable) {
        *error = FormatMessage(kMsgFileSystemUnreadable, diskPath.c_str(),
                               static_cast<unsigned long long>(partition.start),
                               detail.c_str());
        return false;
      }
      ++summary->fileSystems;
    }
    if (summary->fileSystems == 0) {
      *error = FormatMessage(kMsgNoFileSystemInPartitions, diskPath.c_str(),
                             layout.tableType.c_str());
      return false;
    }
  }
  PrepareMapRecords(extents, &summary->notes);
  summary->records = extents->size();
  return true;
}

bool LookUpInodesOnDisk(const std::string& diskPath, const std::vector<std::string>& paths,
                        std::vector<uint32_t>* inodes, std::string* error) {
  std::unique_ptr<DiskSource> disk = OpenDiskSource(diskPath, error);
  if (!disk) return false;
  PartitionLayout layout;
  if (!FindPartitions(*disk, diskPath, &layout, error)) return false;
  if (layout.tableType.empty()) {
    layout.partitions.push_back(DiskPartition{0, 0, disk->Size()});
  }
  std::string detail;
  for (const DiskPartition& partition : layout.partitions) {
    const FileSystemScanResult result =
        LookUpInodes(*disk, partition.start, partition.size, paths, inodes, &detail);
    if (result == FileSystemScanResult::kMapped) return true;
    if (result == FileSystemScanResult::kUnreadable) {
      *error = FormatMessage(kMsgFileSystemUnreadable, diskPath.c_str(),
                             static_cast<unsigned long long>(partition.start),
                             detail.c_str());
      return false;
    }
  }
  *error = FormatMessage(kMsgNoFileSystem, diskPath.c_str(), detail.c_str());
  return false;
}

}  // namespace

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
