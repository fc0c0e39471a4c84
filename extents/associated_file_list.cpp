// Reading the associated-file list.
#include "extents/associated_file_list.h"

namespace grainmere {

namespace {

// Turns a counted table of typed offsets into separate strings. Fields are assembled byte by byte,
// so the result depends on neither the block's alignment nor the machine's byte order, and each
// offset is resolved against the block's start.
uint32_t ReadUint32LE(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// The zero-terminated UTF-16LE string at `bytes`, without its terminator.
WideString ReadWideStringLE(const unsigned char* bytes) {
  WideString out;
  for (;; bytes += 2) {
    WideChar unit = static_cast<WideChar>(bytes[0] | (bytes[1] << 8));
    if (unit == 0) return out;
    out.push_back(unit);
  }
}

}  // namespace

bool ReadAssociatedFileList(const void* block, uint32_t* count, AssociatedFiles* files) {
  *files = AssociatedFiles();
  const unsigned char* base = static_cast<const unsigned char*>(block);
  *count = ReadUint32LE(base);
  if (*count > kMaxAssociatedEntries) return false;
  for (uint32_t i = 0; i < *count; ++i) {
    // The 4 skips the count and the 8 is one entry's size: entry 2 has its type at byte 20 and its
    // offset at byte 24.
    const unsigned char* entry = base + 4 + 8 * static_cast<size_t>(i);
    WideString* slot = nullptr;
    switch (ReadUint32LE(entry)) {
      case kEntryExtentsMapPath: slot = &files->extentsMapPath; break;
      case kEntryFurtherName: slot = &files->furtherName; break;
      case kEntryVmdkName: slot = &files->vmdkName; break;
      // Moves on before the offset is read, so an entry of another type may hold any value there.
      default: continue;
    }
    *slot = ReadWideStringLE(base + ReadUint32LE(entry + 4));
  }
  return true;
}

}  // namespace grainmere
