// Reading an LVM2 label, physical volume header and metadata areas.
#include "scan/lvm_physical_volume.h"

#include <cstring>

#include "protocol/little_endian.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace scan {
namespace {

constexpr uint64_t kSector = 512;
constexpr int kLabelSectors = 4;
constexpr char kLabelId[] = "LABELONE";
constexpr char kLabelType[] = "LVM2 001";
// The metadata area header's magic, " LVM2 x[5A%r0N*>".
constexpr unsigned char kAreaMagic[16] = {0x20, 0x4c, 0x56, 0x4d, 0x32, 0x20, 0x78, 0x5b,
                                          0x35, 0x41, 0x25, 0x72, 0x30, 0x4e, 0x2a, 0x3e};
// The area header fills the area's first sector; the text ring follows.
constexpr uint64_t kAreaHeaderBytes = 512;
constexpr uint32_t kLocationIgnored = 1;
// Metadata texts of one physical volume above this size in all are
// refused as damaged: its label may list many areas, and each area many
// texts, which may all name the same bytes.
constexpr uint64_t kMaxMetadataBytes = 64ull << 20;
// Byte offsets inside the label sector and the headers.
constexpr size_t kLabelTypeAt = 24;
constexpr size_t kLabelHeaderOffsetAt = 20;
constexpr size_t kPvUuidBytes = 32;
constexpr size_t kPvAreasAt = 40;      // after the uuid and the device size
constexpr size_t kAreaLocationsAt = 40;
constexpr size_t kLocationBytes = 24;

struct Area {
  uint64_t offset;
  uint64_t size;
};

// Appends the texts of the area to *texts, taking their sizes from
// *budget, the bytes of text the volume may still hold.
bool ReadMetadataArea(DiskSource& source, uint64_t pvStart, uint64_t pvSize, const Area& area,
                      uint64_t* budget, std::vector<std::string>* texts, std::string* error) {
  if (area.offset >= pvSize || area.size > pvSize - area.offset ||
      area.size <= kAreaHeaderBytes) {
    *error = FormatMessage(kMsgLvmAreaOutside, static_cast<unsigned long long>(area.offset));
    return false;
  }
  // header[0, 512) holds the area's header sector.
  unsigned char header[kAreaHeaderBytes];
  if (!source.ReadAt(pvStart + area.offset, header, sizeof header, error)) return false;
  if (std::memcmp(header + 4, kAreaMagic, sizeof kAreaMagic) != 0) {
    *error = FormatMessage(kMsgLvmAreaDamaged, static_cast<unsigned long long>(area.offset));
    return false;
  }
  for (size_t at = kAreaLocationsAt; at + kLocationBytes <= sizeof header;
       at += kLocationBytes) {
    const uint64_t offset = ReadUint64LE(header + at);
    const uint64_t size = ReadUint64LE(header + at + 8);
    const uint32_t flags = ReadUint32LE(header + at + 20);
    if (offset == 0) break;
    if ((flags & kLocationIgnored) != 0) continue;
    if (offset < kAreaHeaderBytes || offset >= area.size || size > area.size - kAreaHeaderBytes) {
      *error = FormatMessage(kMsgLvmAreaDamaged, static_cast<unsigned long long>(area.offset));
      return false;
    }
    if (size > *budget) {
      *error = FormatMessage(kMsgLvmMetadataTooLarge, static_cast<unsigned long long>(area.offset),
                             static_cast<unsigned long long>(kMaxMetadataBytes));
      return false;
    }
    *budget -= size;
    // The text is a ring after the header: what does not fit before the
    // area's end continues right after the header.
    std::string text(static_cast<size_t>(size), '\0');
    const uint64_t first = std::min(size, area.size - offset);
    if (!source.ReadAt(pvStart + area.offset + offset, text.data(), static_cast<size_t>(first),
                       error) ||
        (first < size &&
         !source.ReadAt(pvStart + area.offset + kAreaHeaderBytes, text.data() + first,
                        static_cast<size_t>(size - first), error))) {
      return false;
    }
    const size_t end = text.find('\0');
    if (end != std::string::npos) text.resize(end);
    texts->push_back(std::move(text));
  }
  return true;
}

}  // namespace

PhysicalVolumeProbe ProbePhysicalVolume(DiskSource& source, uint64_t start, uint64_t size,
                                        FoundPhysicalVolume* found, std::string* error) {
  *found = FoundPhysicalVolume{};
  if (size < kLabelSectors * kSector) return PhysicalVolumeProbe::kNone;
  // label[0, 2048) holds the four sectors where the label may lie.
  unsigned char label[kLabelSectors * kSector];
  if (!source.ReadAt(start, label, sizeof label, error)) return PhysicalVolumeProbe::kUnreadable;
  for (int sector = 0; sector < kLabelSectors; ++sector) {
    const unsigned char* at = label + sector * kSector;
    if (std::memcmp(at, kLabelId, 8) != 0 || std::memcmp(at + kLabelTypeAt, kLabelType, 8) != 0) {
      continue;
    }
    const uint32_t headerAt = ReadUint32LE(at + kLabelHeaderOffsetAt);
    if (headerAt < 32 || headerAt + kPvAreasAt >= kSector) {
      *error = FormatMessage(kMsgLvmLabelDamaged, sector);
      return PhysicalVolumeProbe::kUnreadable;
    }
    const unsigned char* pv = at + headerAt;
    const unsigned char* end = at + kSector;
    FoundPhysicalVolume volume;
    volume.uuid.assign(reinterpret_cast<const char*>(pv), kPvUuidBytes);
    volume.start = start;
    volume.size = size;
    // Two lists of {offset, size} follow, each ended by a zero pair: the
    // data areas, then the metadata areas.
    const unsigned char* list = pv + kPvAreasAt;
    std::vector<Area> metadataAreas;
    for (int which = 0; which < 2; ++which) {
      for (;;) {
        if (end - list < 16) {
          *error = FormatMessage(kMsgLvmLabelDamaged, sector);
          return PhysicalVolumeProbe::kUnreadable;
        }
        const Area area{ReadUint64LE(list), ReadUint64LE(list + 8)};
        list += 16;
        if (area.offset == 0) break;
        if (which == 1) metadataAreas.push_back(area);
      }
    }
    uint64_t budget = kMaxMetadataBytes;
    for (const Area& area : metadataAreas) {
      if (!ReadMetadataArea(source, start, size, area, &budget, &volume.metadataTexts, error)) {
        return PhysicalVolumeProbe::kUnreadable;
      }
    }
    *found = std::move(volume);
    return PhysicalVolumeProbe::kFound;
  }
  return PhysicalVolumeProbe::kNone;
}

}  // namespace scan
}  // namespace grainmere
