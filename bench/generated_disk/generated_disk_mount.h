// Presents generated disks as read-only files under a mount point (FUSE),
// for as long as the mount lasts.
#ifndef GRAINMERE_BENCH_GENERATED_DISK_GENERATED_DISK_MOUNT_H_
#define GRAINMERE_BENCH_GENERATED_DISK_GENERATED_DISK_MOUNT_H_

#include <memory>
#include <string>
#include <vector>

#include "bench/generated_disk/generated_disk.h"

namespace grainmere_bench {

// One file of the mount: its name (no slash) and the disk it reads.
struct MountedDisk {
  std::string name;
  std::unique_ptr<GeneratedDisk> disk;
  long mtime = 0;  // its modification time, seconds since 1970
};

// True when this build can mount (it was built with libfuse3).
bool CanMountGeneratedDisks();

// Mounts `disks` read-only at the existing folder `mountPoint` and serves
// their reads from several threads until the mount is taken away
// (`fusermount3 -u`, or SIGINT/SIGTERM to this process). Give each file
// the same modification time on every mount, so that one generation looks
// like the same unchanged file to every backup. Returns
// 0 when the mount ended normally; otherwise a non-zero status with the
// reason in *error (no FUSE in this build, a mount that failed).
int MountGeneratedDisks(const std::string& mountPoint, std::vector<MountedDisk> disks,
                        std::string* error);

}  // namespace grainmere_bench

#endif  // GRAINMERE_BENCH_GENERATED_DISK_GENERATED_DISK_MOUNT_H_
