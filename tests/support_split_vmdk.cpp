/*
 * Prepares the inputs that split-file tests need: a header, an extents-map file on disk, and an
 * open handle with its context. AttachContext ties these together by opening the header side file
 * on the inner manager and then recording a context under the returned handle, which ContextOf can
 * look up. The little-endian writers are shared with the other VMDK helpers.
 */
#include "tests/support_split_vmdk.h"

#include "tests/fake_inner_manager.h"

#include <memory>
#include <utility>

#include "extents/extents_map_file.h"
#include "platform/file_removal.h"
#include "platform/temp_path.h"
#include "platform/whole_file.h"
#include "vmdk/context_access.h"

namespace grainmere {
namespace testing_support {

std::vector<uint8_t> SparseHeader(const SparseHeaderFields& fields) {
  std::vector<uint8_t> header(512, 0);
  PutUint32LE(&header, 0, 0x564D444B);  // "KDMV"
  PutUint32LE(&header, 4, 1);
  PutUint64LE(&header, 12, fields.capacity);
  PutUint64LE(&header, 20, fields.grainSize);
  PutUint32LE(&header, 44, fields.numGTEsPerGT);
  PutUint64LE(&header, 56, fields.gdOffset);
  PutUint64LE(&header, 64, fields.overHead);
  return header;
}

ScratchExtentsMap::ScratchExtentsMap(const std::vector<ExtentSpec>& extents,
                                     const std::string& label)
    : path_(UniqueTempFilePath(label)) {
  std::vector<uint8_t> bytes(extents.size() * 24);
  for (size_t i = 0; i < extents.size(); ++i) {
    PutUint64LE(&bytes, 24 * i, extents[i].start);
    PutUint64LE(&bytes, 24 * i + 8, extents[i].length);
    PutUint64LE(&bytes, 24 * i + 16, extents[i].tag);
  }
  WriteWholeFile(path_, bytes);
}

ScratchExtentsMap::~ScratchExtentsMap() { RemoveFileAtPath(path_); }

WideString MissingFilePath() { return UniqueTempFilePath("missing.map"); }

uint32_t AttachContext(Grainmere* filter, IProtocolManager* inner, const WideString& name,
                       uint32_t mode, const WideString& extentsMapPath,
                       VmdkHandleContext** context) {
  if (context != nullptr) *context = nullptr;
  const WideString headerName = name + testing_support::W(".hdr");
  uint32_t handle = 0;
  if (inner->Create(headerName.c_str(), 0x11, 0x22, 0x30, 0x44, mode, 0, 0x2345, nullptr, &handle,
                    nullptr, nullptr) != gm_result::kSuccess) {
    return 0;
  }
  auto made = std::make_unique<VmdkHandleContext>();
  made->vmdkName = name;
  // These repeat the arguments passed to Create above, so the context describes the open that
  // really happened; change both together.
  const uint32_t args[6] = {0x11, 0x22, 0x30, 0x44, mode, 0};
  for (int i = 0; i < 6; ++i) made->createArgs[i] = args[i];
  made->createArg7 = 0x2345;
  // The context holds this as a raw pointer; DiscardContexts deletes it for handles left open.
  if (!extentsMapPath.empty()) made->extentsMap = new ExtentsMapFile(extentsMapPath);
  // Take the pointer before the move below empties made. It stays valid only while the map keeps
  // the entry.
  if (context != nullptr) *context = made.get();
  CAutoCriticalSection hold(&filter->mapLock);
  filter->HandleContextMap[handle] = std::move(made);
  return handle;
}

VmdkHandleContext* ContextOf(Grainmere* filter, uint32_t handle) {
  return FindHandleContext(filter->Contexts(), handle);
}

std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  // Unsigned arithmetic wraps at 32 bits, so a seed gives the same bytes on each run. The top byte
  // is used because the low bits of such a generator repeat after short periods.
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

}  // namespace testing_support
}  // namespace grainmere
