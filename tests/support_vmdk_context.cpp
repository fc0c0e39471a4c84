/*
 * Supplies byte-exact sample structures and direct access to the filter's context map. The two map
 * helpers take mapLock themselves, while the byte builders work on plain vectors and touch no
 * filter state.
 */
#include "tests/support_vmdk_context.h"

#include <fstream>
#include <iterator>

#include "extents/extents_map_file.h"
#include "protocol/little_endian.h"

namespace grainmere {
namespace testing_support {

namespace {
// Does not grow the vector, so the caller must size it first. SparseHeaderBytes starts with 512
// bytes and its last field ends at 72.
void Put64(std::vector<uint8_t>* b, size_t offset, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*b)[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

void PutUint32LE(std::vector<uint8_t>* bytes, size_t offset, uint32_t value) {
  // Grow before calling data(), since resizing can move the storage. Writing at offset 10 of an
  // empty vector leaves 14 bytes, the first ten zero.
  if (bytes->size() < offset + 4) bytes->resize(offset + 4);
  WriteUint32LE(bytes->data() + offset, value);
}

void PutUint64LE(std::vector<uint8_t>* bytes, size_t offset, uint64_t value) {
  if (bytes->size() < offset + 8) bytes->resize(offset + 8);
  WriteUint64LE(bytes->data() + offset, value);
}

std::vector<uint8_t> SparseHeaderBytes(const SparseHeaderGeometry& g) {
  std::vector<uint8_t> h(512, 0);
  PutUint32LE(&h, 0, 0x564D444B);  // "KDMV"
  PutUint32LE(&h, 4, 1);           // version
  Put64(&h, 12, g.capacity);
  Put64(&h, 20, g.grainSize);
  PutUint32LE(&h, 44, g.numGTEsPerGT);
  Put64(&h, 56, g.gdOffset);
  Put64(&h, 64, g.overHead);
  return h;
}

std::vector<uint8_t> SelfRelativeDescriptorBytes() {
  // The header's offsets follow from the part sizes: 20 + 16 for the owner is 36, and 12 more for
  // the group is 48. The DACL's 28 counts its own 8 bytes and the 20-byte entry.
  return {
      0x01, 0x00, 0x04, 0x80, 20, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0,  // header
      0x01, 0x02, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,             // owner
      0x01, 0x01, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0,                               // group
      0x02, 0x00, 28, 0, 1, 0, 0, 0,                                             // DACL
      0x00, 0x00, 20, 0, 0xFF, 0x01, 0x1F, 0x00,                                 // ACE
      0x01, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,                                  // its SID
  };
}

void DiscardContexts(Grainmere* filter) {
  CAutoCriticalSection hold(&filter->mapLock);
  for (auto& entry : filter->HandleContextMap) {
    // Delete the map while its context can still be reached; clear() then drops the contexts
    // themselves.
    delete entry.second->extentsMap;
    entry.second->extentsMap = nullptr;
  }
  filter->HandleContextMap.clear();
}

VmdkHandleContext* FindContext(Grainmere* filter, uint32_t handle) {
  // The lock covers the lookup alone, so the returned pointer is usable only while the entry stays
  // in the map.
  CAutoCriticalSection hold(&filter->mapLock);
  auto it = filter->HandleContextMap.find(handle);
  return it == filter->HandleContextMap.end() ? nullptr : it->second.get();
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace testing_support
}  // namespace grainmere
