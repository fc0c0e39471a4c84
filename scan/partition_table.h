// The partitions of a guest disk, found with libblkid.
#ifndef GRAINMERE_SCAN_PARTITION_TABLE_H_
#define GRAINMERE_SCAN_PARTITION_TABLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "scan/disk_source.h"

namespace grainmere {
namespace scan {

// One partition that can hold a file system (extended-partition
// containers are left out; their logical partitions are listed).
struct DiskPartition {
  int number;      // the table's partition number (1, 2, ...)
  uint64_t start;  // byte offset from the start of the disk
  uint64_t size;   // bytes
};

struct PartitionLayout {
  std::string tableType;  // "dos", "gpt", ...; empty when the disk has none
  std::vector<DiskPartition> partitions;  // by start offset
};

// Reads the disk's partition table (MBR with its extended chain, GPT, or
// whatever else libblkid knows). A disk without one gives an empty
// tableType and no partitions. Partitions of tables nested inside a
// partition are not listed. A raw disk is probed through its descriptor.
// Any other disk is probed through an in-memory sparse copy that holds only
// the regions a partition table can occupy: the first and last MiB, and,
// for an extended partition, the parts of it outside the logical
// partitions found so far, copied piece by piece until no piece is left.
// False with *error set when the disk cannot be read or probed, or when a
// partition reaches past the end of the disk.
bool FindPartitions(DiskSource& disk, const std::string& diskName,
                    PartitionLayout* layout, std::string* error);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_PARTITION_TABLE_H_
