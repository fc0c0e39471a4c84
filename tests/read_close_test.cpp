// Reads joined at the header boundary, and Close, Release, SetInfo and
// Flush acting on both side files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filter/grainmere.h"
#include "tests/fake_inner_manager.h"
#include "tests/support_split_vmdk.h"

namespace grainmere {
namespace {

using testing_support::AttachContext;
using testing_support::ContextOf;
using testing_support::FakeInnerManager;
using testing_support::PatternBytes;
using testing_support::RecordedCall;
using testing_support::SparseHeader;
using testing_support::SparseHeaderFields;
using testing_support::W;

// Runs a Grainmere filter over a FakeInnerManager and checks both the results it returns and the
// inner calls the fake recorded. SplitFiles stores two finished side files and attaches a context
// for the read tests; Backup writes through the filter instead, so a test can start with data
// still staged. Both clear the recorded calls once set up, so call counts and indexes cover what
// the test itself does. Faults are armed with FailCall before the call under test. kUntouched
// presets a count that no test expects, which exposes a count left unset.
constexpr uint32_t kUntouched = 0xC0FFEE;

uint64_t OffsetOf(const RecordedCall& call) { return call.Offset(); }

// A split disk.vmdk on the fake: a header side file whose header says
// overHead `overHead`, and an image side file, both of pattern bytes.
struct SplitFiles {
  SplitFiles(uint64_t overHead, size_t headerSize, size_t imageSize)
      : header(PatternBytes(headerSize, 1)), image(PatternBytes(imageSize, 2)) {
    // overHead is counted in 512-byte sectors: 128 puts the boundary B at byte 65536.
    std::vector<uint8_t> h = SparseHeader(SparseHeaderFields{2048, 128, 512, 1, overHead});
    // The smaller size bounds the copy, because headerSize may be less than the sparse header;
    // with a headerSize of 0 nothing is copied.
    std::copy(h.begin(), h.begin() + std::min(h.size(), header.size()), header.begin());
    inner.PutFile(W("disk.vmdk.hdr"), header);
    inner.PutFile(W("disk.vmdk.img"), image);
  }
  // Attaches a context in `mode`; a read-mode context has the header read
  // at open, as the open interception does.
  void Attach(uint32_t mode) {
    handle = AttachContext(&filter, &inner, W("disk.vmdk"), mode, WideString(), &context);
    ASSERT_NE(handle, 0u);
    // Takes a full 512 bytes, so a mode 1 fixture needs a header side file at least that long; the
    // case with an empty one uses mode 2.
    if (mode == 1) std::copy(header.begin(), header.begin() + 512, context->header);
    inner.ClearCalls();
  }
  uint32_t ReadAt(uint64_t offset, uint32_t length, std::vector<uint8_t>* out, uint32_t* count) {
    // Sizes the buffer to the request and fills it with 0xEE, so bytes the read did not store do
    // not pass for zeros.
    out->assign(length, 0xEE);
    // The offset travels as low and high 32-bit halves: 4 GiB + 64 KiB + 10 goes in as 65546 and
    // 1.
    return filter.Read(handle, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                       length, out->data(), count);
  }
  std::vector<RecordedCall> ImageCreates() const {
    // Keeps the creates of the image side file alone, failed ones included, so a test can count
    // the attempts to open it.
    std::vector<RecordedCall> out;
    for (const RecordedCall& c : inner.CallsTo(testing_support::kSlotCreate))
      if (c.name == W("disk.vmdk.img")) out.push_back(c);
    return out;
  }

  // Declared before the filter, which is built with its address, so the fake also outlives the
  // filter on destruction.
  FakeInnerManager inner;
  Grainmere filter{&inner};
  std::vector<uint8_t> header;
  std::vector<uint8_t> image;
  uint32_t handle = 0;
  VmdkHandleContext* context = nullptr;
};

TEST(Read, JoinsTheSideFilesAtTheHeaderBoundary) {
  // Chosen so that B does not fit in 32 bits. A 32-bit product of kBig and 512 would wrap to
  // 65536, and the read at B + 10 would then look 4 GiB too far into the image side file and find
  // nothing.
  const uint64_t kBig = (4ull << 30) / 512 + 128;  // B = 4 GiB + 64 KiB
  // Each row splits one read by hand. "Across B" starts at 65436: 100 bytes reach B, and 200
  // follow from image offset 0. With a header side file of 66000 bytes, a read at 65500 gets 500
  // bytes from it, passes B, and goes on at image offset 66000 - 65536 = 464.
  struct Case {
    const char* what;
    uint32_t mode;
    uint64_t overHead;
    size_t headerSize;
    uint64_t offset;
    uint32_t length;
    uint32_t fromHeader;  // bytes from the header side file at `offset`
    uint64_t imageAt;     // then bytes from the image side file from here
    uint32_t fromImage;
  } cases[] = {
      {"wholly below B", 1, 128, 65536, 1000, 300, 300, 0, 0},
      {"across B", 1, 128, 65536, 65536 - 100, 300, 100, 0, 200},
      {"at B and above", 1, 128, 65536, 65536 + 5000, 1000, 0, 5000, 1000},
      {"a header side file ending before B", 1, 128, 60000, 59900, 300, 100, 0, 0},
      // stored with the header region running past B: read as before
      {"a header side file longer than B", 1, 128, 66000, 65500, 1000, 500, 464, 500},
      {"past the end of the image side file", 1, 128, 65536, 65536 + 299900, 300, 0, 299900, 100},
      {"a write-mode handle before the header", 2, 0, 0, 10, 20, 0, 10, 20},
      {"a header region of 4 GiB and more", 1, kBig, 512, kBig * 512 + 10, 20, 0, 10, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SplitFiles files(c.overHead, c.headerSize, 300000);
    files.Attach(c.mode);
    std::vector<uint8_t> got;
    uint32_t count = kUntouched;
    EXPECT_EQ(files.ReadAt(c.offset, c.length, &got, &count), 0u);
    ASSERT_EQ(count, c.fromHeader + c.fromImage);
    std::vector<uint8_t> expected(files.header.begin() + c.offset,
                                  files.header.begin() + c.offset + c.fromHeader);
    expected.insert(expected.end(), files.image.begin() + c.imageAt,
                    files.image.begin() + c.imageAt + c.fromImage);
    // Compares the counted bytes only; got is as long as the request and may hold filler after
    // them.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));

    // One read on the caller's handle for the part below B, one on the
    // image side file for the rest, which is opened with the stored mode.
    std::vector<RecordedCall> reads = files.inner.CallsTo(testing_support::kSlotRead);
    const bool headerPart = c.offset < c.overHead * 512;
    // The image side file is consulted only if the header bytes carried the read up to B. With a
    // header side file of 60000 bytes the read stops at 60000, short of 65536, so no image read
    // follows.
    const bool imagePart = c.offset + c.fromHeader >= c.overHead * 512;
    ASSERT_EQ(reads.size(), (headerPart ? 1u : 0u) + (imagePart ? 1u : 0u));
    if (headerPart) {
      EXPECT_EQ(reads[0].Handle(), files.handle);
      EXPECT_EQ(OffsetOf(reads[0]), c.offset);
      EXPECT_EQ(reads[0].Length(), c.length);  // the whole length, not cut at B
    }
    std::vector<RecordedCall> creates = files.ImageCreates();
    if (imagePart) {
      ASSERT_EQ(creates.size(), 1u);
      EXPECT_EQ(creates[0].OpenMode(), c.mode);
      EXPECT_EQ(reads.back().Handle(), files.context->imageHandle);
      EXPECT_EQ(OffsetOf(reads.back()), c.imageAt);
      // Asks for everything the header part did not deliver, even past the end of the file: 300
      // bytes asked at 299900 of 300000 come back as a count of 100.
      EXPECT_EQ(reads.back().Length(), c.length - c.fromHeader);
    } else {
      EXPECT_TRUE(creates.empty());
      // A handle of 0 means not open: a read that stays below B must not open the image side file
      // as a side effect.
      EXPECT_EQ(files.context->imageHandle, 0u);
    }
  }
}

// The read starts 100 bytes below B, so the header part succeeds before the image part fails. The
// error is returned, yet the count keeps the 100 bytes already delivered.
TEST(Read, TheResultIsThatOfTheLastInnerRead) {
  SplitFiles files(128, 65536, 1000);
  files.Attach(1);
  std::vector<uint8_t> got;
  uint32_t count = kUntouched;
  files.inner.FailCall(testing_support::kSlotRead, 38, 2);  // the image part
  EXPECT_EQ(files.ReadAt(65536 - 100, 300, &got, &count), 38u);
  EXPECT_EQ(count, 100u);
}

TEST(Read, AFailedImageOpenIsReturnedAndTriedAgainByTheNextRead) {
  SplitFiles files(128, 65536, 1000);
  files.Attach(1);
  std::vector<uint8_t> got;
  uint32_t count = kUntouched;
  files.inner.FailCall(testing_support::kSlotCreate, 5);
  EXPECT_EQ(files.ReadAt(65536 + 10, 20, &got, &count), 5u);
  EXPECT_EQ(count, 0u);
  // The failed open must leave 0 here, since that is what makes the next read try again; any other
  // value would be taken for an open handle.
  EXPECT_EQ(files.context->imageHandle, 0u);
  EXPECT_EQ(files.ReadAt(65536 + 10, 20, &got, &count), 0u);
  EXPECT_EQ(count, 20u);
  EXPECT_EQ(files.ImageCreates().size(), 2u);
}

TEST(Read, AHandleWithoutAContextPassesThroughWithTheCountZeroedFirst) {
  FakeInnerManager inner;
  Grainmere filter(&inner);
  inner.PutFile(W("plain.bin"), {1, 2, 3});
  uint32_t handle = 0;
  // Created on the fake directly, not through the filter, so the filter holds no context for this
  // handle.
  ASSERT_EQ(inner.Create(W("plain.bin").c_str(), 0, 0, 0, 0, 1, 0, 0, nullptr, &handle, nullptr,
                         nullptr),
            0u);
  inner.FailCall(testing_support::kSlotRead, 9);  // stores no count
  char buffer[4];
  uint32_t count = kUntouched;
  EXPECT_EQ(filter.Read(handle, 0, 0, 3, buffer, &count), 9u);
  // The failing inner read left the count alone, so this 0 can only come from the filter.
  EXPECT_EQ(count, 0u);
}

// A write-mode disk.vmdk with its header region written and `stretches`
// data writes of 64 KiB staged from B on (no extents map).
struct Backup {
  // Goes through the filter's own Write, so staging and the opening of the image side file happen
  // as in a real backup. The header write alone leaves the image side file closed; the first data
  // write opens it.
  explicit Backup(int stretches) {
    handle = AttachContext(&filter, &inner, W("disk.vmdk"), 2, WideString(), &context);
    std::vector<uint8_t> header = SparseHeader(SparseHeaderFields{2048, 128, 512, 1, 128});
    header.resize(65536, 0);
    uint32_t count = 0;
    filter.Write(handle, 0, 0, 65536, header.data(), &count);
    // Two stretches stay staged and a third pushes the oldest out. With 3, the writes go to disk
    // offsets 65536, 131072 and 196608; the first is already in the image side file when the test
    // starts, the other two are not.
    for (int i = 0; i < stretches; ++i) {
      // Each stretch gets its own pattern and is kept, so that a test can compare the image side
      // file with all of them in order.
      data.push_back(PatternBytes(65536, 40 + i));
      filter.Write(handle, 65536 * (i + 1), 0, 65536, data.back().data(), &count);
    }
    // Copied out because the context is gone after Close or Release, when the tests still need the
    // handle to check the calls.
    image = context->imageHandle;
    inner.ClearCalls();
  }

  FakeInnerManager inner;
  Grainmere filter{&inner};
  uint32_t handle = 0;
  uint32_t image = 0;
  VmdkHandleContext* context = nullptr;
  std::vector<std::vector<uint8_t>> data;
};

// Two stretches are the most that stay staged, so the image side file is still empty: the read
// succeeds with a count of 0, and the flush must not push the staged data out.
TEST(Staged, DataStillStagedIsNeitherReadNorFlushed) {
  Backup backup(2);
  uint8_t buffer[16];
  uint32_t count = kUntouched;
  EXPECT_EQ(backup.filter.Read(backup.handle, 65536, 0, 16, buffer, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(backup.filter.Flush(backup.handle, 3), 0u);
  EXPECT_TRUE(backup.inner.CallsTo(testing_support::kSlotWrite).empty());
  EXPECT_TRUE(backup.inner.FileBytes(W("disk.vmdk.img")).empty());
}

// Close and Release end a context the same way and differ only in the
// inner operation; each case runs with both.
enum class End { kClose, kRelease };
const End kEnds[] = {End::kClose, End::kRelease};
const char* NameOf(End e) { return e == End::kClose ? "Close" : "Release"; }
int SlotOf(End e) { return e == End::kClose ? testing_support::kSlotClose : testing_support::kSlotRelease; }
// 0x55 is an arbitrary second argument for Close; EndArgs expects it again on the image side
// file's handle as well as on the caller's.
uint32_t EndHandle(Grainmere* filter, End e, uint32_t handle) {
  return e == End::kClose ? filter->Close(handle, 0x55) : filter->Release(handle);
}
std::vector<uint64_t> EndArgs(End e, uint32_t handle) {
  return e == End::kClose ? std::vector<uint64_t>{handle, 0x55} : std::vector<uint64_t>{handle};
}

TEST(Close, WritesTheStagedStretchesOlderFirstThenReleasesTheImageThenTheHandle) {
  for (End e : kEnds) {
    SCOPED_TRACE(NameOf(e));
    Backup backup(3);  // the first stretch is already written
    ASSERT_EQ(EndHandle(&backup.filter, e, backup.handle), 0u);
    std::vector<RecordedCall> calls = backup.inner.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].slot, testing_support::kSlotWrite);
    EXPECT_EQ(calls[0].Handle(), backup.image);
    // Image offsets are disk offsets less B: the second stretch, at disk offset 131072, lands at
    // 65536.
    EXPECT_EQ(OffsetOf(calls[0]), 65536u);
    EXPECT_EQ(calls[0].Length(), 65536u);
    EXPECT_EQ(calls[1].slot, testing_support::kSlotWrite);
    EXPECT_EQ(OffsetOf(calls[1]), 131072u);
    EXPECT_EQ(calls[2].slot, SlotOf(e));
    EXPECT_EQ(calls[2].args, EndArgs(e, backup.image));
    EXPECT_EQ(calls[3].slot, SlotOf(e));
    EXPECT_EQ(calls[3].args, EndArgs(e, backup.handle));
    EXPECT_TRUE(backup.inner.CallsTo(testing_support::kSlotControl).empty());
    EXPECT_EQ(ContextOf(&backup.filter, backup.handle), nullptr);
    EXPECT_EQ(backup.inner.OpenHandleCount(), 0u);
    std::vector<uint8_t> expected;
    // All three stretches count, the one written during setup included; the header region is
    // absent because it belongs to the other side file.
    for (const std::vector<uint8_t>& d : backup.data) expected.insert(expected.end(), d.begin(), d.end());
    EXPECT_EQ(backup.inner.FileBytes(W("disk.vmdk.img")), expected);

    // The handle is forgotten: a second end passes straight through.
    backup.inner.ClearCalls();
    EXPECT_EQ(EndHandle(&backup.filter, e, backup.handle), 6u);  // the fake's answer
    calls = backup.inner.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, EndArgs(e, backup.handle));
  }
}

// A context that saw no write has no image side file open. Ending it must make the caller's own
// inner call and nothing else, and must not create the file just to close it.
TEST(Close, ANeverOpenedImageSideFileIsNotTouched) {
  for (End e : kEnds) {
    SCOPED_TRACE(NameOf(e));
    FakeInnerManager inner;
    Grainmere filter(&inner);
    testing_support::ScratchExtentsMap extents({{1, 100, 1}});
    const uint32_t handle = AttachContext(&filter, &inner, W("disk.vmdk"), 2, extents.path());
    inner.ClearCalls();
    ASSERT_EQ(EndHandle(&filter, e, handle), 0u);
    std::vector<RecordedCall> calls = inner.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, EndArgs(e, handle));
    EXPECT_EQ(ContextOf(&filter, handle), nullptr);
    EXPECT_FALSE(inner.HasFile(W("disk.vmdk.img")));
  }
}

TEST(Close, AFailureOnTheImageSideIsReportedWhenTheCallersOwnEndSucceeds) {
  // A slot of -1 stands for the close or release slot, whichever the outer loop is running. The
  // image side file ends first, so the 1st such call is its end and the 2nd is the caller's.
  struct Case {
    const char* what;
    int slot;       // the failing slot, as the nth call to it
    unsigned nth;   // 1: the older stretch's write or the image end
    uint32_t result;
    bool alsoFailCaller;
    uint32_t expected;
  } cases[] = {
      {"the older stretch's write", testing_support::kSlotWrite, 1, 29, false, 29},
      {"the newer stretch's write", testing_support::kSlotWrite, 2, 29, false, 29},
      {"the image side file's end", -1, 1, 30, false, 30},
      {"the caller's own end", -1, 2, 31, false, 31},
      {"both: the caller's result wins", testing_support::kSlotWrite, 1, 29, true, 31},
  };
  for (End e : kEnds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(NameOf(e)) + ": " + c.what);
      Backup backup(3);
      // The count starts after the setup, which already wrote one stretch, so the 1st write here
      // is the older of the two still staged.
      backup.inner.FailCall(c.slot == -1 ? SlotOf(e) : c.slot, c.result, c.nth);
      if (c.alsoFailCaller) backup.inner.FailCall(SlotOf(e), 31, 2);
      EXPECT_EQ(EndHandle(&backup.filter, e, backup.handle), c.expected);
      // Everything is released all the same, and the caller's handle ended.
      EXPECT_EQ(ContextOf(&backup.filter, backup.handle), nullptr);
      std::vector<RecordedCall> ends = backup.inner.CallsTo(SlotOf(e));
      // Two ends in every case: neither a failed write nor a failed image end may cut the teardown
      // short and leak a handle.
      ASSERT_EQ(ends.size(), 2u);
      EXPECT_EQ(ends[1].args, EndArgs(e, backup.handle));
    }
  }
}

// The image side file's result is dropped: its failure with 7 still gives 0, and only the caller's
// own failure comes back.
TEST(SetInfo, ReachesTheImageSideFileFirstWhenItIsOpen) {
  struct Case {
    const char* what;
    int stretches;      // 0: the image side file is not open
    unsigned failNth;   // 0: no fault; else the nth inner SetInfo fails with 7
    uint32_t expected;
  } cases[] = {
      {"image open", 1, 0, 0},
      {"image open, its SetInfo fails", 1, 1, 0},
      {"image open, the caller's fails", 1, 2, 7},
      {"image not open", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Backup backup(c.stretches);
    if (c.failNth != 0) backup.inner.FailCall(testing_support::kSlotSetInfo, 7, c.failNth);
    // Nine different values, so that a swapped or lost argument shows in the recorded calls.
    EXPECT_EQ(backup.filter.SetInfo(backup.handle, 1, 2, 3, 4, 5, 6, 7, 8, 9), c.expected);
    std::vector<RecordedCall> calls = backup.inner.Calls();
    std::vector<std::vector<uint64_t>> expected;
    if (c.stretches != 0) expected.push_back({backup.image, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    expected.push_back({backup.handle, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].args, expected[i]);
  }
}

// Unlike SetInfo, Flush returns a failure of the image side file. If that file cannot be opened,
// neither handle is flushed; if its flush fails, the caller's handle is flushed all the same.
TEST(Flush, OpensTheImageSideFileIfNeededAndFlushesItFirst) {
  struct Case {
    const char* what;
    int stretches;
    int failSlot;  // -1: none
    unsigned nth;
    uint32_t expected;
    size_t flushes;
  } cases[] = {
      {"image open", 1, -1, 1, 0, 2},
      {"image opened by the flush", 0, -1, 1, 0, 2},
      {"the image open fails", 0, testing_support::kSlotCreate, 1, 5, 0},
      {"the image flush fails", 1, testing_support::kSlotFlush, 1, 5, 2},
      {"the caller's flush fails", 1, testing_support::kSlotFlush, 2, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Backup backup(c.stretches);
    if (c.failSlot != -1) backup.inner.FailCall(c.failSlot, 5, c.nth);
    EXPECT_EQ(backup.filter.Flush(backup.handle, 3), c.expected);
    std::vector<RecordedCall> flushes = backup.inner.CallsTo(testing_support::kSlotFlush);
    ASSERT_EQ(flushes.size(), c.flushes);
    if (c.flushes == 2) {
      // Reads the handle from the context, as backup.image is 0 when the flush itself opened the
      // image side file.
      EXPECT_EQ(flushes[0].args, (std::vector<uint64_t>{backup.context->imageHandle, 3}));
      EXPECT_EQ(flushes[1].args, (std::vector<uint64_t>{backup.handle, 3}));
    }
    if (c.stretches == 0) {
      std::vector<RecordedCall> creates = backup.inner.CallsTo(testing_support::kSlotCreate);
      ASSERT_EQ(creates.size(), 1u);
      EXPECT_EQ(creates[0].name, W("disk.vmdk.img"));
      EXPECT_EQ(creates[0].OpenMode(), 2u);  // the stored mode of this write-mode handle
    }
  }
}

}  // namespace
}  // namespace grainmere
