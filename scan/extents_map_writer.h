// Writing an extents-map file: a flat array of 24-byte little-endian
// records (start, length, tag), no header, no trailer.
#ifndef GRAINMERE_SCAN_EXTENTS_MAP_WRITER_H_
#define GRAINMERE_SCAN_EXTENTS_MAP_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "scan/disk_extent.h"

namespace grainmere {
namespace scan {

constexpr size_t kExtentRecordBytes = 24;

// Stores the record's start, length and tag at out[0, 24), each as an
// unsigned 64-bit little-endian number.
void EncodeExtentRecord(const DiskExtent& extent, uint8_t* out);

// Puts the records in the order they are written (by start, then tag) and
// keeps each one visible to lookups: the reader ignores records that start
// at 0, so an extent there is recorded from offset 1 (a one-byte extent at
// 0 is dropped), and a note saying so is appended to *notes.
void PrepareMapRecords(std::vector<DiskExtent>* extents,
                       std::vector<std::string>* notes);

// Writes the records to path in the order given. The file appears complete
// or not at all: the records go to a neighbouring temporary file that is
// renamed over path once written and flushed. False with *error set (and
// path untouched) on failure.
bool WriteExtentsMapFile(const std::string& path,
                         const std::vector<DiskExtent>& extents,
                         std::string* error);

}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_EXTENTS_MAP_WRITER_H_
