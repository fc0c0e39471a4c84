// Partition discovery with libblkid, directly on a raw disk and through a
// sparse in-memory copy of the table regions for any other disk.
#include "scan/partition_table.h"

#include <blkid/blkid.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/host/disk_image_file.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace scan {
namespace {

constexpr uint64_t kSectorBytes = 512;
constexpr uint64_t kMiB = 1024 * 1024;
// Bytes copied into the in-memory image per read.
constexpr size_t kCopyChunk = 1024 * 1024;
// Bounds the rounds of probe-and-copy for extended partitions.
constexpr int kMaxProbeRounds = 4096;

// Everything one probe found, containers included.
struct ProbedPartition {
  int number;
  uint64_t start;
  uint64_t size;
  bool extended;
  bool logical;
};

struct ProbeResult {
  std::string tableType;
  std::vector<ProbedPartition> partitions;
};

class ProbeCloser final {
 public:
  explicit ProbeCloser(blkid_probe probe) : probe_(probe) {}
  ~ProbeCloser() { blkid_free_probe(probe_); }
  ProbeCloser(const ProbeCloser&) = delete;
  ProbeCloser& operator=(const ProbeCloser&) = delete;

 private:
  blkid_probe probe_;
};

// Runs libblkid's partition chain over the whole of fd.
bool Probe(int fd, const std::string& diskName, ProbeResult* result,
           std::string* error) {
  *result = ProbeResult{};
  blkid_probe probe = blkid_new_probe();
  if (probe == nullptr) {
    *error = FormatMessage(kMsgPartitionProbeFailed, diskName.c_str());
    return false;
  }
  ProbeCloser closer(probe);
  if (blkid_probe_set_device(probe, fd, 0, 0) != 0 ||
      blkid_probe_enable_superblocks(probe, 0) != 0 ||
      blkid_probe_enable_partitions(probe, 1) != 0) {
    *error = FormatMessage(kMsgPartitionProbeFailed, diskName.c_str());
    return false;
  }
  const int found = blkid_do_fullprobe(probe);
  if (found < 0) {
    *error = FormatMessage(kMsgPartitionProbeFailed, diskName.c_str());
    return false;
  }
  blkid_partlist list = found == 0 ? blkid_probe_get_partitions(probe) : nullptr;
  blkid_parttable root = list != nullptr ? blkid_partlist_get_table(list) : nullptr;
  if (root == nullptr) return true;
  const char* type = blkid_parttable_get_type(root);
  result->tableType = type != nullptr ? type : "unknown";
  const int count = blkid_partlist_numof_partitions(list);
  for (int i = 0; i < count; ++i) {
    blkid_partition partition = blkid_partlist_get_partition(list, i);
    if (partition == nullptr) continue;
    blkid_parttable table = blkid_partition_get_table(partition);
    if (table != nullptr && blkid_parttable_get_parent(table) != nullptr) {
      continue;  // a table nested inside another partition
    }
    const blkid_loff_t start = blkid_partition_get_start(partition);
    const blkid_loff_t size = blkid_partition_get_size(partition);
    if (start < 0 || size <= 0) continue;
    result->partitions.push_back(ProbedPartition{
        blkid_partition_get_partno(partition),
        static_cast<uint64_t>(start) * kSectorBytes,
        static_cast<uint64_t>(size) * kSectorBytes,
        blkid_partition_is_extended(partition) != 0,
        blkid_partition_is_logical(partition) != 0});
  }
  return true;
}

// A sparse in-memory file of the disk's size holding copies of chosen
// regions of the disk; everything else reads as zero.
class TableRegionImage final {
 public:
  explicit TableRegionImage(DiskSource& disk) : disk_(disk) {}
  TableRegionImage(const TableRegionImage&) = delete;
  TableRegionImage& operator=(const TableRegionImage&) = delete;

  bool Create(std::string* error) {
    int number = 0;
    if (!file_.Create(disk_.Size(), &number)) {
      *error = FormatMessage(kMsgCannotOpenDisk, "an in-memory table image",
                             ErrorNumberText(number).c_str());
      return false;
    }
    return true;
  }

  int Descriptor() const { return file_.descriptor(); }

  // The first part of [start, end) not yet copied, or an empty range.
  std::pair<uint64_t, uint64_t> FirstMissing(uint64_t start, uint64_t end) const {
    for (const auto& region : copied_) {  // by start, disjoint
      if (region.second <= start) continue;
      if (region.first >= end) break;
      if (region.first > start) return {start, region.first};
      start = region.second;
      if (start >= end) return {end, end};
    }
    return {start, end};
  }

  // Copies the disk bytes [start, end) into the image; zero chunks are
  // left as holes.
  bool Copy(uint64_t start, uint64_t end, std::string* error) {
    end = std::min(end, disk_.Size());
    if (start >= end) return true;
    std::vector<char> chunk(kCopyChunk);
    for (uint64_t at = start; at < end;) {
      // chunk[0, length) holds the disk bytes from offset at.
      const size_t length = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, end - at));
      if (!disk_.ReadAt(at, chunk.data(), length, error)) return false;
      const bool zero = std::all_of(chunk.begin(), chunk.begin() + length,
                                    [](char c) { return c == 0; });
      if (!zero && !WriteAll(chunk.data(), length, at, error)) return false;
      at += length;
    }
    MarkCopied(start, end);
    return true;
  }

 private:
  bool WriteAll(const char* data, size_t length, uint64_t offset,
                std::string* error) {
    int number = 0;
    if (file_.WriteAt(offset, data, length, &number)) return true;
    *error = FormatMessage(kMsgCannotOpenDisk, "an in-memory table image",
                           ErrorNumberText(number).c_str());
    return false;
  }

  void MarkCopied(uint64_t start, uint64_t end) {
    copied_.emplace_back(start, end);
    std::sort(copied_.begin(), copied_.end());
    // Joins overlapping and touching regions.
    size_t kept = 0;
    for (size_t i = 1; i < copied_.size(); ++i) {
      if (copied_[i].first <= copied_[kept].second) {
        copied_[kept].second = std::max(copied_[kept].second, copied_[i].second);
      } else {
        copied_[++kept] = copied_[i];
      }
    }
    copied_.resize(kept + 1);
  }

  DiskSource& disk_;
  grainmere_host::MemoryImageFile file_;
  std::vector<std::pair<uint64_t, uint64_t>> copied_;  // [first, second)
};

// The lowest part of an extended container that lies inside the disk,
// outside every logical partition inside it, and has not been copied yet.
// A container may claim to reach past the end of the disk; only the part
// inside can hold links, and only that part can be copied.
std::pair<uint64_t, uint64_t> NextUncopiedTablePiece(const ProbeResult& probed,
                                                     const TableRegionImage& image,
                                                     uint64_t diskSize) {
  for (const ProbedPartition& container : probed.partitions) {
    if (!container.extended || container.start >= diskSize) continue;
    const uint64_t end = container.start + std::min(container.size, diskSize - container.start);
    std::vector<std::pair<uint64_t, uint64_t>> logicals;
    for (const ProbedPartition& p : probed.partitions) {
      if (p.logical && p.start < end && p.start + p.size > container.start) {
        logicals.emplace_back(p.start, p.start + p.size);
      }
    }
    std::sort(logicals.begin(), logicals.end());
    uint64_t at = container.start;
    for (size_t i = 0; at < end; ++i) {
      const uint64_t gapEnd = i < logicals.size() ? std::min(end, logicals[i].first) : end;
      if (at < gapEnd) {
        const auto missing = image.FirstMissing(at, gapEnd);
        if (missing.first < missing.second) return missing;
      }
      if (i >= logicals.size()) break;
      at = std::max(at, logicals[i].second);
    }
  }
  return {0, 0};
}

// Probes a disk that has no descriptor of its own.
bool ProbeThroughImage(DiskSource& disk, const std::string& diskName,
                       ProbeResult* result, std::string* error) {
  TableRegionImage image(disk);
  if (!image.Create(error)) return false;
  const uint64_t size = disk.Size();
  if (!image.Copy(0, std::min(size, kMiB), error) ||
      !image.Copy(size > kMiB ? size - kMiB : 0, size, error)) {
    return false;
  }
  // The extended chain is followed by copying, lowest piece first, the
  // parts of the container where its next link can lie, in windows that
  // double while a probe finds nothing new.
  uint64_t window = kMiB;
  size_t known = 0;
  for (int round = 0; round < kMaxProbeRounds; ++round) {
    if (!Probe(image.Descriptor(), diskName, result, error)) return false;
    if (result->partitions.size() > known) window = kMiB;
    known = result->partitions.size();
    const auto piece = NextUncopiedTablePiece(*result, image, size);
    if (piece.first >= piece.second) return true;
    const uint64_t end = piece.second - piece.first > window ? piece.first + window
                                                             : piece.second;
    if (!image.Copy(piece.first, end, error)) return false;
    window = std::min<uint64_t>(window * 2, 1024 * kMiB);
  }
  *error = FormatMessage(kMsgPartitionProbeFailed, diskName.c_str());
  return false;
}

}  // namespace

bool FindPartitions(DiskSource& disk, const std::string& diskName,
                    PartitionLayout* layout, std::string* error) {
  *layout = PartitionLayout{};
  ProbeResult probed;
  const bool ok = disk.Descriptor() >= 0
                      ? Probe(disk.Descriptor(), diskName, &probed, error)
                      : ProbeThroughImage(disk, diskName, &probed, error);
  if (!ok) return false;
  layout->tableType = probed.tableType;
  for (const ProbedPartition& p : probed.partitions) {
    if (p.extended) continue;
    if (p.start >= disk.Size() || p.size > disk.Size() - p.start) {
      *error = FormatMessage(kMsgPartitionOutsideDisk, p.number, diskName.c_str());
      return false;
    }
    layout->partitions.push_back(DiskPartition{p.number, p.start, p.size});
  }
  std::sort(layout->partitions.begin(), layout->partitions.end(),
            [](const DiskPartition& a, const DiskPartition& b) {
              return a.start < b.start;
            });
  return true;
}

}  // namespace scan
}  // namespace grainmere
