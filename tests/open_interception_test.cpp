// Create: the choice between pass-through, read mode and write mode, the
// header check of read mode, the joined size, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter/grainmere.h"
#include "tests/fake_inner_manager.h"
#include "tests/support_vmdk_context.h"

namespace grainmere {
namespace {

using testing_support::DiscardContexts;
using testing_support::FakeInnerManager;
using testing_support::FindContext;
using testing_support::kSlotCreate;
using testing_support::kSlotQueryInfo;
using testing_support::kSlotRead;
using testing_support::LogEntry;
using testing_support::RecordedCall;
using testing_support::SelfRelativeDescriptorBytes;
using testing_support::SparseHeaderBytes;
using testing_support::W;

// Gives pointers the 64-bit form of the recorded call arguments, so both can stand in one vector
// and be compared.
uint64_t P(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// One filter over one in-memory inner manager; contexts left open by a test
// are discarded at the end.
class OpenInterception : public ::testing::Test {
 protected:
  // The members are built before this body runs, so calls recorded while the filter was
  // constructed are dropped here.
  OpenInterception() { inner.ClearCalls(); }
  // Runs before the members are destroyed, so the filter and its inner manager still exist while
  // contexts are discarded.
  ~OpenInterception() override { DiscardContexts(&filter); }

  // A stored VMDK: a header side file of `headerFileSize` bytes that begins
  // with a header giving `overHead`, and an image side file of `imageSize`
  // bytes unless it is negative.
  void PutStoredVmdk(const std::string& name, size_t headerFileSize, uint64_t overHead,
                     long long imageSize) {
    std::vector<uint8_t> hdr = SparseHeaderBytes({2097152, 128, 512, 1, overHead});
    // The filler bytes differ between the two files, 0x11 here and 0x22 in the image, so their
    // contents can be told apart.
    hdr.resize(headerFileSize, 0x11);
    inner.PutFile(W(name + ".hdr"), hdr);
    if (imageSize >= 0) inner.PutFile(W(name + ".img"), std::vector<uint8_t>(imageSize, 0x22));
  }

  // An entry in NameDataMap is what turns an open of this name into write mode. The map file need
  // not exist for the open to succeed. The lock is the one that guards the map.
  void Register(const std::string& name) {
    CAutoCriticalSection hold(&filter.mapLock);
    filter.NameDataMap[W(name)].extentsMapPath = W("/nonexistent/" + name + ".map");
  }

  // Create with distinct open parameters; p7 carries bits above 16.
  uint32_t Open(const std::string& name, uint32_t mode, FileInfoRecord* record,
                void* sd = nullptr) {
    // Kept in the fixture so that the name pointer handed to Create stays valid after this helper
    // returns.
    nameBuffer = W(name);
    // The first four values differ so that a swapped or dropped parameter shows up in the checks.
    // Of 0x00012345 the context keeps 0x2345.
    return filter.Create(nameBuffer.c_str(), 0x101, 0x102, 0x103, 0x104, mode, 0x10, 0x00012345,
                         sd, &handle, &extra, record);
  }

  std::vector<LogEntry> LogsAt(uint32_t level) const {
    std::vector<LogEntry> out;
    for (const LogEntry& e : inner.Logs())
      if (e.level == level) out.push_back(e);
    return out;
  }

  // Declared before the filter, which holds a pointer to it: built first and destroyed last.
  FakeInnerManager inner;
  Grainmere filter{&inner};
  WideString nameBuffer;
  uint32_t handle = 0;
  int extra = 0;
};

// The rows walk through the decision. A registered name gives write mode whatever its ending or
// mode. Otherwise the open is passed through unless the name has something before a lower-case
// ".vmdk", the mode is 1 and the header side file exists.
TEST_F(OpenInterception, DecidesBetweenPassThroughReadModeAndWriteMode) {
  enum Kind { kPassed, kReadMode, kWriteMode };
  const struct {
    const char* what;
    std::string name;
    uint32_t mode;
    bool registered;
    bool stored;  // header and image side files exist
    Kind kind;
    // Expected queries during Create: none when name, mode or registration settles the matter, one
    // when the header side file is looked for and missing, two when it is found and the image is
    // queried as well.
    size_t queries;
  } cases[] = {
      {"the suffix alone", ".vmdk", 1, false, true, kPassed, 0},
      {"suffix in another case", "disk.VMDK", 1, false, true, kPassed, 0},
      {"another ending", "disk.vmdk.bak", 1, false, true, kPassed, 0},
      {"unregistered, mode 2", "disk.vmdk", 2, false, true, kPassed, 0},
      {"no header side file", "disk.vmdk", 1, false, false, kPassed, 1},
      {"stored, mode 1", "disk.vmdk", 1, false, true, kReadMode, 2},
      {"registered, mode 2", "disk.vmdk", 2, true, false, kWriteMode, 0},
      {"registered, mode 1", "disk.vmdk", 1, true, true, kWriteMode, 0},
      {"registered, any ending", "disk.raw", 7, true, false, kWriteMode, 0},
  };
  for (const auto& c : cases) {
    // These hide the fixture's members, so each row starts with no files, names or contexts from
    // the row before.
    FakeInnerManager inner;
    Grainmere filter(&inner);
    inner.PutFile(W(c.name), {1, 2, 3});  // a plain file for a passed-through open
    if (c.stored) {
      std::vector<uint8_t> hdr = SparseHeaderBytes({2097152, 128, 512, 1, 128});
      hdr.resize(65536);
      inner.PutFile(W(c.name + ".hdr"), hdr);
      inner.PutFile(W(c.name + ".img"), std::vector<uint8_t>(1000));
    }
    if (c.registered) {
      CAutoCriticalSection hold(&filter.mapLock);
      filter.NameDataMap[W(c.name)].extentsMapPath = W("/nonexistent/map");
    }
    // Forgets the calls made by the setup, so the counts below cover Create alone.
    inner.ClearCalls();
    const WideString name = W(c.name);
    FileInfoRecord record;
    uint32_t h = 0;
    int x = 0;
    ASSERT_EQ(filter.Create(name.c_str(), 1, 2, 3, 4, c.mode, 6, 7, nullptr, &h, &x, &record), 0u)
        << c.what;
    EXPECT_EQ(inner.CallsTo(kSlotQueryInfo).size(), c.queries) << c.what;
    std::vector<RecordedCall> creates = inner.CallsTo(kSlotCreate);
    ASSERT_EQ(creates.size(), 1u) << c.what;
    VmdkHandleContext* context = FindContext(&filter, h);
    if (c.kind == kPassed) {
      // A passed-through open must hand on the caller's own pointers as well as the same numbers.
      // A copy of the name or a substitute record would differ here.
      const std::vector<uint64_t> same = {P(name.c_str()), 1, 2, 3, 4, c.mode, 6, 7, 0,
                                          P(&h), P(&x), P(&record)};
      EXPECT_EQ(creates[0].args, same) << c.what;
      EXPECT_EQ(context, nullptr) << c.what;
      continue;
    }
    EXPECT_EQ(creates[0].name, name + W(".hdr")) << c.what;
    // Write mode keeps the caller's mode, such as 7 in the "disk.raw" row.
    EXPECT_EQ(creates[0].OpenMode(), c.kind == kReadMode ? 1u : c.mode) << c.what;
    ASSERT_NE(context, nullptr) << c.what;
    EXPECT_EQ(context->vmdkName, name) << c.what;
    // The extents map exists in write mode alone, which is how the two kinds of context are told
    // apart here.
    EXPECT_EQ(context->extentsMap != nullptr, c.kind == kWriteMode) << c.what;
    EXPECT_EQ(context->createArgs[4], c.kind == kReadMode ? 1u : c.mode) << c.what;
    // The header is read at open when the mode is 1, in write mode too: the "registered, mode 1"
    // row expects one read, modes 2 and 7 none.
    EXPECT_EQ(inner.CallsTo(kSlotRead).size(), c.mode == 1 ? 1u : 0u) << c.what;
    // The caller sees the name it asked for, not the ".hdr" name that was really opened.
    EXPECT_EQ(record.NameString(), name) << c.what;
    // The filter of this row ends with the loop body, so its context has to go first.
    DiscardContexts(&filter);
  }
}

// The boundary is overHead times 512 bytes and is compared with the header file's size; on a
// mismatch overHead becomes size / 512, rounded down. For 131072 bytes and 128 sectors, 65536
// differs, so it becomes 256. For 66000 the result is 128 again, yet the message is still logged
// because 65536 is not 66000. 0x800080 sectors make 0x100010000 bytes, whose low 32 bits are the
// 65536 in the message.
TEST_F(OpenInterception, ReadModeMatchesTheHeaderBoundaryToTheHeaderFile) {
  const struct {
    size_t fileSize;
    uint64_t overHead;
    const char* message;  // null: no correction
    uint64_t corrected;
  } cases[] = {
      {65536, 128, nullptr, 128},
      {131072, 128,
       "Grainmere: Correcting sparseHeader.overHead based on file size. Actual file size = "
       "131072, overHead = 65536\n",
       256},
      {66000, 128,
       "Grainmere: Correcting sparseHeader.overHead based on file size. Actual file size = "
       "66000, overHead = 65536\n",
       128},
      // B is compared in 64 bits and reported in its low 32 bits.
      {65536, 0x800080,
       "Grainmere: Correcting sparseHeader.overHead based on file size. Actual file size = "
       "65536, overHead = 65536\n",
       128},
  };
  for (const auto& c : cases) {
    PutStoredVmdk("disk.vmdk", c.fileSize, c.overHead, 1000);
    inner.ClearCalls();
    FileInfoRecord record;
    ASSERT_EQ(Open("disk.vmdk", 1, &record), 0u) << c.fileSize;
    VmdkHandleContext* context = FindContext(&filter, handle);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->HeaderBoundary(), c.corrected * 512) << c.fileSize;
    std::vector<LogEntry> info = LogsAt(6);
    if (c.message == nullptr) {
      EXPECT_TRUE(inner.Logs().empty()) << c.fileSize;
    } else {
      // One entry in total and one at level 6 together prove that nothing was logged at another
      // level.
      ASSERT_EQ(inner.Logs().size(), 1u) << c.fileSize;
      ASSERT_EQ(info.size(), 1u) << c.fileSize;
      EXPECT_EQ(info[0].text, c.message);
    }
    // The fixture's filter serves all rows, so the context is dropped before the next row replaces
    // the files.
    DiscardContexts(&filter);
  }
}

TEST_F(OpenInterception, ReadModeReportsBothSideFilesAsOneFile) {
  PutStoredVmdk("disk.vmdk", 65536, 128, 1000000);
  std::vector<uint8_t> sd = SelfRelativeDescriptorBytes();
  inner.ClearCalls();
  FileInfoRecord record;
  ASSERT_EQ(Open("disk.vmdk", 1, &record, sd.data()), 0u);
  EXPECT_EQ(record.NameString(), W("disk.vmdk"));
  // The sum of both side files: 65536 + 1000000.
  EXPECT_EQ(record.Size(), 1065536u);
  VmdkHandleContext* context = FindContext(&filter, handle);
  ASSERT_NE(context, nullptr);
  // Parameters 1 to 6 as Open passed them, the mode being the fifth.
  const uint32_t kept[6] = {0x101, 0x102, 0x103, 0x104, 1, 0x10};
  EXPECT_EQ(std::memcmp(context->createArgs, kept, sizeof(kept)), 0);
  EXPECT_EQ(context->createArg7, 0x2345u);
  // Zero means that the image side file has not been opened yet; that waits for a read that needs
  // it.
  EXPECT_EQ(context->imageHandle, 0u);
  EXPECT_EQ(context->extentsMap, nullptr);
  // The context has a copy of its own, which outlives the caller's.
  ASSERT_NE(context->securityDescriptor, nullptr);
  EXPECT_NE(context->securityDescriptor, static_cast<void*>(sd.data()));
  // The image side file is queried, not opened; the header side file is
  // the caller's handle.
  std::vector<RecordedCall> creates = inner.CallsTo(kSlotCreate);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].name, W("disk.vmdk.hdr"));
  // The header open gets the caller's descriptor itself. The context's copy is for the later image
  // open.
  EXPECT_EQ(creates[0].SecurityDescriptor(), P(sd.data()));
  EXPECT_EQ(inner.CallsTo(kSlotQueryInfo).back().name, W("disk.vmdk.img"));
  EXPECT_EQ(inner.OpenHandleCount(), 1u);
}

// The image side file is opened long after Create returned, so the context has to supply what the
// caller gave then.
TEST_F(OpenInterception, TheKeptParametersReachTheLaterImageOpen) {
  PutStoredVmdk("disk.vmdk", 65536, 128, 1000);
  std::vector<uint8_t> sd = SelfRelativeDescriptorBytes();
  FileInfoRecord record;
  ASSERT_EQ(Open("disk.vmdk", 1, &record, sd.data()), 0u);
  VmdkHandleContext* context = FindContext(&filter, handle);
  ASSERT_NE(context, nullptr);
  // Drops the header open, so the one Create call found below is the image's.
  inner.ClearCalls();
  char buffer[16];
  uint32_t count = 0;
  // 65536 is the header boundary, 128 * 512, so this read starts at the image's first byte and
  // forces the image open.
  ASSERT_EQ(filter.Read(handle, 65536, 0, 16, buffer, &count), 0u);
  std::vector<RecordedCall> creates = inner.CallsTo(kSlotCreate);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].name, W("disk.vmdk.img"));
  // Parameters 1 to 4 and 6 as given, mode 1, the read bit in parameter 3,
  // parameter 7 cut to its low 16 bits, and the context's descriptor copy.
  const std::vector<uint64_t> expected = {0x101, 0x102, 0x103 | 0x04000000, 0x104, 1, 0x10,
                                          0x2345, P(context->securityDescriptor)};
  // Argument 0 is the name, checked above. The range covers arguments 1 to 8, the end being
  // exclusive.
  EXPECT_EQ(std::vector<uint64_t>(creates[0].args.begin() + 1, creates[0].args.begin() + 9),
            expected);
}

// When the image query finds no file, the open still succeeds but keeps no context, so the handle
// behaves as one on an ordinary file holding just the header part.
TEST_F(OpenInterception, ReadModeWithoutAnImageSideFileLeavesAPlainFile) {
  PutStoredVmdk("disk.vmdk", 65536, 128, -1);
  inner.ClearCalls();
  FileInfoRecord record;
  ASSERT_EQ(Open("disk.vmdk", 1, &record), 0u);
  EXPECT_EQ(FindContext(&filter, handle), nullptr);
  EXPECT_EQ(inner.OpenHandleCount(), 1u);
  EXPECT_EQ(record.NameString(), W("disk.vmdk"));
  EXPECT_EQ(record.Size(), 65536u);
  // Later operations on the handle reach the header side file unchanged.
  char buffer[16];
  uint32_t count = 0;
  inner.ClearCalls();
  // 70000 lies past the 65536-byte boundary. With a context it would be sent to the image side
  // file; here it must arrive with handle and offset untouched.
  EXPECT_EQ(filter.Read(handle, 70000, 0, 16, buffer, &count), 0u);
  std::vector<RecordedCall> reads = inner.CallsTo(kSlotRead);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].Handle(), handle);
  EXPECT_EQ(reads[0].Offset(), 70000u);
}

// Without a record the header side file's size comes from a query of its
// own, made after the open, and the null pointer is never used.
TEST_F(OpenInterception, ReadModeWithoutARecordQueriesTheHeaderFileItself) {
  PutStoredVmdk("disk.vmdk", 131072, 128, 1000);
  inner.ClearCalls();
  ASSERT_EQ(Open("disk.vmdk", 1, nullptr), 0u);
  VmdkHandleContext* context = FindContext(&filter, handle);
  ASSERT_NE(context, nullptr);
  // overHead alone would give 65536. The value 131072 shows that the queried size went into the
  // correction.
  EXPECT_EQ(context->HeaderBoundary(), 131072u);
  std::vector<RecordedCall> calls = inner.Calls();
  std::vector<std::pair<int, WideString>> order;
  // Leaves out the header read and other calls, so the order check concerns queries and opens
  // only.
  for (const RecordedCall& c : calls)
    if (c.slot == kSlotQueryInfo || c.slot == kSlotCreate) order.emplace_back(c.slot, c.name);
  // The first header query decides whether this is a stored VMDK, and the one after the open
  // supplies the size that the missing record could not.
  const std::vector<std::pair<int, WideString>> expected = {
      {kSlotQueryInfo, W("disk.vmdk.hdr")},
      {kSlotCreate, W("disk.vmdk.hdr")},
      {kSlotQueryInfo, W("disk.vmdk.hdr")},
      {kSlotQueryInfo, W("disk.vmdk.img")},
  };
  EXPECT_EQ(order, expected);
}

TEST_F(OpenInterception, WriteModeReportsTheHeaderFileAloneAndCorrectsNothing) {
  Register("disk.vmdk");
  // 256 sectors make 131072 bytes against a file of 65536, a mismatch that read mode would log and
  // correct.
  PutStoredVmdk("disk.vmdk", 65536, 256, 1000);  // overHead disagrees with the size
  inner.ClearCalls();
  FileInfoRecord record;
  ASSERT_EQ(Open("disk.vmdk", 1, &record), 0u);
  // The 1000 image bytes are not added, although that side file exists.
  EXPECT_EQ(record.Size(), 65536u);
  EXPECT_EQ(record.NameString(), W("disk.vmdk"));
  VmdkHandleContext* context = FindContext(&filter, handle);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->HeaderBoundary(), 256u * 512);  // read at open, as it stands
  EXPECT_EQ(context->securityDescriptor, nullptr);
  EXPECT_EQ(context->createArg7, 0x2345u);
  EXPECT_TRUE(inner.Logs().empty());
  EXPECT_TRUE(inner.CallsTo(kSlotQueryInfo).empty());
}

// A sparse copy skips the zero tail of the header region; the data
// region's first write brings the header side file up to B from where its
// bytes end. A write-mode open learns that end from the caller's record or,
// without one, from a query of its own, so bytes already in the file are
// never overwritten; when the query fails (other than with "not found")
// nothing is padded and the open says so.
TEST_F(OpenInterception, WriteModeLearnsWhereTheHeaderSideFileEndsWithOrWithoutARecord) {
  const struct {
    const char* what;
    size_t already;  // bytes of 0x33 in the header side file before the open
    bool withRecord;
    uint32_t queryResult;  // of the filter's own query; 0: the fake's answer
    size_t paddedFrom;     // 0: nothing padded
  } cases[] = {
      {"a new file, with a record", 0, true, 0, 512},
      {"a new file, without a record", 0, false, 0, 512},
      {"a new file the host does not show yet, without a record", 0, false, 2, 512},
      {"bytes already there, with a record", 4096, true, 0, 4096},
      {"bytes already there, without a record", 4096, false, 0, 4096},
      {"without a record, the query fails", 4096, false, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeInnerManager inner;
    Grainmere filter(&inner);
    {
      CAutoCriticalSection hold(&filter.mapLock);
      filter.NameDataMap[W("disk.vmdk")].extentsMapPath = W("/nonexistent/disk.vmdk.map");
    }
    if (c.already != 0) inner.PutFile(W("disk.vmdk.hdr"), std::vector<uint8_t>(c.already, 0x33));
    if (c.queryResult != 0) inner.FailCall(kSlotQueryInfo, c.queryResult);
    const WideString name = W("disk.vmdk");
    FileInfoRecord record;
    uint32_t h = 0;
    ASSERT_EQ(filter.Create(name.c_str(), 1, 2, 3, 4, 2, 6, 7, nullptr, &h, nullptr,
                            c.withRecord ? &record : nullptr),
              0u);
    const std::vector<uint8_t> header = SparseHeaderBytes({2097152, 128, 512, 1, 128});
    const std::vector<uint8_t> data(512, 0x44);
    uint32_t count = 0;
    ASSERT_EQ(filter.Write(h, 0, 0, 512, header.data(), &count), 0u);
    ASSERT_EQ(filter.Write(h, 65536, 0, 512, data.data(), &count), 0u);
    ASSERT_EQ(filter.Close(h, 0), 0u);

    const std::vector<uint8_t> stored = inner.FileBytes(W("disk.vmdk.hdr"));
    ASSERT_EQ(stored.size(), c.paddedFrom != 0 ? 65536u : std::max<size_t>(c.already, 512));
    EXPECT_TRUE(std::equal(header.begin(), header.end(), stored.begin()));
    for (size_t i = 512; i < stored.size(); ++i) {
      const uint8_t expected = i < c.already ? 0x33 : 0;
      ASSERT_EQ(stored[i], expected) << "byte " << i;
    }
    EXPECT_EQ(inner.FileBytes(W("disk.vmdk.img")), data);
    bool warned = false;
    for (const LogEntry& e : inner.Logs())
      warned |= e.level == 2 && e.text ==
                                    "Grainmere: The size of the .hdr file of VMDK disk.vmdk "
                                    "could not be queried, res=5. A copy that skips zeros in "
                                    "its header region will not be padded\n";
    EXPECT_EQ(warned, c.queryResult == 5);
  }
}

// Every failure after the inner manager opened the header side file
// releases that handle: no context and no handle are left behind.
TEST_F(OpenInterception, FailuresLeaveNeitherAContextNorAHandle) {
  const struct {
    const char* what;
    bool registered;
    bool withRecord;
    int slot;
    // Counts calls to the slot from the start of Create. Query 1 is the check for the header side
    // file, so query 2 is the image's when a record is given and the header's own size query when
    // it is not. That is why two rows share slot and number but differ in withRecord.
    unsigned nth;
    // Create must return this code unchanged. The messages print it as unsigned decimal: 0x1F as
    // 31, 0xC0000022 as 3221225506.
    uint32_t result;
    const char* message;  // level 1, or null
  } cases[] = {
      {"read mode: the header side file does not open", false, true, kSlotCreate, 1, 5,
       "Grainmere: Creation of .hdr file failed for VMDK disk.vmdk! - read mode, res=5\n"},
      {"read mode: the header read fails", false, true, kSlotRead, 1, 0x1F,
       "Grainmere: Creation of .hdr file failed for VMDK disk.vmdk! - read mode, res=31\n"},
      {"read mode: the image query fails", false, true, kSlotQueryInfo, 2, 5, nullptr},
      {"read mode: the own header query fails", false, false, kSlotQueryInfo, 2, 5, nullptr},
      {"write mode: the header side file does not open", true, true, kSlotCreate, 1,
       0xC0000022u,
       "Grainmere: VMDK name disk.vmdk found in NameDataMap, but creation of .hdr file failed! "
       "- write mode, res=3221225506\n"},
      {"write mode: the header read fails", true, true, kSlotRead, 1, 0x1F,
       "Grainmere: VMDK name disk.vmdk found in NameDataMap, but creation of .hdr file failed! "
       "- write mode, res=31\n"},
  };
  for (const auto& c : cases) {
    FakeInnerManager inner;
    Grainmere filter(&inner);
    std::vector<uint8_t> hdr = SparseHeaderBytes({2097152, 128, 512, 1, 128});
    hdr.resize(65536);
    inner.PutFile(W("disk.vmdk.hdr"), hdr);
    inner.PutFile(W("disk.vmdk.img"), std::vector<uint8_t>(1000));
    if (c.registered) {
      CAutoCriticalSection hold(&filter.mapLock);
      filter.NameDataMap[W("disk.vmdk")].extentsMapPath = W("/nonexistent/map");
    }
    inner.ClearCalls();
    // Armed after the setup and the clearing, so that the call to fail is one made by Create.
    inner.FailCall(c.slot, c.result, c.nth);
    const WideString name = W("disk.vmdk");
    FileInfoRecord record;
    uint32_t h = 0;
    // The mode is 1 in the write rows too, since that is what makes write mode read the header and
    // lets that read fail.
    EXPECT_EQ(filter.Create(name.c_str(), 1, 2, 3, 4, 1, 6, 7, nullptr, &h, nullptr,
                            c.withRecord ? &record : nullptr),
              c.result)
        << c.what;
    EXPECT_EQ(inner.OpenHandleCount(), 0u) << c.what;
    // In the rows that fail after the header open, a handle had already been obtained, so the
    // caller's variable must not be left holding a closed one.
    EXPECT_EQ(h, 0u) << c.what;
    {
      // The block limits the lock to this look at the context map.
      CAutoCriticalSection hold(&filter.mapLock);
      EXPECT_TRUE(filter.HandleContextMap.empty()) << c.what;
    }
    std::vector<LogEntry> logs = inner.Logs();
    if (c.message == nullptr) {
      // Failed queries are reported through the result alone, with nothing logged at any level.
      EXPECT_TRUE(logs.empty()) << c.what;
    } else {
      ASSERT_EQ(logs.size(), 1u) << c.what;
      EXPECT_EQ(logs[0].level, 1u) << c.what;
      EXPECT_EQ(logs[0].text, c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace grainmere
