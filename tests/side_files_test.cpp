// Opening the header and image side files through the inner manager.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/grainmere.h"
#include "vmdk/side_files.h"
#include "tests/fake_inner_manager.h"
#include "tests/support_vmdk_context.h"

namespace grainmere {
namespace {

using testing_support::FakeInnerManager;
using testing_support::kSlotCreate;
using testing_support::kSlotRead;
using testing_support::kSlotRelease;
using testing_support::RecordedCall;
using testing_support::W;

// Opens header and image side files against a fake inner manager that records each call, then
// checks names, arguments, results and released handles. The fixture shares one fake, one context
// and one header handle among the opens of a test, so loops clear the recorded calls before each
// case to count only their own. Files are put into the fake first where a mode 1 open has to find
// them. Pointers are turned into 64-bit integers for comparison with recorded arguments.
uint64_t P(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

class SideFiles : public ::testing::Test {
 protected:
  // Runs after the members are built, so calls recorded while the filter was constructed do not
  // count in a test.
  SideFiles() { inner.ClearCalls(); }

  // Opens the header side file of `name` with distinct parameters.
  uint32_t OpenHeader(const WideString& name, uint32_t mode, FileInfoRecord* record) {
    // The handle and context are the fixture's own, so tests read the outcome there after the
    // call. Only the name, mode and record vary between tests.
    return OpenHeaderSideFile(filter.inner, name.c_str(), 11, 12, 13, 14, mode, 16, 17, nullptr,
                                     &handle, nullptr, record, &context);
  }

  // Must be declared before filter, which takes its address on construction, and is therefore
  // destroyed after it.
  FakeInnerManager inner;
  Grainmere filter{&inner};
  VmdkHandleContext context;
  uint32_t handle = 0;
};

TEST_F(SideFiles, TheSuffixesGoOnTheWholeNameUnchanged) {
  const char* names[] = {"d.vmdk", "D.VMDK", "dir\\sub/x.vmdk"};
  for (const char* n : names) {
    const WideString name = W(n);
    inner.ClearCalls();
    FileInfoRecord record;
    ASSERT_EQ(OpenHeader(name, 2, &record), 0u) << n;
    uint32_t imageHandle = 0;
    ASSERT_EQ(OpenImageSideFile(filter.inner, filter.Logger(), name, 1, 2, 3, 4, 2, 6, 7, nullptr, &imageHandle, nullptr,
                                       nullptr),
              0u)
        << n;
    std::vector<RecordedCall> creates = inner.CallsTo(kSlotCreate);
    // Calls are listed in the order made, header first. The suffix follows the full name, so
    // "d.vmdk" gives "d.vmdk.hdr" and the extension is not replaced.
    ASSERT_EQ(creates.size(), 2u) << n;
    EXPECT_EQ(creates[0].name, name + W(".hdr")) << n;
    EXPECT_EQ(creates[1].name, name + W(".img")) << n;
    // The record names the VMDK, not its header side file.
    EXPECT_EQ(record.NameString(), name) << n;
  }
}

TEST_F(SideFiles, ImageOpenSetsTheAccessBitAndPassesEverythingElseOn) {
  const struct {
    // In mode 1, p6 values 0x10 and 0x00 expect 0x04000000, while 0x20, 0x02 and 0x04 expect
    // 0x08000000. The last row has p6 0x10 again but mode 3, which shows that the lower bit needs
    // mode 1 as well.
    uint32_t mode;
    uint32_t p6;
    uint32_t bit;
  } cases[] = {
      {1, 0x10, 0x04000000}, {1, 0x00, 0x04000000}, {1, 0x20, 0x08000000},
      {1, 0x02, 0x08000000}, {1, 0x04, 0x08000000}, {2, 0x00, 0x08000000},
      {3, 0x10, 0x08000000},
  };
  inner.PutFile(W("d.vmdk.img"), {});  // mode 1 opens only what exists
  int extra = 0;
  for (const auto& c : cases) {
    inner.ClearCalls();
    uint32_t imageHandle = 0;
    FileInfoRecord record;
    void* sd = &extra;
    ASSERT_EQ(OpenImageSideFile(filter.inner, filter.Logger(), W("d.vmdk"), 1, 2, 0x81, 4, c.mode, c.p6, 0x2345, sd,
                                       &imageHandle, &extra, &record),
              0u);
    std::vector<RecordedCall> creates = inner.CallsTo(kSlotCreate);
    ASSERT_EQ(creates.size(), 1u);
    // The first argument is taken from the call itself and so is not tested here. The access value
    // keeps the caller's bits: 0x81 becomes 0x04000081 in the first row.
    const std::vector<uint64_t> expected = {creates[0].args[0], 1, 2, 0x81 | c.bit, 4, c.mode,
                                            c.p6, 0x2345, P(sd), P(&imageHandle), P(&extra),
                                            P(&record)};
    EXPECT_EQ(creates[0].args, expected) << "mode " << c.mode << " p6 " << c.p6;
    EXPECT_NE(imageHandle, 0u);
  }
}

TEST_F(SideFiles, AFailedImageOpenIsLoggedAtLevelOneWithTheInnerResult) {
  inner.FailCall(kSlotCreate, 0xC0000022u);
  uint32_t imageHandle = 0;
  // The inner result must come back unchanged. The log prints it in decimal, where 0xC0000022 is
  // 3221225506, and writes the non-ASCII letter of the name as its two UTF-8 bytes.
  EXPECT_EQ(OpenImageSideFile(filter.inner, filter.Logger(), W("d\xC3\xAFsk.vmdk"), 1, 2, 3, 4, 2, 6, 7, nullptr,
                                     &imageHandle, nullptr, nullptr),
            0xC0000022u);
  ASSERT_EQ(inner.Logs().size(), 1u);
  EXPECT_EQ(inner.Logs()[0].level, 1u);
  EXPECT_EQ(inner.Logs()[0].text,
            "Grainmere: Creation of .img file failed for VMDK d\xC3\xAFsk.vmdk! res=3221225506\n");
}

TEST_F(SideFiles, HeaderOpenReadsTheHeaderInModeOneOnly) {
  std::vector<uint8_t> bytes(4096);
  // Neighbouring bytes differ, so data shifted by a byte would not match. Values wrap at 256: byte
  // 36 is 253 and byte 37 is 4.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  inner.PutFile(W("d.vmdk.hdr"), bytes);
  const struct {
    uint32_t mode;
    size_t reads;
  } cases[] = {{1, 1}, {2, 0}};
  for (const auto& c : cases) {
    inner.ClearCalls();
    // Clears what an earlier case left, so a match below can only come from this open.
    std::memset(context.header, 0, kHeaderSize);
    ASSERT_EQ(OpenHeader(W("d.vmdk"), c.mode, nullptr), 0u) << "mode " << c.mode;
    std::vector<RecordedCall> reads = inner.CallsTo(kSlotRead);
    ASSERT_EQ(reads.size(), c.reads) << "mode " << c.mode;
    // Mode 2 opens the file without reading it, so there is no recorded read to look at.
    if (c.reads == 0) continue;
    EXPECT_EQ(reads[0].Handle(), handle);
    EXPECT_EQ(reads[0].Offset(), 0u);
    EXPECT_EQ(reads[0].Length(), 512u);
    EXPECT_EQ(std::memcmp(context.header, bytes.data(), kHeaderSize), 0);
  }
}

TEST_F(SideFiles, AHeaderFileShorterThanTheHeaderLeavesTheRestZero) {
  std::vector<uint8_t> bytes(100, 0xEE);
  inner.PutFile(W("d.vmdk.hdr"), bytes);
  // A short read is not an error: the open still returns 0, with bytes 0 to 99 from the file and
  // the rest zero.
  ASSERT_EQ(OpenHeader(W("d.vmdk"), 1, nullptr), 0u);
  for (size_t i = 0; i < kHeaderSize; ++i)
    ASSERT_EQ(context.header[i], i < 100 ? 0xEE : 0) << "byte " << i;
}

TEST_F(SideFiles, AFailedHeaderOpenLeavesNoHandleOpen) {
  // The file has to exist, or the mode 1 open in the second case would not get as far as the read.
  inner.PutFile(W("d.vmdk.hdr"), std::vector<uint8_t>(512, 1));
  const struct {
    const char* what;
    int slot;
    uint32_t result;
    // A failed Create yields no handle to release. A failed read comes after a successful Create,
    // so that handle must be released once.
    size_t releases;
  } cases[] = {
      {"inner Create fails", kSlotCreate, 5, 0},
      {"header read fails", kSlotRead, 0x1F, 1},
  };
  for (const auto& c : cases) {
    inner.ClearCalls();
    inner.FailCall(c.slot, c.result);
    // Reset so that the zero check below speaks for this case alone.
    handle = 0;
    EXPECT_EQ(OpenHeader(W("d.vmdk"), 1, nullptr), c.result) << c.what;
    EXPECT_EQ(inner.OpenHandleCount(), 0u) << c.what;
    EXPECT_EQ(inner.CallsTo(kSlotRelease).size(), c.releases) << c.what;
    EXPECT_EQ(handle, 0u) << c.what;
    // Unlike a failed image open, a failed header open writes no log line.
    EXPECT_TRUE(inner.Logs().empty()) << c.what;
  }
}

// The record's name field holds 260 units and a zero. A longer VMDK name is
// not written; the record keeps the inner manager's name for the header
// side file, cut before ".hdr" when it ends in it. Nothing past the field
// changes.
TEST_F(SideFiles, ANameTooLongForTheRecordIsNeverWrittenPastTheField) {
  const std::string base255 = std::string(250, 'b') + ".vmdk";
  const std::string base256 = std::string(251, 'b') + ".vmdk";
  const struct {
    const char* what;
    std::string name;
    std::string recordName;
  } cases[] = {
      {"260 units fit", std::string(255, 'a') + ".vmdk", std::string(255, 'a') + ".vmdk"},
      {"261 units: the inner manager's cut name stays",
       std::string(256, 'a') + ".vmdk", (std::string(256, 'a') + ".vmdk.hdr").substr(0, 260)},
      {"a long path whose base fits", std::string(20, 'd') + "/" + base255, base255},
      {"base of 256 units", std::string(20, 'd') + "/" + base256, base256},
  };
  for (const auto& c : cases) {
    const WideString name = W(c.name);
    inner.PutFile(name + W(".hdr"), {});
    FileInfoRecord record;
    // This fill differs from the fake's 0xA5, so finding 0xA5 behind the field shows that the fake
    // wrote there and that nothing changed it afterwards.
    std::memset(record.bytes, 0x77, sizeof(record.bytes));
    ASSERT_EQ(OpenHeader(name, 2, &record), 0u) << c.what;
    EXPECT_EQ(record.NameString(), W(c.recordName)) << c.what;
    // The fake fills the host's bytes with 0xA5; those behind the field stay.
    for (size_t i = FileInfoRecord::kNameOffset + 2 * FileInfoRecord::kNameUnits;
         i < sizeof(record.bytes); ++i)
      ASSERT_EQ(record.bytes[i], 0xA5) << c.what << " byte " << i;
  }
}

}  // namespace
}  // namespace grainmere
