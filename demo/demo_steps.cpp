// Tools, copies, partition tables, loop devices and mounts for the
// demonstration's disks.
#include "demo/demo_steps.h"

#include <libfdisk/libfdisk.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "demo/demo_messages.h"
#include "platform/host/external_tool.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace demo {
namespace {

using scan::FormatMessage;

// Wraps external tools, libfdisk and file streams so that a failed step leaves one line of text in
// *error. Tools are looked up before they run, and their output is folded into that line by
// OneLine. A disk starts with MakeZeroFile, which gives it its full size, before a partition table
// and file system images are written into it. The loop device and mount owners hold a non-empty
// string only while they have something to release, and their destructors go by that.
constexpr const char* kFakeTime = "E2FSPROGS_FAKE_TIME=1700000000";
constexpr size_t kCopyChunk = 1 << 20;

// The output of a failed tool as one line.
std::string OneLine(std::string output) {
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // Trailing newlines are already gone, so only inner ones become spaces: "a\nb\n\n" ends as "a
  // b".
  for (char& c : output) {
    if (c == '\n') c = ' ';
  }
  return output;
}

}  // namespace

bool RunDemoStep(const std::vector<std::string>& argv, const char* package,
                 std::string* error) {
  // argv must hold at least the tool's name, as its first element is read without a check.
  if (grainmere_host::FindTool(argv[0]).empty()) {
    *error = FormatMessage(kMsgDemoToolMissing, argv[0].c_str(), package);
    return false;
  }
  std::string output;
  std::vector<std::string> resolved = argv;
  // Only the copy gets the full path, so messages still show the short name the caller gave.
  resolved[0] = grainmere_host::FindTool(argv[0]);
  // The fixed time keeps the clock out of the images that e2fsprogs tools make, and the second
  // variable keeps LVM's notes about inherited file descriptors out of the output.
  const int status = grainmere_host::RunTool(resolved, &output, {kFakeTime, "LVM_SUPPRESS_FD_WARNINGS=1"});
  if (status != 0) {
    *error = FormatMessage(kMsgDemoToolFailed, argv[0].c_str(), status,
                           OneLine(output).c_str());
    return false;
  }
  return true;
}

bool MakeZeroFile(const std::string& path, uint64_t bytes, std::string* error) {
  std::error_code code;
  { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
  // The stream above has cut the file to zero length and closed it, so growing it yields only
  // zeros, even where an older file stood. If it could not be created, resize_file fails and
  // reports that too.
  std::filesystem::resize_file(path, bytes, code);
  if (code) {
    *error = FormatMessage(kMsgDemoCannotCreate, path.c_str(), code.message().c_str());
    return false;
  }
  return true;
}

bool CopyFileRange(const std::string& source, uint64_t from, uint64_t length,
                   const std::string& disk, uint64_t at, std::string* error) {
  std::ifstream in(source, std::ios::binary);
  // Opening for both reading and writing keeps the existing content; with out alone the disk would
  // be truncated, losing its partition table and other partitions.
  std::fstream out(disk, std::ios::binary | std::ios::in | std::ios::out);
  if (!in || !out) {
    *error = FormatMessage(kMsgDemoCannotRead, (!in ? source : disk).c_str());
    return false;
  }
  in.seekg(static_cast<std::streamoff>(from));
  out.seekp(static_cast<std::streamoff>(at));
  // chunk[0, part) holds the next bytes of the range.
  std::string chunk(kCopyChunk, '\0');
  for (uint64_t done = 0; done < length;) {
    const size_t part = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, length - done));
    in.read(chunk.data(), static_cast<std::streamsize>(part));
    // A source that ends before the range does is an error, not a shorter copy.
    if (static_cast<size_t>(in.gcount()) != part) {
      *error = FormatMessage(kMsgDemoCannotRead, source.c_str());
      return false;
    }
    out.write(chunk.data(), static_cast<std::streamsize>(part));
    done += part;
  }
  // A failed write leaves the stream in an error state that lasts, so one check after the flush
  // covers the whole loop.
  out.flush();
  if (!out) {
    *error = FormatMessage(kMsgDemoCannotCreate, disk.c_str(), "write failed");
    return false;
  }
  return true;
}

bool WriteDemoPartitionTable(const std::string& path, const char* label,
                             const std::vector<DemoPartition>& partitions, std::string* error) {
  fdisk_context* context = fdisk_new_context();
  if (context == nullptr) {
    *error = FormatMessage(kMsgDemoPartitionTable, path.c_str(), "out of memory");
    return false;
  }
  // Holds the first failure's text and also stops the later steps, while the clean-up below still
  // runs.
  const char* failed = nullptr;
  if (fdisk_assign_device(context, path.c_str(), 0) != 0) {
    failed = "cannot open the disk";
  } else {
    if (fdisk_create_disklabel(context, label) != 0) failed = "cannot create the table";
    fdisk_label* table = fdisk_get_label(context, nullptr);
    // libfdisk counts partitions from 0, so index 0 becomes partition 1. Start and size are in
    // sectors: start 2048 with 512-byte sectors lies at 1 MiB.
    for (size_t i = 0; failed == nullptr && i < partitions.size(); ++i) {
      fdisk_partition* partition = fdisk_new_partition();
      fdisk_parttype* type = fdisk_label_parse_parttype(table, partitions[i].type);
      if (partition == nullptr || type == nullptr ||
          fdisk_partition_set_partno(partition, i) != 0 ||
          fdisk_partition_set_start(partition, partitions[i].startSector) != 0 ||
          fdisk_partition_set_size(partition, partitions[i].sectors) != 0 ||
          fdisk_partition_set_type(partition, type) != 0 ||
          fdisk_add_partition(context, partition, nullptr) != 0) {
        failed = "cannot add a partition";
      }
      // The partition took its own reference to the type, so both local references are dropped
      // whether or not adding worked.
      if (type != nullptr) fdisk_unref_parttype(type);
      if (partition != nullptr) fdisk_unref_partition(partition);
    }
    // Until this call the table exists only in memory, so a partition that cannot be added leaves
    // the disk image unwritten.
    if (failed == nullptr && fdisk_write_disklabel(context) != 0) failed = "cannot write it";
    fdisk_deassign_device(context, 0);
  }
  fdisk_unref_context(context);
  if (failed != nullptr) {
    *error = FormatMessage(kMsgDemoPartitionTable, path.c_str(), failed);
    return false;
  }
  return true;
}

bool DemoLoopDevice::Attach(const std::string& file, uint64_t offset, uint64_t size,
                            std::string* error) {
  const std::string losetup = grainmere_host::FindTool("losetup");
  std::string output;
  if (losetup.empty() ||
      grainmere_host::RunTool({losetup, "--find", "--show", "--offset", std::to_string(offset),
                     "--sizelimit", std::to_string(size), file},
                    &output) != 0) {
    *error = FormatMessage(kMsgDemoNeedsRoot, "losetup", OneLine(output).c_str());
    return false;
  }
  // With --show, losetup prints the device it chose, followed by a newline that must not become
  // part of the path. Attach once per object: a second call would overwrite this path and the
  // first device would stay attached.
  path_ = OneLine(output);
  return true;
}

DemoLoopDevice::~DemoLoopDevice() {
  if (!path_.empty()) grainmere_host::RunTool({grainmere_host::FindTool("losetup"), "--detach", path_});
}

bool DemoNtfsMount::Mount(const std::string& image, const std::string& folder,
                          std::string* error) {
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  const std::string tool = grainmere_host::FindTool("ntfs-3g");
  if (tool.empty()) {
    *error = FormatMessage(kMsgDemoToolMissing, "ntfs-3g", "ntfs-3g");
    return false;
  }
  std::string output;
  if (grainmere_host::RunTool({tool, image, folder}, &output) != 0) {
    *error = FormatMessage(kMsgDemoNeedsRoot, "ntfs-3g", OneLine(output).c_str());
    return false;
  }
  // Recorded only after the mount succeeded, so the destructor does not try to unmount a folder
  // that was never mounted.
  folder_ = folder;
  return true;
}

bool DemoNtfsMount::Unmount(std::string* error) {
  // Makes a repeated call harmless, such as the destructor's after an explicit Unmount.
  if (folder_.empty()) return true;
  std::string output;
  const int status = grainmere_host::RunTool({grainmere_host::FindTool("umount"), folder_}, &output);
  if (status != 0) {
    // The lazy unmount takes the folder out of the tree even while it is in use, so later removal
    // of the scratch folder does not reach into the volume. The step still fails, because the
    // image may not be completely written yet.
    grainmere_host::RunTool({grainmere_host::FindTool("umount"), "-l", folder_});
    folder_.clear();
    *error = FormatMessage(kMsgDemoToolFailed, "umount", status, OneLine(output).c_str());
    return false;
  }
  folder_.clear();
  return true;
}

// A failure here goes unreported, so code that reads the image afterwards should call Unmount
// itself and check the result.
DemoNtfsMount::~DemoNtfsMount() {
  std::string ignored;
  Unmount(&ignored);
}

}  // namespace demo
}  // namespace grainmere
