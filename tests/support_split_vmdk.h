// Test helpers for the split-file paths: hosted-sparse headers, extents-map
// files and handle contexts attached to a filter by hand.
#ifndef GRAINMERE_TESTS_SUPPORT_SPLIT_VMDK_H_
#define GRAINMERE_TESTS_SUPPORT_SPLIT_VMDK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "filter/grainmere.h"
#include "protocol/protocol_manager.h"
#include "tests/support_vmdk_context.h"

namespace grainmere {
namespace testing_support {

// The header fields of a hosted-sparse VMDK that the filter reads.
struct SparseHeaderFields {
  uint64_t capacity = 0;      // sectors
  uint64_t grainSize = 128;   // sectors
  uint32_t numGTEsPerGT = 512;
  uint64_t gdOffset = 0;      // sectors
  uint64_t overHead = 0;      // sectors of the header region
};

// A 512-byte header with the magic, version 1 and `fields`.
std::vector<uint8_t> SparseHeader(const SparseHeaderFields& fields);

// One record of an extents-map file.
struct ExtentSpec {
  uint64_t start;
  uint64_t length;
  uint64_t tag;
};

// An extents-map file in the temporary directory holding `extents` as
// 24-byte little-endian records; deleted by the destructor. Declare it
// before the filter or the context that reads it: a map still held open is
// not removed, and the file would outlive the test.
class ScratchExtentsMap {
 public:
  explicit ScratchExtentsMap(const std::vector<ExtentSpec>& extents,
                             const std::string& label = "extents.map");
  ~ScratchExtentsMap();
  ScratchExtentsMap(const ScratchExtentsMap&) = delete;
  ScratchExtentsMap& operator=(const ScratchExtentsMap&) = delete;

  const WideString& path() const { return path_; }

 private:
  WideString path_;
};

// A path in the temporary directory at which no file exists.
WideString MissingFilePath();

// Opens `name` + ".hdr" on `inner` with open mode `mode` (1 needs the file
// to exist) and records a fresh context for the handle in the filter's map
// the way the open interception does: vmdkName = name, createArgs with
// `mode` as parameter 5 and parameter 7 = 0x2345, and an ExtentsMapFile for
// `extentsMapPath` unless that is empty. Returns the handle (0 when the
// open fails); *context, if given, receives the context.
uint32_t AttachContext(Grainmere* filter, IProtocolManager* inner, const WideString& name,
                       uint32_t mode, const WideString& extentsMapPath,
                       VmdkHandleContext** context = nullptr);

// The context that the filter holds for `handle`, or null.
VmdkHandleContext* ContextOf(Grainmere* filter, uint32_t handle);

// `size` bytes of a pattern that differs with `seed` and with position.
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed);

}  // namespace testing_support
}  // namespace grainmere

#endif  // GRAINMERE_TESTS_SUPPORT_SPLIT_VMDK_H_
