// The context's own copy of an open's security descriptor: a valid copy on
// both builds, and on POSIX the refusal of malformed descriptors.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/security_descriptor_copy.h"
#include "platform/setting_store_for_tests.h"
#include "tests/support_vmdk_context.h"

namespace grainmere {
namespace {

using testing_support::IsWindowsBuildForTests;
using testing_support::PutUint32LE;
using testing_support::SelfRelativeDescriptorBytes;

uint32_t U32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The bytes of one part of a self-relative descriptor (empty when absent),
// read here independently of the code under test: 0 owner, 1 group, 3 DACL.
std::vector<uint8_t> Part(const uint8_t* d, int which) {
  uint32_t offset = U32(d + 4 + 4 * which);
  if (offset == 0) return {};
  const uint8_t* p = d + offset;
  size_t length = which < 2 ? 8 + 4 * p[1] : static_cast<size_t>(p[2] | (p[3] << 8));
  return std::vector<uint8_t>(p, p + length);
}

struct CloneDeleter {
  void operator()(void* p) const { FreeSecurityDescriptorClone(p); }
};
using Clone = std::unique_ptr<void, CloneDeleter>;

TEST(SecurityDescriptorCopy, CopiesOwnerGroupAndDaclIntoStorageOfItsOwn) {
  // The standard layout, and one with the parts in another order and a gap,
  // whose length only the position of its last part tells.
  std::vector<uint8_t> standard = SelfRelativeDescriptorBytes();
  std::vector<uint8_t> shuffled(84, 0xCC);
  std::copy(standard.begin(), standard.begin() + 20, shuffled.begin());
  std::copy(standard.begin() + 48, standard.begin() + 76, shuffled.begin() + 20);  // DACL
  std::copy(standard.begin() + 20, standard.begin() + 36, shuffled.begin() + 56);  // owner
  std::copy(standard.begin() + 36, standard.begin() + 48, shuffled.begin() + 72);  // group
  PutUint32LE(&shuffled, 4, 56);
  PutUint32LE(&shuffled, 8, 72);
  PutUint32LE(&shuffled, 16, 20);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {{"standard", standard}, {"parts reordered with a gap", shuffled}};
  for (const auto& c : cases) {
    // Heap storage of exactly the descriptor's size, so that a copy reading
    // past its end is caught by the address sanitizer.
    std::vector<uint8_t> original = c.bytes;
    Clone copy(CloneSecurityDescriptor(original.data()));
    ASSERT_NE(copy, nullptr) << c.what;
    EXPECT_NE(copy.get(), static_cast<void*>(original.data())) << c.what;
    const std::vector<uint8_t> owner = Part(original.data(), 0);
    const std::vector<uint8_t> group = Part(original.data(), 1);
    const std::vector<uint8_t> dacl = Part(original.data(), 3);
    std::fill(original.begin(), original.end(), 0);  // the copy does not depend on it
    const uint8_t* d = static_cast<const uint8_t*>(copy.get());
    EXPECT_EQ(d[0], 1) << c.what;
    EXPECT_NE(d[3] & 0x80, 0) << c.what;  // self-relative
    EXPECT_EQ(Part(d, 0), owner) << c.what;
    EXPECT_EQ(Part(d, 1), group) << c.what;
    EXPECT_EQ(Part(d, 3), dacl) << c.what;
  }
}

TEST(SecurityDescriptorCopy, NoDescriptorGivesNoCopy) {
  EXPECT_EQ(CloneSecurityDescriptor(nullptr), nullptr);
  FreeSecurityDescriptorClone(nullptr);  // ignored
}

TEST(SecurityDescriptorCopy, MalformedDescriptorsGiveNoCopy) {
  if (IsWindowsBuildForTests()) GTEST_SKIP() << "the Windows build copies with the system call";
  const uint32_t beyond = kMaxSecurityDescriptorBytes;
  const struct {
    const char* what;
    size_t at;       // byte to change
    uint32_t value;  // written as 1 byte when width is 1, else as 4
    int width;
  } cases[] = {
      {"revision 2", 0, 2, 1},
      {"not self-relative", 3, 0x00, 1},
      {"owner inside the header", 4, 4, 4},
      {"owner past the bound", 4, beyond, 4},
      {"owner SID revision 2", 20, 2, 1},
      {"owner SID with 16 sub-authorities", 21, 16, 1},
      {"group past the bound", 8, beyond - 4, 4},
      {"DACL past the bound", 16, beyond + 100, 4},
      {"DACL revision 1", 48, 1, 1},
      {"DACL revision 5", 48, 5, 1},
      {"DACL shorter than its header", 50, 4, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = SelfRelativeDescriptorBytes();
    if (c.width == 1)
      bytes[c.at] = static_cast<uint8_t>(c.value);
    else
      PutUint32LE(&bytes, c.at, c.value);
    EXPECT_EQ(CloneSecurityDescriptor(bytes.data()), nullptr) << c.what;
  }
  // A SACL offset without the SACL-present bit is not looked at.
  std::vector<uint8_t> bytes = SelfRelativeDescriptorBytes();
  PutUint32LE(&bytes, 12, beyond + 100);
  Clone copy(CloneSecurityDescriptor(bytes.data()));
  EXPECT_NE(copy, nullptr);
}

}  // namespace
}  // namespace grainmere
