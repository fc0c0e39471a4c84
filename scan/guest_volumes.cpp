// Partitions, physical volumes and the logical volumes mapped onto them.
#include "scan/guest_volumes.h"

#include <map>

#include "scan/lvm_metadata.h"
#include "scan/lvm_physical_volume.h"
#include "scan/partition_table.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace scan {
namespace {

// Turns a disk into a list of volumes to scan: plain partitions first, then the linear logical
// volumes found on its LVM2 physical volumes. FindVolumes makes two passes. The first probes each
// partition and collects physical volumes by uuid and the newest metadata of each group; the
// second has LinearPieces translate each visible volume's segments into byte ranges of this disk.
// Unreadable LVM data fails the whole search, while a volume that cannot be mapped only leaves a
// note.
constexpr uint64_t kSector = 512;

// The pieces of a linear volume on this disk's physical volumes; false
// with *why set when a segment lies elsewhere or outside its volume.
bool LinearPieces(const LvmVolumeGroup& group, const LvmLogicalVolume& lv,
                  const std::map<std::string, FoundPhysicalVolume>& found,
                  std::vector<VolumePiece>* pieces, std::string* why) {
  const uint64_t extentBytes = group.extentSectors * kSector;
  // The logical extent at which the next segment must start; segments have to follow one another
  // from 0 without gap or overlap.
  uint64_t next = 0;
  for (const LvmSegment& segment : lv.segments) {
    if (segment.startExtent != next || segment.extentCount == 0) {
      *why = kMsgLvmVolumeGap;
      return false;
    }
    // Only the first stripe is read, so the caller must already have turned away volumes for which
    // UnmappedVolumeKind names a kind.
    const LvmStripe& stripe = segment.stripes[0];
    const LvmPhysicalVolume* pv = nullptr;
    for (const LvmPhysicalVolume& candidate : group.physicalVolumes) {
      if (candidate.name == stripe.pvName) pv = &candidate;
    }
    // Segments name a physical volume by its name within the group; the uuid links that name to a
    // partition actually found on this disk.
    const auto onDisk = pv != nullptr ? found.find(pv->uuid) : found.end();
    if (onDisk == found.end()) {
      *why = kMsgLvmVolumeElsewhere;
      return false;
    }
    // Every product is checked, so that metadata with huge numbers is
    // refused rather than wrapped round into another place on the disk.
    const uint64_t size = onDisk->second.size;
    // The division undoes the multiplication, which shows whether extentBytes wrapped. The other
    // tests bound each factor by the volume's size before it is multiplied.
    const bool fits = extentBytes / kSector == group.extentSectors &&
                      pv->peStartSector <= size / kSector &&
                      stripe.firstExtent <= size / extentBytes &&
                      segment.extentCount <= size / extentBytes;
    // For example, peStartSector 2048, firstExtent 10 and extents of 8192 sectors give 1048576 +
    // 10 * 4194304 = 42991616 bytes into the physical volume.
    const uint64_t inside =
        fits ? pv->peStartSector * kSector + stripe.firstExtent * extentBytes : 0;
    const uint64_t length = fits ? segment.extentCount * extentBytes : 0;
    // The order matters: size - inside would wrap if inside were not first known to be at most
    // size.
    if (!fits || inside > size || length > size - inside) {
      *why = kMsgLvmVolumeOutside;
      return false;
    }
    const uint64_t diskOffset = onDisk->second.start + inside;
    // Segments are already contiguous within the volume, so comparing disk offsets is enough to
    // join them. A piece at 1 MiB of 8 MiB length absorbs one that starts at 9 MiB.
    if (!pieces->empty() &&
        pieces->back().diskOffset + pieces->back().length == diskOffset) {
      pieces->back().length += length;
    } else {
      pieces->push_back(VolumePiece{next * extentBytes, diskOffset, length});
    }
    next += segment.extentCount;
  }
  if (pieces->empty()) {
    *why = kMsgLvmVolumeGap;
    return false;
  }
  return true;
}

bool FindVolumes(DiskSource& disk, const std::string& diskName, GuestLayout* layout,
                 std::string* error) {
  PartitionLayout partitions;
  if (!FindPartitions(disk, diskName, &partitions, error)) return false;
  layout->tableType = partitions.tableType;
  // A disk without a table is treated as one partition numbered 0 that covers it all, so the loop
  // below also handles a physical volume that fills the disk.
  if (partitions.tableType.empty()) {
    partitions.partitions.push_back(DiskPartition{0, 0, disk.Size()});
  }
  std::map<std::string, FoundPhysicalVolume> found;  // by uuid, without texts
  std::map<std::string, LvmVolumeGroup> groups;      // the newest metadata, by id
  for (const DiskPartition& partition : partitions.partitions) {
    GuestVolume volume;
    volume.name = partition.number == 0 ? std::string("the disk")
                                        : "partition " + std::to_string(partition.number);
    volume.partitionNumber = partition.number;
    volume.start = partition.start;
    volume.size = partition.size;
    FoundPhysicalVolume pv;
    std::string why;
    const PhysicalVolumeProbe probe =
        ProbePhysicalVolume(disk, partition.start, partition.size, &pv, &why);
    if (probe == PhysicalVolumeProbe::kUnreadable) {
      *error = FormatMessage(kMsgLvmUnreadable, diskName.c_str(), volume.name.c_str(),
                             why.c_str());
      return false;
    }
    // A partition that is no physical volume is listed without a look at its contents; whether it
    // holds a file system is not decided here.
    if (probe == PhysicalVolumeProbe::kNone) {
      layout->volumes.push_back(std::move(volume));
      continue;
    }
    layout->hasPhysicalVolumes = true;
    layout->notes.push_back(FormatMessage(kMsgLvmPhysicalVolumeFound, volume.name.c_str(),
                                          static_cast<unsigned long long>(partition.start),
                                          static_cast<unsigned long long>(partition.size)));
    // Each volume's texts are parsed as it is found and then dropped, so
    // that what the search holds stays bounded by what the groups hold.
    for (const std::string& text : pv.metadataTexts) {
      LvmVolumeGroup group;
      if (!ParseLvmMetadata(text, &group, &why)) {
        *error = FormatMessage(kMsgLvmMetadataUnreadable, diskName.c_str(), why.c_str());
        return false;
      }
      auto known = groups.find(group.id);
      // Several metadata texts may describe the same group, and the highest seqno wins. Given 7, 9
      // and 9, the second replaces the first and the third is dropped.
      if (known == groups.end() || known->second.seqno < group.seqno) {
        groups[group.id] = std::move(group);
      }
    }
    pv.metadataTexts = {};
    found[pv.uuid] = std::move(pv);
  }

  // This pass has to wait until all partitions are probed, since a volume may have segments on a
  // later one. Groups come in the order of their ids, which also fixes the order of the volumes in
  // the layout.
  for (const auto& entry : groups) {
    const LvmVolumeGroup& group = entry.second;
    for (const LvmLogicalVolume& lv : group.logicalVolumes) {
      if (!lv.visible) continue;  // a part of another volume (image, pool data)
      const std::string name = group.name + "/" + lv.name;
      const std::string kind = UnmappedVolumeKind(group, lv);
      if (!kind.empty()) {
        layout->notes.push_back(
            FormatMessage(kMsgLvmVolumeSkipped, name.c_str(), kind.c_str()));
        continue;
      }
      GuestVolume volume;
      std::string why;
      if (!LinearPieces(group, lv, found, &volume.pieces, &why)) {
        layout->notes.push_back(FormatMessage(kMsgLvmVolumeNotMapped, name.c_str(), why.c_str()));
        continue;
      }
      volume.name = "logical volume " + name;
      volume.volumeSource = NewLogicalVolumeSource(&disk, volume.pieces);
      volume.size = volume.volumeSource->Size();
      layout->volumes.push_back(std::move(volume));
    }
  }
  return true;
}

}  // namespace

// FindVolumes fills the layout as it goes, so a failure halfway would leave volumes and notes
// behind; resetting it gives the caller an empty layout together with *error.
bool FindGuestVolumes(DiskSource& disk, const std::string& diskName, GuestLayout* layout,
                      std::string* error) {
  *layout = GuestLayout{};
  if (FindVolumes(disk, diskName, layout, error)) return true;
  *layout = GuestLayout{};
  return false;
}

}  // namespace scan
}  // namespace grainmere
