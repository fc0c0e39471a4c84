// A new handle context: its staging buffers, its other starting values,
// the header boundary, and the release of what it owns.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/security_descriptor_copy.h"
#include "tests/support_vmdk_context.h"
#include "vmdk/handle_context.h"

namespace grainmere {
namespace {

using testing_support::SelfRelativeDescriptorBytes;
using testing_support::SparseHeaderBytes;

TEST(VmdkHandleContext, StartsWithTwoEmptyMebibyteBuffersAndNothingElse) {
  VmdkHandleContext c;
  EXPECT_EQ(c.activeBuffer, &c.bufferB);
  EXPECT_EQ(c.pendingBuffer, &c.bufferA);
  for (const WriteBuffer* b : {&c.bufferA, &c.bufferB}) {
    ASSERT_NE(b->data, nullptr);
    EXPECT_EQ(b->bufferSize, 1048576u);
    EXPECT_EQ(b->byteCount, 0u);
    EXPECT_EQ(b->startOffset, 0u);
  }
  EXPECT_NE(c.bufferA.data, c.bufferB.data);
  // Both areas are whole: the last byte of each can be written.
  c.bufferA.data[kWriteBufferSize - 1] = 1;
  c.bufferB.data[kWriteBufferSize - 1] = 1;

  const unsigned char zeros[kHeaderSize] = {};
  EXPECT_EQ(std::memcmp(c.header, zeros, kHeaderSize), 0);
  EXPECT_TRUE(c.vmdkName.empty());
  for (uint32_t arg : c.createArgs) EXPECT_EQ(arg, 0u);
  EXPECT_EQ(c.createArg7, 0u);
  EXPECT_EQ(c.securityDescriptor, nullptr);
  EXPECT_EQ(c.extentDistance, 0u);
  EXPECT_EQ(c.extentsMap, nullptr);
  EXPECT_EQ(c.imageHandle, 0u);
  EXPECT_EQ(c.grainCache, nullptr);
  EXPECT_EQ(c.extentTag, 0u);
  EXPECT_EQ(c.bytesSinceBoundary, 0u);
  EXPECT_EQ(c.lastSegmentBytes, 0u);
  EXPECT_EQ(c.grainTableCount, 0u);
  EXPECT_EQ(c.grainSearchIndex, 0u);
  EXPECT_EQ(c.firstGrainTableOffset, 0u);
  EXPECT_FALSE(c.mappingFailed);
  EXPECT_EQ(c.HeaderBoundary(), 0u);
}

TEST(VmdkHandleContext, HeaderBoundaryIsOverHeadSectorsIn64Bits) {
  const struct {
    uint64_t overHead;
    uint64_t boundary;
  } cases[] = {
      {128, 65536},
      {1, 512},
      {0x800000, 0x100000000ull},  // 0 if it were computed in 32 bits
      {0x123456789ull, 0x123456789ull * 512},
  };
  for (const auto& c : cases) {
    VmdkHandleContext context;
    std::vector<uint8_t> h = SparseHeaderBytes({0, 128, 512, 1, c.overHead});
    std::memcpy(context.header, h.data(), kHeaderSize);
    EXPECT_EQ(context.HeaderBoundary(), c.boundary) << "overHead " << c.overHead;
  }
}

// Everything the context owns is freed by its destructor; the leak checker
// of the sanitizer build reports anything that is not.
TEST(VmdkHandleContext, DestructionFreesTheWindowAndTheDescriptorCopy) {
  std::vector<uint8_t> descriptor = SelfRelativeDescriptorBytes();
  VmdkHandleContext* c = new VmdkHandleContext();
  c->vmdkName = WideString(300, static_cast<WideChar>('n'));
  c->grainCache = new GrainTableCache();
  c->grainCache->windowData = new unsigned char[kGrainWindowSize]();
  c->securityDescriptor = CloneSecurityDescriptor(descriptor.data());
  ASSERT_NE(c->securityDescriptor, nullptr);
  delete c;
}

}  // namespace
}  // namespace grainmere
