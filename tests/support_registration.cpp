/*
 * Serialises registration data into byte vectors with explicit shifts, so the result is
 * little-endian whatever the machine's byte order or struct padding. The list block is built front
 * to back: offsets are computed first, and the strings must then land exactly there.
 */
#include "tests/support_registration.h"

namespace grainmere {
namespace testing_support {

namespace {

void Append32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Append64(std::vector<uint8_t>* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void AppendWide(std::vector<uint8_t>* out, const WideString& s) {
  for (WideChar c : s) {
    out->push_back(static_cast<uint8_t>(c & 0xFF));
    out->push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
  }
  out->push_back(0);
  out->push_back(0);
}

}  // namespace

std::vector<uint8_t> AssociatedFileListBlock(const WideString& vmdkName,
                                             const WideString& extentsMapPath) {
  // A 4-byte count and two 8-byte entries (type, offset) come first, so the name starts at 20. The
  // 9 units of "disk.vmdk" plus terminator take 20 bytes, which puts the path at 40.
  const uint32_t nameAt = 4 + 2 * 8;
  const uint32_t pathAt = nameAt + 2 * static_cast<uint32_t>(vmdkName.size() + 1);
  std::vector<uint8_t> block;
  Append32(&block, 2);
  Append32(&block, 3);
  Append32(&block, nameAt);
  Append32(&block, 1);
  Append32(&block, pathAt);
  AppendWide(&block, vmdkName);
  AppendWide(&block, extentsMapPath);
  return block;
}

std::vector<uint8_t> ExtentsMapBytes(const std::vector<ExtentRecord>& records) {
  std::vector<uint8_t> out;
  for (const ExtentRecord& r : records) {
    Append64(&out, r.start);
    Append64(&out, r.length);
    Append64(&out, r.tag);
  }
  return out;
}

}  // namespace testing_support
}  // namespace grainmere
