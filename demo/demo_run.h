// The demonstration of what the filter does for dedup: two generations of
// a guest disk (ext4, NTFS in Windows' layout, or ext4 on LVM2) as
// hosted-sparse VMDKs, backed up into fresh stores
// with and without the filter for both chunkers, every backup restored and
// compared byte for byte, and one table of what each way stored.
#ifndef GRAINMERE_DEMO_DEMO_RUN_H_
#define GRAINMERE_DEMO_DEMO_RUN_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "demo/demo_disk.h"

namespace grainmere {
namespace demo {

struct DemoOptions {
  std::string scratchParent;  // where the scratch folder is made; empty:
                              // $TMPDIR, else /tmp
  bool keep = false;          // leave the scratch folder in place
  uint32_t seed = 1;          // the guest's files follow from it
  std::string modulePath;     // the filter module; empty: the host's default
  GuestKind guest = GuestKind::kExt4;  // which guest's disks to make
  uint32_t writeSize = 1u << 20;       // bytes per write of each backup, at least 1
};

// What one of the four ways stored.
struct DemoWay {
  std::string label;          // "fixed, no filter" and so on
  bool fixedChunker = true;
  bool filter = false;
  uint64_t firstStored = 0;   // bytes generation 1 added to the empty store
  uint64_t secondAdded = 0;   // bytes generation 2 added after it
  uint64_t storedBytes = 0;   // the store's stored bytes in the end
  uint64_t logicalBytes = 0;  // the store's logical bytes in the end
  double dedupRatio = 0;      // logicalBytes / storedBytes
};

struct DemoResult {
  std::vector<DemoWay> ways;  // fixed without, fixed with, cdc without, cdc with
  uint64_t unchangedFiles = 0;  // files the same in both generations
  uint64_t movedFiles = 0;      // of those, at another disk offset in gen 2
  double seconds = 0;
};

// Runs the whole demonstration, writing its progress and the table to out.
// Needs mke2fs and qemu-img; the NTFS guest also mkntfs and ntfs-3g (root
// and FUSE), the LVM2 guest lvm2's tools and a loop device (root). Removes its scratch folder at the end (also on
// failure) unless options.keep. False with *error set to one line when any
// step fails, a restore differs from its VMDK, or the filter did not keep a
// VMDK as side files.
bool RunDemo(const DemoOptions& options, std::FILE* out, DemoResult* result,
             std::string* error);

}  // namespace demo
}  // namespace grainmere

#endif  // GRAINMERE_DEMO_DEMO_RUN_H_
