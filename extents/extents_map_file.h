// The reader of one extents-map file: a flat array of 24-byte little-endian
// records (start, length, tag), sorted in place at load and looked up for
// rising logical disk offsets with a cursor that only moves forward.
#ifndef GRAINMERE_EXTENTS_EXTENTS_MAP_FILE_H_
#define GRAINMERE_EXTENTS_EXTENTS_MAP_FILE_H_

#include <cstddef>
#include <cstdint>

#include "platform/exclusive_file.h"
#include "platform/file_mapping.h"
#include "protocol/protocol_manager.h"

namespace grainmere {

// All 64 bits set: no extent, no further extent change.
constexpr uint64_t kNoValue = ~static_cast<uint64_t>(0);

// Bytes of one record in the file.
constexpr size_t kExtentRecordSize = 24;

// One record of an extents-map file, decoded. In the file: start at byte 0,
// length at byte 8, tag at byte 16, each unsigned 64-bit little-endian. The
// extent covers [start, start + length), the sum taken modulo 2^64, so a
// record whose end wraps, or whose length is 0, covers nothing.
struct ExtentRecord {
  uint64_t start = 0;   // logical disk byte offset of the extent's first byte
  uint64_t length = 0;  // bytes in the extent
  uint64_t tag = 0;     // reported for every offset inside the extent
};

// Decodes the record held in bytes[0, 24).
ExtentRecord ReadExtentRecord(const unsigned char* bytes);

// Encodes `record` into bytes[0, 24).
void WriteExtentRecord(const ExtentRecord& record, unsigned char* bytes);

// Owns the open file, its mapping and the view. Loaded at the first lookup:
// the whole file opened for read/write with no sharing and mapped
// read/write, its whole records sorted by start in the file itself (bytes
// after the last whole record stay untouched), records with start 0 left
// out of lookups. Once loaded it stays so until destroyed, and the file can
// be neither opened elsewhere nor deleted meanwhile. Used by one handle's
// write path at a time; not thread-safe.
class ExtentsMapFile {
 public:
  // Copies `path`; opens nothing (the first lookup loads the file). Throws
  // std::bad_alloc when the copy cannot be made.
  explicit ExtentsMapFile(const WideString& path);
  // Unmaps the view, closes the mapping, closes the file, in that order.
  ~ExtentsMapFile();
  ExtentsMapFile(const ExtentsMapFile&) = delete;
  ExtentsMapFile& operator=(const ExtentsMapFile&) = delete;

  // For the logical disk byte offset: 0 with *tag untouched when the file
  // cannot be loaded; inside an extent its tag and the bytes to its end;
  // in a gap all ones and the bytes to the next extent; past the last
  // extent all ones and all ones. A file that is not loaded is tried again
  // at every lookup. Offsets are meant to rise from call to call: the
  // search starts where the previous one stopped and never moves back, so
  // an offset below the record reached is answered as a gap. Never throws.
  uint64_t LookupExtent(uint64_t offset, uint64_t& tag);

 private:
  // Opens, sizes, maps and sorts the file, then skips the leading records
  // whose start is 0. On failure releases what it obtained (view, mapping,
  // file, in that order) and leaves every field as at construction.
  bool LoadRecords();
  // Moves the cursor past the records that end at or before `offset` and
  // stops at the first that does not. Copies that record into *record
  // (which stays untouched when the cursor reaches count) and returns
  // whether it contains `offset`.
  bool FindExtent(uint64_t offset, ExtentRecord* record);
  // qsort's comparison of two 24-byte records by start, unsigned: -1, 0 or
  // +1. No other field takes part.
  static int CompareExtentStart(const void* first, const void* second);
  // Releases the view, the mapping and the file, in that order, and sets
  // records, cursor and count back to their values at construction.
  void Release();

  // Path of the extents-map file, copied at construction.
  WideString path;
  // records[0, count * 24) are the records that take part in lookups,
  // sorted by start, every start non-zero; they lie in the view. Null
  // until loaded.
  unsigned char* records = nullptr;
  // Index from `records` of the record where the next search starts;
  // cursor <= count. Only grows while loaded.
  uint64_t cursor = 0;
  // Records that take part in lookups; 0 until loaded.
  uint64_t count = 0;
  // The open file; none until loaded.
  ExclusiveFile fileHandle;
  // The file's mapping object; none until loaded.
  FileMapping mappingHandle;
  // The view of the whole file, whose first byte is the file's first
  // record; none until loaded.
  MappedView view;
};

}  // namespace grainmere

#endif  // GRAINMERE_EXTENTS_EXTENTS_MAP_FILE_H_
