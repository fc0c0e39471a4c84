// The steps the demonstration's disk makers share: running a tool, laying
// an image into a disk, writing a partition table, and owners for the loop
// devices and ntfs-3g mounts that some disks need.
#ifndef GRAINMERE_DEMO_DEMO_STEPS_H_
#define GRAINMERE_DEMO_DEMO_STEPS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace grainmere {
namespace demo {

// Runs argv[0] (a tool of the named Debian package) with fixed e2fsprogs
// time; its output becomes *error on failure. False with *error set to one
// line when the tool is missing or exits non-zero.
bool RunDemoStep(const std::vector<std::string>& argv, const char* package,
                 std::string* error);

// Makes (or replaces) path as a file of `bytes` zero bytes, sparse. False
// with *error set on failure.
bool MakeZeroFile(const std::string& path, uint64_t bytes, std::string* error);

// Copies the bytes [from, from + length) of the file `source` to byte `at`
// of the file `disk` (which exists). False with *error set on failure.
bool CopyFileRange(const std::string& source, uint64_t from, uint64_t length,
                   const std::string& disk, uint64_t at, std::string* error);

// One partition to write: sectors of 512 bytes and a type libfdisk parses
// ("8e" for MBR, a type GUID for GPT).
struct DemoPartition {
  uint64_t startSector;
  uint64_t sectors;
  const char* type;
};

// Writes a "dos" or "gpt" table with the partitions, numbered from 1, to
// the disk image at path. False with *error set on failure.
bool WriteDemoPartitionTable(const std::string& path, const char* label,
                             const std::vector<DemoPartition>& partitions, std::string* error);

// A loop device over bytes [offset, offset + size) of a file, detached in
// the destructor. Used from one thread.
class DemoLoopDevice final {
 public:
  DemoLoopDevice() = default;
  ~DemoLoopDevice();
  DemoLoopDevice(const DemoLoopDevice&) = delete;
  DemoLoopDevice& operator=(const DemoLoopDevice&) = delete;

  // Attaches; false with *error set (and nothing attached) on failure.
  bool Attach(const std::string& file, uint64_t offset, uint64_t size, std::string* error);
  // The device's path (/dev/loopN) once attached, else empty.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// An ntfs-3g mount of an image file, unmounted in the destructor (or by
// Unmount, which reports a failure). Used from one thread.
class DemoNtfsMount final {
 public:
  DemoNtfsMount() = default;
  ~DemoNtfsMount();
  DemoNtfsMount(const DemoNtfsMount&) = delete;
  DemoNtfsMount& operator=(const DemoNtfsMount&) = delete;

  // Mounts image at folder (made if missing); false with *error set on
  // failure, nothing mounted.
  bool Mount(const std::string& image, const std::string& folder, std::string* error);
  // Unmounts; false with *error set when umount fails.
  bool Unmount(std::string* error);

 private:
  std::string folder_;
};

}  // namespace demo
}  // namespace grainmere

#endif  // GRAINMERE_DEMO_DEMO_STEPS_H_
