// Scratch folders and guest disks for the demonstration.
#include "scan/demo_disk.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "scan/demo_messages.h"
#include "scan/extents_map_writer.h"
#include "scan/external_tool.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace demo {
namespace {

namespace fs = std::filesystem;
using scan::FormatMessage;

// The same identity in every generation, and fixed times, so the disks are
// made the same way every run.
constexpr const char* kGuestUuid = "3f6c2a9e-8d1b-4c7a-b5e2-9a0d4f1c6e83";
constexpr const char* kFakeTime = "E2FSPROGS_FAKE_TIME=1700000000";

// Runs a tool of the named package; its output becomes the error on failure.
bool RunStep(const std::vector<std::string>& argv, const char* package, std::string* error) {
  if (scan::FindTool(argv[0]).empty()) {
    *error = FormatMessage(kMsgDemoToolMissing, argv[0].c_str(), package);
    return false;
  }
  std::string output;
  const int status = scan::RunTool(argv, &output, {kFakeTime});
  if (status != 0) {
    while (!output.empty() && output.back() == '\n') output.pop_back();
    for (char& c : output) {
      if (c == '\n') c = ' ';
    }
    *error = FormatMessage(kMsgDemoToolFailed, argv[0].c_str(), status, output.c_str());
    return false;
  }
  return true;
}

}  // namespace

ScratchFolder::ScratchFolder(const std::string& parent, bool keep) : keep_(keep) {
  std::string base = parent;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  std::string pattern = base + "/grainmere-demo-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  if (!path_.empty() && !keep_) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
}

bool MakeGuestDisk(const std::string& folder, GuestDisk* disk, std::string* error) {
  const std::string stem = folder + "/gen" + std::to_string(disk->number);
  disk->tree = stem + "-files";
  disk->raw = stem + ".raw";
  disk->vmdk = stem + ".vmdk";
  disk->map = stem + ".map";
  if (!WriteGuestTree(disk->files, disk->tree, error)) return false;
  if (!RunStep({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-L", "guest", "-U",
                kGuestUuid, "-E", std::string("hash_seed=") + kGuestUuid, "-d", disk->tree,
                disk->raw, std::to_string(kGuestDiskMiB) + "M"},
               "e2fsprogs", error) ||
      !RunStep({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                "subformat=monolithicSparse", disk->raw, disk->vmdk},
               "qemu-utils", error)) {
    return false;
  }
  // The map is read from the VMDK itself, as a user would make it.
  if (!scan::ScanDiskExtents(disk->vmdk, &disk->extents, &disk->summary, error) ||
      !scan::WriteExtentsMapFile(disk->map, disk->extents, error)) {
    return false;
  }
  std::error_code code;
  disk->vmdkBytes = fs::file_size(disk->vmdk, code);
  if (code) {
    *error = FormatMessage(kMsgDemoCannotRead, disk->vmdk.c_str());
    return false;
  }
  return true;
}

}  // namespace demo
}  // namespace grainmere
