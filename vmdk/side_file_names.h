// Naming of the two side files that hold a VMDK `<x>.vmdk`: the header side
// file `<x>.vmdk.hdr` and the image side file `<x>.vmdk.img`. The suffixes
// are appended to the whole name as given, path and case unchanged.
#ifndef GRAINMERE_VMDK_SIDE_FILE_NAMES_H_
#define GRAINMERE_VMDK_SIDE_FILE_NAMES_H_

#include <cstddef>

#include "protocol/protocol_manager.h"

namespace grainmere {

// The suffixes, zero-terminated; each kSideFileSuffixUnits units long.
extern const WideChar kHeaderSuffix[];  // ".hdr"
extern const WideChar kImageSuffix[];   // ".img"
extern const WideChar kVmdkSuffix[];    // ".vmdk"
constexpr size_t kSideFileSuffixUnits = 4;
constexpr size_t kVmdkSuffixUnits = 5;

// vmdkName followed by ".hdr". Throws std::bad_alloc.
WideString HeaderSideFileName(const WideString& vmdkName);
// vmdkName followed by ".img". Throws std::bad_alloc.
WideString ImageSideFileName(const WideString& vmdkName);

// True when name[0, length) is longer than `suffix` (suffixLength units)
// and ends in it, compared exactly, unit by unit.
bool EndsWithExactly(const WideChar* name, size_t length, const WideChar* suffix,
                     size_t suffixLength);

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_SIDE_FILE_NAMES_H_
