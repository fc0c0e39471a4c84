// Helpers for the scanner tests that need root: loop devices over parts of
// an image, ntfs-3g (FUSE) mounts, ntfsinfo's runlists, and LVM2's tools run
// without device-mapper. Each owner releases what it made in its
// destructor, so a failing test leaves no loop device or mount behind.
#ifndef GRAINMERE_TESTS_SCAN_GUEST_DISK_TOOLS_H_
#define GRAINMERE_TESTS_SCAN_GUEST_DISK_TOOLS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "scan/disk_extent.h"

namespace grainmere {
namespace scan {
namespace test_support {

// Empty when this process may make loop devices (root, /dev/loop-control)
// and the named tools exist; otherwise why not, for GTEST_SKIP.
std::string WhyNoLoopDevices(const std::vector<std::string>& tools);

// Empty when FUSE mounts are possible too (/dev/fuse); otherwise why not.
std::string WhyNoFuse();

// A loop device over the bytes [offset, offset + size) of image, flushed
// and detached in the destructor. Path() is empty (and the current test has failed)
// when losetup refused.
class LoopDevice final {
 public:
  LoopDevice(const std::string& image, uint64_t offset, uint64_t size);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  // The device's path (/dev/loopN), or empty when losetup refused.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// device mounted with ntfs-3g at folder (made if missing) with the given
// options; unmounted in the destructor, or earlier by Unmount (which
// reports failure to the current test). Mounted() is false (and the test
// has failed) when ntfs-3g refused.
class NtfsMount final {
 public:
  NtfsMount(const std::string& device, const std::string& folder, const std::string& options);
  ~NtfsMount();
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;
  // True from a successful mount until Unmount or destruction.
  bool Mounted() const { return mounted_; }
  // Unmounts now (lazily when umount fails, which fails the test); does
  // nothing when not mounted.
  void Unmount();

 private:
  std::string folder_;
  bool mounted_ = false;
};

// One run of an NTFS attribute, in clusters.
struct NtfsRun {
  uint64_t lcn;
  uint64_t length;
};

// What ntfsinfo -v says of one file (by path, or by record number when
// path is "#N"): its MFT record number and the allocated runs (holes left
// out) of its $DATA and $INDEX_ALLOCATION attributes, in the order shown.
// Fails the current test when ntfsinfo fails.
struct NtfsFileRuns {
  uint64_t record = 0;
  std::vector<NtfsRun> runs;
};
NtfsFileRuns NtfsinfoRuns(const std::string& device, const std::string& path);

// The runs as disk extents: start = diskOffset + lcn * clusterBytes,
// tag = tagBase + record.
std::vector<DiskExtent> NtfsRunsAsExtents(const NtfsFileRuns& file, uint64_t clusterBytes,
                                          uint64_t diskOffset, uint64_t tagBase);

// Runs an LVM2 tool with device-mapper interaction and metadata backups
// turned off (so it works where the kernel has none, and leaves nothing
// behind but what it writes to the devices); fails the current test on a
// non-zero exit and returns its output.
std::string RunLvm(const std::vector<std::string>& argv);

// One stretch of a logical volume as lvs reports it: the volume bytes
// [volumeOffset, volumeOffset + length) lie on the physical volume pvPath
// at byte pvOffset (its data start included).
struct LvmStretch {
  uint64_t volumeOffset;
  std::string pvPath;
  uint64_t pvOffset;
  uint64_t length;
};
std::vector<LvmStretch> LvmVolumeStretches(const std::string& group, const std::string& volume);

}  // namespace test_support
}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_TESTS_SCAN_GUEST_DISK_TOOLS_H_
