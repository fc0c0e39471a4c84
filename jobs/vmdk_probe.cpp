/*
 * Judges a hosted-sparse VMDK in two steps. ProbeHostedSparseVmdk checks the header alone and
 * fills VmdkFacts; CheckGrainTables then takes those facts and reads the directory and each
 * allocated table from the file, checking that every grain they name fits. The second step relies
 * on the first having succeeded for the same file size: its divisions, subtractions and products
 * are sound only within the limits checked there.
 */
#include "jobs/vmdk_probe.h"

#include <algorithm>
#include <vector>

#include "protocol/little_endian.h"

namespace grainmere_host {
namespace {

constexpr uint32_t kSparseMagic = 0x564D444B;  // "KDMV" read little-endian
constexpr uint32_t kFlagCompressedGrains = 1u << 16;
constexpr uint64_t kSectorBytes = 512;
// With the next limit this bounds the arithmetic and the buffers: a grain is at most 32 MiB, and a
// grain table at most 256 KiB.
constexpr uint64_t kMaxGrainSectors = 65536;
constexpr uint32_t kMaxTableEntries = 65536;
constexpr uint64_t kEntryBytes = 4;  // one grain directory or grain table entry
// Grain-table entries below this name no grain: 0 is unallocated, 1 a
// grain of zeros.
constexpr uint32_t kFirstGrainSector = 2;

// "file offset X" of a sector number, for messages.
std::string SectorText(uint64_t sector) {
  return "file offset " + std::to_string(sector * kSectorBytes);
}

}  // namespace

// The size is tested first, so that the four bytes are not read from a shorter file.
bool HasSparseMagic(const uint8_t* header, uint64_t fileSize) {
  return fileSize >= 4 && grainmere::ReadUint32LE(header) == kSparseMagic;
}

bool ProbeHostedSparseVmdk(const uint8_t* header, uint64_t fileSize, VmdkFacts* facts,
                           std::string* why) {
  *facts = VmdkFacts();
  // The fixed offsets read below reach byte 72, so the length has to be settled first.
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
    // Set before returning, so that the caller can tell a compressed VMDK from other refusals.
    facts->compressed = true;
    *why = "its grains are compressed (stream-optimized), which is not hosted-sparse";
    return false;
  }
  // All five fields are stored before any is judged, so a refusal further down still leaves them
  // in *facts.
  facts->capacitySectors = grainmere::ReadUint64LE(header + 12);
  facts->grainSectors = grainmere::ReadUint64LE(header + 20);
  facts->tableEntries = grainmere::ReadUint32LE(header + 44);
  facts->directorySector = grainmere::ReadUint64LE(header + 56);
  facts->overHeadSectors = grainmere::ReadUint64LE(header + 64);
  // The grain size and table size are divisors later on, so zero must be refused here.
  if (facts->capacitySectors == 0 || facts->grainSectors == 0 || facts->tableEntries == 0 ||
      facts->overHeadSectors == 0) {
    *why = "its header has a zero capacity, grain size, grain-table size or overhead";
    return false;
  }
  if (facts->grainSectors > kMaxGrainSectors || facts->tableEntries > kMaxTableEntries) {
    *why = "its header's grain size (" + std::to_string(facts->grainSectors) +
           " sectors) or grain-table size (" + std::to_string(facts->tableEntries) +
           " entries) is larger than 65536";
    return false;
  }
  // Grain-table entries are 32-bit sector numbers, so a disk of more
  // grains than that cannot be described.
  if (facts->capacitySectors / facts->grainSectors > UINT32_MAX) {
    *why = "its header's capacity (" + std::to_string(facts->capacitySectors) +
           " sectors) is more grains than a grain table can name";
    return false;
  }
  // Dividing the file size avoids overflow from a huge sector number. In a 1 MiB file of 2048
  // sectors, an overhead of 2048 passes, but a directory sector of 2048 fails below, as the
  // directory must begin inside the file.
  if (facts->overHeadSectors > fileSize / kSectorBytes) {
    *why = "its header's overhead reaches past the end of the file";
    return false;
  }
  if (facts->directorySector == 0 || facts->directorySector >= fileSize / kSectorBytes) {
    *why = "its grain directory (at " + SectorText(facts->directorySector) +
           ") lies outside the file (" + std::to_string(fileSize) + " bytes)";
    return false;
  }
  return true;
}

bool CheckGrainTables(const HostFile& file, uint64_t fileSize, const VmdkFacts& facts,
                      std::string* why) {
  const uint64_t grainBytes = facts.grainSectors * kSectorBytes;
  // Cannot overflow: the probe keeps the capacity below 2^32 grains of at most 2^16 sectors, so
  // the product stays below 2^57.
  const uint64_t capacityBytes = facts.capacitySectors * kSectorBytes;
  // Both divisions round up: 100000 sectors in grains of 128 make 782 grains, and at 512 entries a
  // table those need 2 tables.
  const uint64_t grains = (facts.capacitySectors + facts.grainSectors - 1) / facts.grainSectors;
  const uint64_t tables = (grains + facts.tableEntries - 1) / facts.tableEntries;
  const uint64_t directoryAt = facts.directorySector * kSectorBytes;
  // The subtraction cannot wrap, because the probe made sure that the directory begins inside the
  // file.
  if (tables * kEntryBytes > fileSize - directoryAt) {
    *why = "its grain directory (" + std::to_string(tables) + " entries at " +
           SectorText(facts.directorySector) + ") reaches past the end of the file (" +
           std::to_string(fileSize) + " bytes)";
    return false;
  }
  auto readEntries = [&](uint64_t at, uint64_t count, std::vector<uint8_t>* bytes) {
    bytes->resize(static_cast<size_t>(count * kEntryBytes));
    size_t got = 0;
    IoError ioError;
    // A short read counts as a failure too; it may come without an error text, and then the
    // message names the offset instead.
    if (!file.ReadAt(at, bytes->data(), bytes->size(), &got, &ioError) || got != bytes->size()) {
      *why = ioError.text.empty() ? "it could not be read at offset " + std::to_string(at)
                                  : ioError.text;
      return false;
    }
    return true;
  };
  std::vector<uint8_t> directory;
  if (!readEntries(directoryAt, tables, &directory)) return false;
  std::vector<uint8_t> table;
  for (uint64_t t = 0; t < tables; ++t) {
    // Widened to 64 bits before it is multiplied into a byte offset, which could overflow 32 bits.
    const uint64_t tableSector = grainmere::ReadUint32LE(directory.data() + t * kEntryBytes);
    if (tableSector == 0) continue;  // no grain of this table is allocated
    // The last table may be used in part: of 782 grains at 512 a table, table 1 holds 270, and
    // entries past those are not read.
    const uint64_t entries =
        std::min<uint64_t>(facts.tableEntries, grains - t * facts.tableEntries);
    const uint64_t tableAt = tableSector * kSectorBytes;
    // The start is compared first, so that the subtraction after it cannot wrap.
    if (tableAt >= fileSize || entries * kEntryBytes > fileSize - tableAt) {
      *why = "its grain table " + std::to_string(t) + " (at " + SectorText(tableSector) +
             ") lies outside the file (" + std::to_string(fileSize) + " bytes)";
      return false;
    }
    if (!readEntries(tableAt, entries, &table)) return false;
    for (uint64_t e = 0; e < entries; ++e) {
      const uint64_t grainSector = grainmere::ReadUint32LE(table.data() + e * kEntryBytes);
      if (grainSector < kFirstGrainSector) continue;
      const uint64_t grain = t * facts.tableEntries + e;
      // Always below capacityBytes, since the grain number is below `grains`. In the 100000-sector
      // disk, grain 781 starts at sector 99968 and has 32 sectors left, so only 16384 bytes of it
      // must lie in the file.
      const uint64_t diskOffset = grain * grainBytes;
      // The last grain holds only what is left of the disk.
      const uint64_t bytes = std::min(grainBytes, capacityBytes - diskOffset);
      const uint64_t grainAt = grainSector * kSectorBytes;
      if (grainAt >= fileSize || bytes > fileSize - grainAt) {
        *why = "its grain " + std::to_string(grain) + " (disk offset " +
               std::to_string(diskOffset) + ") lies at " + SectorText(grainSector) +
               ", past the end of the file (" + std::to_string(fileSize) + " bytes)";
        return false;
      }
    }
  }
  return true;
}

}  // namespace grainmere_host
