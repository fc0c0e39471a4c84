// Side-file names and exact suffix tests.
#include "vmdk/side_file_names.h"

namespace grainmere {

// Appends zero-terminated suffixes to whole VMDK names and tests name endings by length, without
// needing a terminator.
const WideChar kHeaderSuffix[] = {'.', 'h', 'd', 'r', 0};
const WideChar kImageSuffix[] = {'.', 'i', 'm', 'g', 0};
const WideChar kVmdkSuffix[] = {'.', 'v', 'm', 'd', 'k', 0};

WideString HeaderSideFileName(const WideString& vmdkName) { return vmdkName + kHeaderSuffix; }

WideString ImageSideFileName(const WideString& vmdkName) { return vmdkName + kImageSuffix; }

bool EndsWithExactly(const WideChar* name, size_t length, const WideChar* suffix,
                     size_t suffixLength) {
  // Equality fails too, so a bare ".vmdk" is no match; the subtraction below therefore cannot
  // wrap, and "a.vmdk" gives 6 - 5 = 1.
  if (length <= suffixLength) return false;
  const WideChar* tail = name + (length - suffixLength);
  for (size_t i = 0; i < suffixLength; ++i)
    if (tail[i] != suffix[i]) return false;
  return true;
}

}  // namespace grainmere
