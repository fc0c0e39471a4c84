// ListDirectory: shows each split VMDK as one file. The header side file's
// record loses its ".hdr" and carries both side files' sizes; image side
// files' records are removed. The rewrite keys on the suffixes alone.
#include "vmdk/directory_listing.h"

#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "platform/process_heap.h"
#include "vmdk/side_file_names.h"

namespace grainmere {

namespace {

enum class RecordKind : unsigned char { kOther, kImage, kHeader };

WideChar LowerAscii(WideChar c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<WideChar>(c - 'A' + 'a') : c;
}

// True when `name` is longer than the four-unit `suffix` and ends in it,
// ASCII letters compared without regard to case.
bool EndsWithIgnoringAsciiCase(const WideString& name, const WideChar* suffix) {
  if (name.size() <= kSideFileSuffixUnits) return false;
  const size_t tail = name.size() - kSideFileSuffixUnits;
  for (size_t i = 0; i < kSideFileSuffixUnits; ++i)
    if (LowerAscii(name[tail + i]) != suffix[i]) return false;
  return true;
}

}  // namespace

uint32_t VmdkListDirectory(IProtocolManager* inner, uint32_t directory, FileInfoRecord** records,
                           uint32_t* count) {
  const uint32_t listed = inner->ListDirectory(directory, records, count);
  // The inner result is not examined: whatever array and count the call
  // left are rewritten, and its result is what the caller gets.
  if (records == nullptr || count == nullptr || *records == nullptr || *count == 0) return listed;
  FileInfoRecord* const array = *records;
  const uint32_t n = *count;

  // First pass: every decision and sum is worked out before the listing is
  // touched, so that running out of memory for the map leaves the listing
  // exactly as the inner manager gave it.
  std::vector<RecordKind> kinds;
  std::vector<uint64_t> sizes;  // sizes[i]: the size record i ends up with
  uint32_t imageCount = 0;
  try {
    kinds.assign(n, RecordKind::kOther);
    sizes.resize(n);
    // Base name (compared exactly) -> the record that first brought it.
    std::map<WideString, uint32_t> firstWithBase;
    for (uint32_t i = 0; i < n; ++i) {
      const WideString name = array[i].NameString();
      sizes[i] = array[i].Size();
      if (EndsWithIgnoringAsciiCase(name, kImageSuffix)) {
        kinds[i] = RecordKind::kImage;
        ++imageCount;
        auto placed =
            firstWithBase.emplace(name.substr(0, name.size() - kSideFileSuffixUnits), i);
        // The image's size goes to the record stored for its base name.
        if (!placed.second) sizes[placed.first->second] += sizes[i];
      } else if (EndsWithIgnoringAsciiCase(name, kHeaderSuffix)) {
        kinds[i] = RecordKind::kHeader;
        auto placed =
            firstWithBase.emplace(name.substr(0, name.size() - kSideFileSuffixUnits), i);
        // The header record takes the stored record's size on top of its own.
        if (!placed.second) sizes[i] += sizes[placed.first->second];
      }
    }
  } catch (const std::bad_alloc&) {
    return listed != gm_result::kSuccess ? listed : gm_result::kOutOfMemory;
  }

  // Header records are shortened in place: a zero over the "." of ".hdr"
  // (the three units after it stay behind the terminator).
  for (uint32_t i = 0; i < n; ++i) {
    if (kinds[i] == RecordKind::kOther) continue;
    if (kinds[i] == RecordKind::kHeader)
      array[i].SetNameUnit(array[i].NameLength() - kSideFileSuffixUnits, 0);
    array[i].SetSize(sizes[i]);
  }
  if (imageCount == 0) return listed;

  // Second pass: every record but the image records, whole and in order,
  // into a new process-heap array. Without memory for it the caller keeps
  // the old array, image records included.
  const uint32_t kept = n - imageCount;
  FileInfoRecord* compacted =
      static_cast<FileInfoRecord*>(ProcessHeapAllocate(sizeof(FileInfoRecord) * kept));
  if (compacted == nullptr) return listed;
  uint32_t out = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (kinds[i] != RecordKind::kImage)
      std::memcpy(compacted[out++].bytes, array[i].bytes, sizeof(FileInfoRecord));
  *records = compacted;
  ProcessHeapRelease(array);
  *count = n - imageCount;
  return listed;
}

}  // namespace grainmere
