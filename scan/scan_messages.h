// The scanner's message texts, each in one place, and the one routine that
// fills them in. Paths and names are always arguments, never the format.
#ifndef GRAINMERE_SCAN_SCAN_MESSAGES_H_
#define GRAINMERE_SCAN_SCAN_MESSAGES_H_

#include <string>

namespace grainmere {
namespace scan {

// printf-style formatting into a std::string (no length limit).
std::string FormatMessage(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// The system's text for the error number `number`, in lower case as every
// message of the command is ("no such file or directory").
std::string ErrorNumberText(int number);

// Opening and reading the disk.
constexpr const char* kMsgCannotOpenDisk = "cannot open %s: %s";
constexpr const char* kMsgCannotSizeDisk = "cannot read the size of %s: %s";
// Variadic arguments are not converted to match the format, so a uint64_t has to be cast to
// unsigned long long for %llu, here and in the texts below; %zu takes a size_t as it is.
constexpr const char* kMsgDiskReadFailed =
    "reading %zu bytes at offset %llu of %s failed: %s";
// Ends with the disk's size where kMsgDiskReadFailed has a reason, so that the reader can compare
// it with offset plus length.
constexpr const char* kMsgDiskShortRead =
    "reading %zu bytes at offset %llu of %s came up short (disk of %llu bytes)";
constexpr const char* kMsgVmdkOpenFailed = "cannot open VMDK %s: %s";
constexpr const char* kMsgVmdkExtentMissing =
    "cannot open VMDK %s: its extent file %s is missing";

// Partition tables.
constexpr const char* kMsgPartitionProbeFailed =
    "cannot read the partition table of %s";
// FindPartitions fails the whole disk with this when a partition starts at or past the end or is
// longer than the room left: start 900 and size 200 on a disk of 1000 bytes leave room for only
// 100.
constexpr const char* kMsgPartitionOutsideDisk =
    "partition %d of %s lies outside the disk";

// File systems.
constexpr const char* kMsgNoFileSystem =
    "%s: no ext2/ext3/ext4 or NTFS file system found (%s)";
// The second %s takes a table type such as PartitionLayout::tableType: "gpt" gives "its gpt
// partition table".
constexpr const char* kMsgNoFileSystemInPartitions =
    "%s: no partition of its %s partition table holds an ext2/ext3/ext4 "
    "or NTFS file system";
constexpr const char* kMsgNoFileSystemInVolumes =
    "%s: no partition or logical volume holds an ext2/ext3/ext4 or NTFS "
    "file system";
// Four of the five arguments are strings, and the compiler's format check sees types only, so a
// swapped pair goes unnoticed. The last is a reason, worded to follow a colon.
constexpr const char* kMsgFileSystemUnreadable =
    "%s: the %s file system of %s at offset %llu cannot be read: %s";
// A clause for the end of a longer message, since "it" needs a file system named before. Count and
// block size are printed apart, so their product need not fit 64 bits: 2^60 blocks of 4096 bytes
// would be 2^72.
constexpr const char* kMsgFileSystemTooLarge =
    "it claims %llu blocks of %llu bytes, more than the %llu bytes it has";
constexpr const char* kMsgExtCallFailed = "%s: %s";
constexpr const char* kMsgExtCallFailedOnRead = "%s: %s (%s)";
constexpr const char* kMsgExtJournalDevice = "an external ext3/ext4 journal, which holds no files";
// Inode numbers of ext2/ext3/ext4 have 32 bits, so %u is enough for them, unlike block counts and
// offsets.
constexpr const char* kMsgInodeCallFailed = "inode %u: %s: %s";
constexpr const char* kMsgInodeTooManyBlocks =
    "inode %u: its block map names more blocks than the file system's %llu";
// Length comes before position: 8 blocks at block 996 of a file system of 1000 blocks would end at
// 1004.
constexpr const char* kMsgInodeExtentOutside =
    "inode %u: extent of %llu blocks at block %llu lies outside the file "
    "system (%llu blocks)";
// The arguments follow the field order of DiskPartition: number, start, size.
constexpr const char* kMsgPartitionSkipped =
    "partition %d (offset %llu, %llu bytes): no ext2/ext3/ext4 or NTFS file "
    "system, skipped";
constexpr const char* kMsgVolumeSkipped =
    "%s: no ext2/ext3/ext4 or NTFS file system, skipped";

// NTFS.
constexpr const char* kMsgNtfsNoBootSector = "no NTFS boot sector";
constexpr const char* kMsgNtfsRefused = "libntfs-3g refused it: %s";
constexpr const char* kMsgNtfsDirty =
    "its dirty bit is set (the guest did not shut down cleanly); let Windows "
    "check the disk, then make the map again";
constexpr const char* kMsgNtfsTooLarge =
    "it claims %llu clusters of %llu bytes, more than the %llu bytes it has";
// The sizes are signed, so a damaged negative one shows as such, -1 rather than
// 18446744073709551615.
constexpr const char* kMsgNtfsMftSizeDamaged =
    "the MFT's record is damaged: it gives the MFT %lld bytes and its bitmap %lld";
constexpr const char* kMsgNtfsBitmapShort = "it ends after %lld of %lld bytes";
constexpr const char* kMsgNtfsRecordFailed = "MFT record %llu: %s: %s";
constexpr const char* kMsgNtfsCallFailed = "%s: %s";
// Same argument order as kMsgInodeExtentOutside: length, position, total.
constexpr const char* kMsgNtfsRunOutside =
    "MFT record %llu: run of %llu clusters at cluster %llu lies outside the "
    "file system (%llu clusters)";

// LVM2.
constexpr const char* kMsgLvmLabelDamaged = "the LVM2 label in sector %d is damaged";
constexpr const char* kMsgLvmAreaOutside =
    "its metadata area at offset %llu lies outside the physical volume";
constexpr const char* kMsgLvmAreaDamaged = "its metadata area at offset %llu is damaged";
constexpr const char* kMsgLvmMetadataTooLarge =
    "its metadata area at offset %llu takes its texts past %llu bytes in all";
constexpr const char* kMsgLvmUnreadable =
    "%s: the LVM2 physical volume on %s cannot be read: %s";
constexpr const char* kMsgLvmMetadataSyntax = "%s at byte %llu";
constexpr const char* kMsgLvmMetadataField = "%s lacks %s";
// A logical volume whose segments overlap or run past 2^64 extents.
constexpr const char* kMsgLvmSegmentsOverlap = "%s has segments that overlap";
constexpr const char* kMsgLvmMetadataUnreadable = "%s: the LVM2 metadata cannot be read: %s";
constexpr const char* kMsgLvmPhysicalVolumeFound =
    "%s (offset %llu, %llu bytes): LVM2 physical volume";
constexpr const char* kMsgLvmVolumeSkipped =
    "logical volume %s: %s, skipped (only linear volumes are mapped)";
// Takes a volume name and a reason like kMsgLvmVolumeSkipped, but without its hint about linear
// volumes; the clauses below fit as the reason.
constexpr const char* kMsgLvmVolumeNotMapped = "logical volume %s: %s, skipped";
constexpr const char* kMsgLvmVolumeGap = "its segments do not follow one another";
constexpr const char* kMsgLvmVolumeElsewhere =
    "it lies partly on a physical volume that is not on this disk";
constexpr const char* kMsgLvmVolumeOutside =
    "a segment reaches past the end of its physical volume";
// The tag is the only argument, as both offsets are fixed in the text. Moving the start from 0 to
// 1 leaves the disk's first byte out of the record.
constexpr const char* kMsgExtentAtDiskStart =
    "extent of tag %llu at disk offset 0 recorded from offset 1, since records "
    "starting at 0 take no part in lookups";

constexpr const char* kMsgOutOfMemory = "%s: out of memory while scanning";

// The map file.
constexpr const char* kMsgMapWriteFailed = "cannot write extents map %s: %s";
constexpr const char* kMsgMapIsDisk = "cannot write extents map %s: it is the disk image itself";

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_SCAN_MESSAGES_H_
