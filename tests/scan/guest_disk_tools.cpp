// Loop devices, ntfs-3g mounts, ntfsinfo and LVM2's tools for the tests.
#include "tests/scan/guest_disk_tools.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/host/external_tool.h"

namespace grainmere {
namespace scan {
using grainmere_host::FindTool;
using grainmere_host::RunTool;
namespace test_support {

namespace {

// LVM2 settings for tools run where device-mapper may be missing: metadata
// only, nothing activated, no complaint about inherited descriptors.
// Neither are metadata backups kept under /etc/lvm.
constexpr const char* kLvmConfig =
    "global{activation=0} devices{use_devicesfile=0} backup{backup=0 archive=0}";

// Throws std::invalid_argument when the text has no digits. Leading blanks are skipped and reading
// stops at the first character that is no digit, so an indented report line can be passed whole.
// Base 16 accepts the 0x prefix: "0x1a" gives 26.
uint64_t ParseNumber(const std::string& text, int base) {
  return std::stoull(text, nullptr, base);
}

}  // namespace

// Returns the first reason why loop devices cannot be used, or an empty string when they can. Root
// is checked first, then the kernel's control node, then each named tool in turn.
std::string WhyNoLoopDevices(const std::vector<std::string>& tools) {
  if (::geteuid() != 0) return "needs root for loop devices";
  if (!std::filesystem::exists("/dev/loop-control")) return "no /dev/loop-control";
  for (const std::string& tool : tools) {
    if (FindTool(tool).empty()) return tool + " not installed";
  }
  return std::string();
}

// Answers like WhyNoLoopDevices: an empty string means that ntfs-3g can mount.
std::string WhyNoFuse() {
  if (!std::filesystem::exists("/dev/fuse")) return "no /dev/fuse for ntfs-3g";
  if (FindTool("ntfs-3g").empty()) return "ntfs-3g not installed";
  return std::string();
}

// Attaches size bytes of the image from offset, both in bytes, to a free device that losetup picks
// and prints. A constructor has no result to return, so a failure is recorded with the test and
// path_ stays empty, which tells the destructor that there is nothing to detach.
LoopDevice::LoopDevice(const std::string& image, uint64_t offset, uint64_t size) {
  std::string output;
  const int status = RunTool({FindTool("losetup"), "--find", "--show", "--offset",
                              std::to_string(offset), "--sizelimit", std::to_string(size), image},
                             &output);
  if (status != 0) {
    ADD_FAILURE() << "losetup failed: " << output;
    return;
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  path_ = output;
}

LoopDevice::~LoopDevice() {
  if (path_.empty()) return;
  std::string output;
  // What was written through the device reaches the image before the
  // image is read directly, whoever else (udev) still holds it open.
  RunTool({FindTool("blockdev"), "--flushbufs", path_});
  // Detached only after the flush, which needs the device to be attached still. A failure is
  // recorded rather than thrown, as a destructor must not throw.
  if (RunTool({FindTool("losetup"), "--detach", path_}, &output) != 0) {
    ADD_FAILURE() << "losetup --detach " << path_ << " failed: " << output;
  }
}

// Creates the mount folder if needed and mounts the device there; the options go to ntfs-3g as one
// -o argument, left out when empty. On failure the test is marked failed and nothing is left for
// Unmount to do.
NtfsMount::NtfsMount(const std::string& device, const std::string& folder,
                     const std::string& options)
    : folder_(folder) {
  std::filesystem::create_directories(folder);
  std::vector<std::string> argv = {FindTool("ntfs-3g")};
  if (!options.empty()) {
    argv.push_back("-o");
    argv.push_back(options);
  }
  argv.push_back(device);
  argv.push_back(folder);
  std::string output;
  if (RunTool(argv, &output) != 0) {
    ADD_FAILURE() << "ntfs-3g failed: " << output;
    return;
  }
  mounted_ = true;
}

void NtfsMount::Unmount() {
  if (!mounted_) return;
  // Cleared before umount runs, so that the destructor does not try again after an explicit call,
  // even one that failed.
  mounted_ = false;
  std::string output;
  if (RunTool({FindTool("umount"), folder_}, &output) != 0) {
    ADD_FAILURE() << "umount " << folder_ << " failed: " << output;
    // The lazy form detaches the folder at once even while something still uses it, so a busy
    // mount does not stay in the way of removing the folder.
    RunTool({FindTool("umount"), "-l", folder_});
  }
}

// Declared after its LoopDevice in the same scope, a mount is undone first, since locals are
// destroyed in reverse order; the device is then still attached for the last writes.
NtfsMount::~NtfsMount() { Unmount(); }

// Reads a file's cluster runs from ntfsinfo's printed dump. A path that starts with '#' names an
// MFT record instead: "#5" is passed as -i 5, anything else with -F. Runs keep the order of the
// dump, and holes are left out because they occupy no clusters.
NtfsFileRuns NtfsinfoRuns(const std::string& device, const std::string& path) {
  std::vector<std::string> argv = {FindTool("ntfsinfo"), "-v"};
  if (!path.empty() && path[0] == '#') {
    argv.push_back("-i");
    argv.push_back(path.substr(1));
  } else {
    argv.push_back("-F");
    argv.push_back(path);
  }
  argv.push_back(device);
  std::string output;
  EXPECT_EQ(RunTool(argv, &output), 0) << output;

  static const std::regex inodeLine(R"(Dumping Inode (\d+) )");
  static const std::regex attributeLine(R"(Dumping attribute (\$[A-Z_]+) )");
  // The columns are the cluster within the file, the cluster on the volume (or <HOLE>) and the
  // length; only the last two are captured.
  static const std::regex runLine(R"(^\s+0x[0-9a-f]+\s+(0x[0-9a-f]+|<HOLE>)\s+(0x[0-9a-f]+)\s*$)");
  NtfsFileRuns file;
  std::smatch match;
  if (std::regex_search(output, match, inodeLine)) file.record = ParseNumber(match[1], 10);
  std::istringstream lines(output);
  std::string line;
  bool counted = false;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, match, attributeLine)) {
      // Each attribute heading decides anew whether the run lines below it count, so those of
      // other attributes, such as $BITMAP, are not taken for file data or folder indexes.
      counted = match[1] == "$DATA" || match[1] == "$INDEX_ALLOCATION";
    } else if (counted && std::regex_match(line, match, runLine) && match[1] != "<HOLE>") {
      file.runs.push_back(NtfsRun{ParseNumber(match[1], 16), ParseNumber(match[2], 16)});
    }
  }
  return file;
}

// Turns clusters into bytes on the whole disk. With 4096-byte clusters and a volume at 1048576, a
// run of 4 clusters at 26 starts at 1048576 + 106496 = 1155072 and is 16384 long. Each extent is
// tagged with tagBase plus the record number; neighbouring runs are not joined.
std::vector<DiskExtent> NtfsRunsAsExtents(const NtfsFileRuns& file, uint64_t clusterBytes,
                                          uint64_t diskOffset, uint64_t tagBase) {
  std::vector<DiskExtent> extents;
  for (const NtfsRun& run : file.runs) {
    extents.push_back(DiskExtent{diskOffset + run.lcn * clusterBytes, run.length * clusterBytes,
                                 tagBase + file.record});
  }
  return extents;
}

// Runs an LVM2 tool with the settings above and returns its report. argv must not be empty: its
// first entry is the tool's name, looked up with FindTool, and the rest are passed on before the
// added --config.
std::string RunLvm(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {FindTool(argv[0])};
  full.insert(full.end(), argv.begin() + 1, argv.end());
  full.push_back("--config");
  full.push_back(kLvmConfig);
  std::string output;
  EXPECT_EQ(RunTool(full, &output, {"LVM_SUPPRESS_FD_WARNINGS=1"}), 0) << argv[0] << ": "
                                                                      << output;
  // Its warnings (activation turned off, volumes not zeroed) share the
  // output; only the report lines are returned.
  std::istringstream lines(output);
  std::string line, report;
  while (std::getline(lines, line)) {
    if (line.find("WARNING") == std::string::npos) report += line + "\n";
  }
  return report;
}

// Gives the byte stretches of a volume on its physical devices, by joining three reports: the
// group's extent size, where each device's extents begin, and the volume's segments. With 4 MiB
// extents beginning at 1048576, the range /dev/loop0:3-5 starts at 1048576 + 3 * 4194304 =
// 13631488 on that device.
std::vector<LvmStretch> LvmVolumeStretches(const std::string& group, const std::string& volume) {
  const uint64_t extentBytes = ParseNumber(
      RunLvm({"vgs", "--noheadings", "--units", "b", "--nosuffix", "-o", "vg_extent_size", group}),
      10);
  // Every physical volume the machine has is listed, other tests' too,
  // and one not yet in a group has no group field: each line is read on
  // its own and only this group's are kept.
  std::map<std::string, uint64_t> peStart;
  {
    std::istringstream lines(RunLvm({"pvs", "--noheadings", "--units", "b", "--nosuffix", "-o",
                                     "pv_name,pe_start,vg_name"}));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string name, vg;
      uint64_t start = 0;
      // A line with fewer than three fields fails the extraction and is passed over, so a device
      // without a group cannot borrow a field from the next line.
      if (fields >> name >> start >> vg && vg == group) peStart[name] = start;
    }
  }
  std::vector<LvmStretch> stretches;
  std::istringstream lines(RunLvm({"lvs", "--noheadings", "--units", "b", "--nosuffix", "-o",
                                   "seg_start,seg_size,seg_pe_ranges", group + "/" + volume}));
  static const std::regex range(R"(([^ :]+):(\d+)-(\d+))");
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    uint64_t start = 0, size = 0;
    std::string ranges;
    if (!(fields >> start >> size >> ranges)) continue;
    std::smatch match;
    // The whole field must be one device and one range, so a segment spread over several devices
    // fails the test here.
    EXPECT_TRUE(std::regex_match(ranges, match, range)) << line;
    const uint64_t first = ParseNumber(match[2], 10);
    // Checked before the lookup with [] below, which would add a missing device with a start of 0.
    EXPECT_EQ(peStart.count(match[1]), 1u) << match[1] << " is not listed in " << group;
    stretches.push_back(LvmStretch{start, match[1], peStart[match[1]] + first * extentBytes,
                                   size});
  }
  return stretches;
}

}  // namespace test_support
}  // namespace scan
}  // namespace grainmere
