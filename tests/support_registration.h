// Building the blocks a host passes when it registers a VMDK: the
// associated-file list and the extents-map file's bytes.
#ifndef GRAINMERE_TESTS_SUPPORT_REGISTRATION_H_
#define GRAINMERE_TESTS_SUPPORT_REGISTRATION_H_

#include <cstdint>
#include <vector>

#include "extents/extents_map_file.h"
#include "protocol/protocol_manager.h"

namespace grainmere {
namespace testing_support {

// An associated-file list with two entries, the VMDK name (type 3) and the
// extents-map path (type 1), laid out byte by byte as a host lays it out.
std::vector<uint8_t> AssociatedFileListBlock(const WideString& vmdkName,
                                             const WideString& extentsMapPath);

// The extents-map file holding `records` in order, 24 bytes each.
std::vector<uint8_t> ExtentsMapBytes(const std::vector<ExtentRecord>& records);

}  // namespace testing_support
}  // namespace grainmere

#endif  // GRAINMERE_TESTS_SUPPORT_REGISTRATION_H_
