// Scratch folders and guest disks for the demonstration.
#include "demo/demo_disk.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "demo/demo_messages.h"
#include "demo/demo_steps.h"
#include "scan/extents_map_writer.h"
#include "platform/host/external_tool.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace demo {
namespace {

namespace fs = std::filesystem;
using scan::FormatMessage;

// The same identity in every generation, and fixed times, so the disks are
// made the same way every run.
constexpr const char* kGuestUuid = "3f6c2a9e-8d1b-4c7a-b5e2-9a0d4f1c6e83";

}  // namespace

// Does not throw or report when the folder cannot be made; the caller has to test Path() for empty
// before using it.
ScratchFolder::ScratchFolder(const std::string& parent, bool keep) : keep_(keep) {
  std::string base = parent;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty is treated like one that is unset; otherwise the folder would
    // be made directly under the root.
    base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  std::string pattern = base + "/grainmere-demo-XXXXXX";
  // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern holds the real name
  // afterwards. path_ is set on success alone, which is what tells the destructor there is
  // something to remove.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  if (!path_.empty() && !keep_) {
    // The error_code overload keeps a failed removal from throwing out of the destructor; whatever
    // could not be removed stays behind.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
}

// With number 1 the names are gen1-files, gen1.raw, gen1.vmdk and gen1.map in folder. The tree
// must be written first, because mke2fs -d copies it into the image; FinishGuestDisk then works
// from the raw image.
bool MakeGuestDisk(const std::string& folder, GuestDisk* disk, std::string* error) {
  const std::string stem = folder + "/gen" + std::to_string(disk->number);
  disk->tree = stem + "-files";
  disk->raw = stem + ".raw";
  disk->vmdk = stem + ".vmdk";
  disk->map = stem + ".map";
  if (!WriteGuestTree(disk->files, disk->tree, error)) return false;
  if (!RunDemoStep({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-L", "guest", "-U",
                kGuestUuid, "-E", std::string("hash_seed=") + kGuestUuid, "-d", disk->tree,
                disk->raw, std::to_string(kGuestDiskMiB) + "M"},
               "e2fsprogs", error)) {
    return false;
  }
  return FinishGuestDisk(disk, error);
}

// The switch has no default, so a compiler can warn when a new kind is not handled; the return
// after it covers values outside the enumeration.
const char* GuestKindName(GuestKind kind) {
  switch (kind) {
    case GuestKind::kExt4: return "ext4";
    case GuestKind::kNtfs: return "ntfs";
    case GuestKind::kExt4OnLvm: return "ext4-lvm";
  }
  return "ext4";
}

// Compares against GuestKindName, so the spellings live in one place, but a new kind must also
// join this list to be accepted. *kind is left alone when nothing matches.
bool ParseGuestKind(const std::string& name, GuestKind* kind) {
  for (GuestKind candidate : {GuestKind::kExt4, GuestKind::kNtfs, GuestKind::kExt4OnLvm}) {
    if (name == GuestKindName(candidate)) {
      *kind = candidate;
      return true;
    }
  }
  return false;
}

// disk->raw must end in ".raw": the last four characters are cut off without a look at them, so
// /tmp/x/gen2.raw gives the stem /tmp/x/gen2. Callers need not set vmdk or map beforehand.
bool FinishGuestDisk(GuestDisk* disk, std::string* error) {
  const std::string stem = disk->raw.substr(0, disk->raw.size() - std::string(".raw").size());
  disk->vmdk = stem + ".vmdk";
  disk->map = stem + ".map";
  if (!RunDemoStep({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                "subformat=monolithicSparse", disk->raw, disk->vmdk},
               "qemu-utils", error)) {
    return false;
  }
  // The map is read from the VMDK itself, as a user would make it.
  if (!scan::ScanDiskExtents(disk->vmdk, &disk->extents, &disk->summary, error) ||
      !scan::WriteExtentsMapFile(disk->map, disk->extents, error)) {
    return false;
  }
  // With an error_code, a failed size query comes back as a one-line error like the other steps
  // instead of an exception.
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
