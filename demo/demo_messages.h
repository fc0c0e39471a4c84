// The demonstration's texts, each in one place; paths and figures are
// always arguments.
#ifndef GRAINMERE_DEMO_DEMO_MESSAGES_H_
#define GRAINMERE_DEMO_DEMO_MESSAGES_H_

namespace grainmere {
namespace demo {

// Failures (one line each, for the command's error exit).
constexpr const char* kMsgDemoCannotCreate = "cannot create %s: %s";
// Takes the tool's name first and the package that holds it second.
constexpr const char* kMsgDemoToolMissing =
    "%s not found (install %s, or run scripts/install-deps)";
// The last argument is the tool's own output with its line breaks turned into spaces, so that the
// failure stays on one line.
constexpr const char* kMsgDemoToolFailed = "%s failed (exit %d): %s";
constexpr const char* kMsgDemoStep = "%s: %s";
// The byte is a zero-based offset into the file: a difference at index 5 of the second 1 MiB block
// is reported as byte 1048581.
constexpr const char* kMsgDemoRestoreDiffers =
    "the restore of %s from the %s store differs from the VMDK at byte %llu";
constexpr const char* kMsgDemoRestoreSize =
    "the restore of %s from the %s store has %llu bytes, the VMDK %llu";
constexpr const char* kMsgDemoOutOfMemory = "out of memory";
constexpr const char* kMsgDemoPartitionTable = "cannot write the partition table of %s: %s";
constexpr const char* kMsgDemoNeedsRoot =
    "%s failed (this guest needs root, loop devices and FUSE): %s";
constexpr const char* kMsgDemoNoVolume = "%s: the logical volume root was not found";
constexpr const char* kMsgDemoUnknownGuest = "unknown guest %s (ext4, ntfs or ext4-lvm)";
constexpr const char* kMsgDemoCannotRead = "cannot read %s";
// Reported when a backup with the filter succeeded but its report says that the VMDK was not
// split; the run ends there, since that way's figures would not show the filter's work.
constexpr const char* kMsgDemoNotSplit =
    "%s: the filter stored %s as one plain file, not as its side files; "
    "check that the module is complete";

// Progress, on standard output.
constexpr const char* kMsgDemoScratch = "scratch folder: %s\n";
constexpr const char* kMsgDemoGuest =
    "guest files: generation 1 has %zu files (%.1f MiB); generation 2 "
    "changes %llu, adds %llu, deletes %llu (%zu files, %.1f MiB)\n";
constexpr const char* kMsgDemoDisk =
    "generation %d: %s disk of %llu MiB (%s), VMDK of %.1f MiB "
    "(qemu-img), extents map of %llu records for %llu files\n";
constexpr const char* kMsgDemoCompacted =
    "generation 2 is made on generation 1's volume (ntfs-3g), then its files are "
    "copied front to back into a fresh volume, as a drive optimisation or a "
    "file-level restore lays them out again\n";
constexpr const char* kMsgDemoResaved =
    "generation 2 saves %llu files by writing a new file and renaming it over "
    "the old one\n";
constexpr const char* kMsgDemoMoved =
    "unchanged files that generation 2 holds at another disk offset: %llu "
    "of %llu\n";
constexpr const char* kMsgDemoBackedUp =
    "%-20s backed up both generations (%.1f s), restored both byte for "
    "byte (%.1f s)\n";
// The widths follow the row format below: "%10.2f MiB" takes 10 + 4 = 14 characters, hence %14s
// here, and the first column of 20 holds the longest label, "fixed, with filter", at 18.
constexpr const char* kMsgDemoTableHead =
    "\n%-20s %14s %14s %14s %12s\n";
constexpr const char* kMsgDemoTableRow =
    "%-20s %10.2f MiB %10.2f MiB %10.2f MiB %12.2f\n";
// Takes four ratios in this order: fixed and cdc for the whole store, then fixed and cdc for
// generation 2. A ratio whose divisor is zero prints as 0.00x.
constexpr const char* kMsgDemoGain =
    "\nfilter's gain (stored bytes without the filter / with it): "
    "fixed %.2fx, cdc %.2fx\n"
    "  for generation 2 alone (bytes it added):                  "
    "fixed %.2fx, cdc %.2fx\n";
// The second argument is empty, or kMsgDemoKept already filled in with the folder.
constexpr const char* kMsgDemoDone = "done in %.1f s%s\n";
constexpr const char* kMsgDemoKept = "; files kept in %s";

}  // namespace demo
}  // namespace grainmere

#endif  // GRAINMERE_DEMO_DEMO_MESSAGES_H_
