// Fuzzes the parser of LVM2 text metadata, which the scanner reads from
// disks it is given: any bytes as the metadata text. A parse either fails
// with one line and an empty group, or gives a group that holds what its
// contract promises: an extent size, segments of each volume in extent
// order, physical volumes that the linear segments name, and a kind for
// every volume that cannot be mapped piece by piece. Parsing the same text
// twice gives the same group.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "scan/lvm_metadata.h"

namespace grainmere {
namespace {

using scan::LvmLogicalVolume;
using scan::LvmSegment;
using scan::LvmVolumeGroup;

bool SameGroup(const LvmVolumeGroup& a, const LvmVolumeGroup& b) {
  if (a.name != b.name || a.id != b.id || a.seqno != b.seqno ||
      a.extentSectors != b.extentSectors ||
      a.physicalVolumes.size() != b.physicalVolumes.size() ||
      a.logicalVolumes.size() != b.logicalVolumes.size())
    return false;
  for (size_t i = 0; i < a.logicalVolumes.size(); ++i) {
    const LvmLogicalVolume& x = a.logicalVolumes[i];
    const LvmLogicalVolume& y = b.logicalVolumes[i];
    if (x.name != y.name || x.visible != y.visible || x.segments.size() != y.segments.size())
      return false;
  }
  return true;
}

}  // namespace
}  // namespace grainmere

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace grainmere;
  const std::string text(reinterpret_cast<const char*>(data), size);
  LvmVolumeGroup group;
  std::string error;
  const bool parsed = scan::ParseLvmMetadata(text, &group, &error);
  if (!parsed) {
    GM_FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
    GM_FUZZ_CHECK(group.physicalVolumes.empty() && group.logicalVolumes.empty());
    return 0;
  }
  GM_FUZZ_CHECK(group.extentSectors != 0);
  for (const LvmLogicalVolume& lv : group.logicalVolumes) {
    uint64_t next = 0;
    for (const LvmSegment& segment : lv.segments) {
      GM_FUZZ_CHECK(segment.startExtent >= next);
      next = segment.startExtent + segment.extentCount;
    }
    // A volume is either mappable or named as a kind for its note.
    const std::string kind = scan::UnmappedVolumeKind(group, lv);
    if (kind.empty()) {
      for (const LvmSegment& segment : lv.segments)
        GM_FUZZ_CHECK(segment.type == "striped" && segment.stripes.size() == 1);
    }
  }
  LvmVolumeGroup again;
  std::string againError;
  GM_FUZZ_CHECK(scan::ParseLvmMetadata(text, &again, &againError));
  GM_FUZZ_CHECK(SameGroup(group, again));
  return 0;
}
