// The mount of a build without libfuse3: it says so and mounts nothing.
#include "bench/generated_disk/generated_disk_mount.h"

namespace grainmere_bench {

bool CanMountGeneratedDisks() { return false; }

int MountGeneratedDisks(const std::string&, std::vector<MountedDisk>, std::string* error) {
  *error = "this build cannot mount: it was built without FUSE (install libfuse3-dev and fuse3)";
  return 2;
}

}  // namespace grainmere_bench
