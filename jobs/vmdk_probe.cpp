#include "jobs/vmdk_probe.h"

#include "protocol/little_endian.h"

namespace grainmere_host {
namespace {

constexpr uint32_t kSparseMagic = 0x564D444B;  // "KDMV" read little-endian
constexpr uint32_t kFlagCompressedGrains = 1u << 16;

}  // namespace

bool ProbeHostedSparseVmdk(const uint8_t* header, uint64_t fileSize, VmdkFacts* facts,
                           std::string* why) {
  if (fileSize < 512) {
    *why = "it is shorter than a VMDK header";
    return false;
  }
  if (grainmere::ReadUint32LE(header) != kSparseMagic) {
    *why = "it does not begin with the hosted-sparse magic KDMV";
    return false;
  }
  uint32_t version = grainmere::ReadUint32LE(header + 4);
  if (version < 1 || version > 3) {
    *why = "its header version " + std::to_string(version) + " is not 1, 2 or 3";
    return false;
  }
  if (grainmere::ReadUint32LE(header + 8) & kFlagCompressedGrains) {
    *why = "its grains are compressed (stream-optimized), which is not hosted-sparse";
    return false;
  }
  facts->capacitySectors = grainmere::ReadUint64LE(header + 12);
  facts->grainSectors = grainmere::ReadUint64LE(header + 20);
  uint32_t tableEntries = grainmere::ReadUint32LE(header + 44);
  facts->overHeadSectors = grainmere::ReadUint64LE(header + 64);
  if (facts->capacitySectors == 0 || facts->grainSectors == 0 || tableEntries == 0 ||
      facts->overHeadSectors == 0) {
    *why = "its header has a zero capacity, grain size, grain-table size or overhead";
    return false;
  }
  if (facts->overHeadSectors > fileSize / 512) {
    *why = "its header's overhead reaches past the end of the file";
    return false;
  }
  return true;
}

}  // namespace grainmere_host
