// The split-file diagnostics, each text in one place. Formats for
// FormatWideMessage / FormatNarrowMessage: %s a name, %u a 32-bit and %I64u
// a 64-bit unsigned number. Levels are in filter/log_messages.h.
#ifndef GRAINMERE_VMDK_VMDK_MESSAGES_H_
#define GRAINMERE_VMDK_VMDK_MESSAGES_H_

namespace grainmere {

// Wide, level 1: the image side file of VMDK %s could not be opened.
constexpr const char* kMsgImageOpenFailed =
    "Grainmere: Creation of .img file failed for VMDK %s! res=%u\n";

// Wide, level 1: a registered VMDK's header side file could not be opened.
constexpr const char* kMsgWriteModeOpenFailed =
    "Grainmere: VMDK name %s found in NameDataMap, but creation of .hdr file failed! - write "
    "mode, res=%u\n";

// Wide, level 1: a stored VMDK's header side file could not be opened.
constexpr const char* kMsgReadModeOpenFailed =
    "Grainmere: Creation of .hdr file failed for VMDK %s! - read mode, res=%u\n";

// Narrow, level 6: the header's overHead did not match the header side
// file's size (arguments: the size, then overHead x 512 cut to 32 bits).
constexpr const char* kMsgHeaderCorrected =
    "Grainmere: Correcting sparseHeader.overHead based on file size. Actual file size = %I64u, "
    "overHead = %u\n";

// Wide, level 2: a write-mode open without a FileInfoRecord could not
// learn how much of VMDK %s's header side file is there already (argument:
// the query's result), so the zeros a sparse copy skips in the header
// region are not written for this handle.
constexpr const char* kMsgHeaderSizeUnknown =
    "Grainmere: The size of the .hdr file of VMDK %s could not be queried, res=%u. A copy "
    "that skips zeros in its header region will not be padded\n";

// Narrow, level 2: a grain could not be found in the grain tables.
constexpr const char* kMsgOffsetNotFound =
    "Grainmere::RealToLogicalOffset: Offset not found in Grain Table! Backup will continue to "
    "proceed but the disk %s may not deduplicate well\n";

// Narrow, level 2: the grain tables could not be read at the first flush
// (arguments: the result, then the name). The data is still written whole.
constexpr const char* kMsgGrainWindowFailed =
    "Grainmere::FlushPendingBuffer: Reading the grain tables failed, res=%u. Backup will "
    "continue to proceed but the disk %s may not deduplicate well\n";

// Narrow, level 2: the inner manager refused to end a dedup segment
// (arguments: the result, then the name). No further segment ends are asked
// for on the handle; the data is still written whole.
constexpr const char* kMsgEndSegmentFailed =
    "Grainmere::FlushPendingBuffer: Ending a dedup segment failed, res=%u. Backup will "
    "continue to proceed but the disk %s may not deduplicate well\n";

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_VMDK_MESSAGES_H_
