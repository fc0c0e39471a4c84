// The extents-map reader.
#include "extents/extents_map_file.h"

#include <cstdlib>

namespace grainmere {

namespace {

uint64_t ReadUint64LE(const unsigned char* bytes) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

void WriteUint64LE(uint64_t v, unsigned char* bytes) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

ExtentRecord ReadExtentRecord(const unsigned char* bytes) {
  ExtentRecord r;
  r.start = ReadUint64LE(bytes);
  r.length = ReadUint64LE(bytes + 8);
  r.tag = ReadUint64LE(bytes + 16);
  return r;
}

void WriteExtentRecord(const ExtentRecord& record, unsigned char* bytes) {
  WriteUint64LE(record.start, bytes);
  WriteUint64LE(record.length, bytes + 8);
  WriteUint64LE(record.tag, bytes + 16);
}

ExtentsMapFile::ExtentsMapFile(const WideString& extentsMapPath) : path(extentsMapPath) {}

ExtentsMapFile::~ExtentsMapFile() { Release(); }

void ExtentsMapFile::Release() {
  records = nullptr;
  cursor = 0;
  count = 0;
  view.Unmap();
  mappingHandle.Close();
  fileHandle.Close();
}

int ExtentsMapFile::CompareExtentStart(const void* first, const void* second) {
  uint64_t a = ReadUint64LE(static_cast<const unsigned char*>(first));
  uint64_t b = ReadUint64LE(static_cast<const unsigned char*>(second));
  if (a < b) return -1;
  return a == b ? 0 : 1;
}

bool ExtentsMapFile::LoadRecords() {
  uint64_t size = 0;
  bool ok = false;
  try {
    ok = fileHandle.Open(path) && fileHandle.Size(&size) && size != 0 &&
         mappingHandle.Create(fileHandle) && view.Map(mappingHandle);
  } catch (...) {
    // Only the POSIX path conversion allocates; no memory means no load.
    ok = false;
  }
  if (!ok) {
    Release();
    return false;
  }
  // The view holds the whole file, so size fits the address space and the
  // record count fits size_t. Bytes past the last whole record are outside
  // what is sorted.
  uint64_t total = size / kExtentRecordSize;
  std::qsort(view.data(), static_cast<size_t>(total), kExtentRecordSize, &CompareExtentStart);
  // Start 0 is the least value, so those records now lead; they stay in the
  // file and take no part in lookups.
  uint64_t zeros = 0;
  while (zeros < total && ReadUint64LE(view.data() + zeros * kExtentRecordSize) == 0) ++zeros;
  records = view.data() + zeros * kExtentRecordSize;
  count = total - zeros;
  cursor = 0;
  return true;
}

bool ExtentsMapFile::FindExtent(uint64_t offset, ExtentRecord* record) {
  bool found = false;
  while (cursor < count) {
    ExtentRecord r = ReadExtentRecord(records + cursor * kExtentRecordSize);
    if (offset < r.start) break;
    // The end is taken modulo 2^64: a record whose end wraps holds nothing.
    if (offset < r.start + r.length) {
      found = true;
      break;
    }
    ++cursor;
  }
  if (cursor < count) *record = ReadExtentRecord(records + cursor * kExtentRecordSize);
  return found;
}

uint64_t ExtentsMapFile::LookupExtent(uint64_t offset, uint64_t& tag) {
  if (records == nullptr && !LoadRecords()) return 0;
  ExtentRecord r;
  if (FindExtent(offset, &r)) {
    tag = r.tag;
    return r.start + r.length - offset;
  }
  tag = kNoValue;
  if (cursor < count) return r.start - offset;
  return kNoValue;
}

}  // namespace grainmere
