// The filter's entry point, cache, pass-through slots and wide logging.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filter/grainmere.h"
#include "protocol/protocol_filter.h"
#include "tests/fake_inner_manager.h"
#include "tests/support_registration.h"
#include "tests/support_split_vmdk.h"

namespace grainmere {
namespace {

using testing_support::FakeInnerManager;
using testing_support::LogEntry;
using testing_support::RecordedCall;

// Inner managers handed to GetProtocolFilter must outlive their filters,
// which live until the process ends; so do these.
FakeInnerManager* LongLivedInner() {
  // The vector owns the fakes through unique_ptr, so when it grows only the owning pointers move
  // and every address returned earlier stays valid. Nothing locks it: the tests call this from
  // their main thread, before starting any other.
  static std::vector<std::unique_ptr<FakeInnerManager>> keep;
  keep.push_back(std::make_unique<FakeInnerManager>());
  return keep.back().get();
}

size_t CountLoadedMessages(const FakeInnerManager& inner) {
  size_t n = 0;
  // Text and level must both match, so the same text logged at another level is not counted.
  for (const LogEntry& e : inner.Logs())
    if (e.text == "Grainmere: Filter loaded\n" && e.level == 6) ++n;
  return n;
}

// The two calls must agree on one pointer, and that pointer must not be the inner manager itself.
// The message count shows the announcement was made once; the size of the whole log shows that the
// second call logged nothing else either.
TEST(GetProtocolFilter, OneFilterPerInnerManagerAnnouncedOnce) {
  FakeInnerManager* inner = LongLivedInner();
  IProtocolManager* first = GetProtocolFilter(inner);
  IProtocolManager* second = GetProtocolFilter(inner);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, static_cast<IProtocolManager*>(inner));
  EXPECT_EQ(CountLoadedMessages(*inner), 1u);
  EXPECT_EQ(inner->Logs().size(), 1u);
}

TEST(GetProtocolFilter, TwoInnerManagersGetTwoFiltersEachAnnouncedOnce) {
  FakeInnerManager* a = LongLivedInner();
  FakeInnerManager* b = LongLivedInner();
  IProtocolManager* fa = GetProtocolFilter(a);
  IProtocolManager* fb = GetProtocolFilter(b);
  EXPECT_NE(fa, fb);
  // Asking for the first manager again after the second was added shows that a new entry does not
  // displace an older one.
  EXPECT_EQ(GetProtocolFilter(a), fa);
  EXPECT_EQ(GetProtocolFilter(b), fb);
  EXPECT_EQ(CountLoadedMessages(*a), 1u);
  EXPECT_EQ(CountLoadedMessages(*b), 1u);
}

TEST(GetProtocolFilter, ManyThreadsAtOnceGetTheSameFilter) {
  FakeInnerManager* inner = LongLivedInner();
  // Holds the threads back until all of them exist, so that their first calls overlap as closely
  // as possible.
  std::atomic<bool> go{false};
  std::vector<IProtocolManager*> got(16, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread writes only its own element, so the results need no lock.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = GetProtocolFilter(inner);
    });
  }
  go = true;
  // The results may be read only after every join, which makes the threads' writes visible here.
  for (std::thread& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (IProtocolManager* f : got) EXPECT_EQ(f, got[0]);
  EXPECT_EQ(CountLoadedMessages(*inner), 1u);
}

TEST(GetProtocolFilter, NullInnerManagerGivesNull) { EXPECT_EQ(GetProtocolFilter(nullptr), nullptr); }

TEST(GetProtocolFilter, AFailedAnnouncementStillGivesAFilter) {
  // The inner Log's result is not looked at.
  FakeInnerManager* inner = LongLivedInner();
  // With the default countdown of 1, the very next Log call returns 5, and that is the
  // announcement.
  inner->FailCall(testing_support::kSlotLog, 5);
  EXPECT_NE(GetProtocolFilter(inner), nullptr);
}

// Each passed-through slot, called on the filter with distinct arguments,
// must reach the same inner slot with the same arguments in order, and hand
// back the inner result.
TEST(PassThrough, EverySlotReachesTheSameInnerSlotUnchanged) {
  FakeInnerManager inner;
  Grainmere filter(&inner);
  IProtocolManager* f = &filter;
  FileInfoRecord record;
  const WideString name = testing_support::W("dir/plain.txt");
  inner.PutFile(name, {1, 2, 3});
  uint32_t count = 0;
  char buffer[8] = {0};
  uint32_t handle = 0;
  // The file is opened on the fake directly, so the filter never sees this handle being created
  // and has no reason to virtualise it. Mode 2 opens for writing and keeps the three bytes.
  ASSERT_EQ(inner.Create(name.c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle, nullptr, nullptr), 0u);
  inner.ClearCalls();

  // Converts a pointer to the 64-bit number form in which the fake records arguments.
  auto P = [](const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); };
  struct Case {
    int slot;
    std::function<uint32_t()> call;
    std::vector<uint64_t> args;
  };
  // The calls capture the locals by reference, but the expected arguments are copied when the
  // table is built, so the handle must already be open here. Slots 10, 23 and 24 have tests of
  // their own below, because the filter does not hand back the inner result for them.
  const Case cases[] = {
      {0, [&] { return f->Operation0(1, 2, 3, 4); }, {1, 2, 3, 4}},
      {1, [&] { return f->Operation1(5, 6, 7, 8); }, {5, 6, 7, 8}},
      {5, [&] { return f->Operation5(9, 10, 11, 12); }, {9, 10, 11, 12}},
      {6, [&] { return f->QueryInfo(name.c_str(), &record); }, {P(name.c_str()), P(&record)}},
      {7, [&] { return f->Operation7(13, 14, 15); }, {13, 14, 15}},
      {14, [&] { return f->Operation14(1, 3, 5, 7); }, {1, 3, 5, 7}},
      {15, [&] { return f->Operation15(2, 4, 6, 8); }, {2, 4, 6, 8}},
      {16, [&] { return f->Operation16(3, 1, 4, 1); }, {3, 1, 4, 1}},
      {17, [&] { return f->Operation17(5, 9, 2, 6); }, {5, 9, 2, 6}},
      {18, [&] { return f->Operation18(5, 3, 5, 8); }, {5, 3, 5, 8}},
      {19, [&] { return f->Operation19(9, 7, 9, 3); }, {9, 7, 9, 3}},
      {20, [&] { return f->Operation20(2, 3, 8, 4); }, {2, 3, 8, 4}},
      {21, [&] { return f->Control(handle, 15, 7); }, {handle, 15, 7}},
      {22, [&] { return f->Operation22(6, 2, 6, 4); }, {6, 2, 6, 4}},
      {25, [&] { return f->Log(3, "hello\n"); }, {3, 0}},
      // Handles the filter does not virtualise pass through as well.
      {3, [&] { return f->Close(0x7777, 9); }, {0x7777, 9}},
      {4, [&] { return f->Release(0x7778); }, {0x7778}},
      {8, [&] { return f->SetInfo(handle, 1, 2, 3, 4, 5, 6, 7, 8, 9); },
       {handle, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {9, [&] { return f->Flush(handle, 4); }, {handle, 4}},
      {12, [&] { return f->Read(handle, 1, 0, 2, buffer, &count); },
       {handle, 1, 0, 2, P(buffer), P(&count)}},
      {13, [&] { return f->Write(handle, 3, 0, 2, buffer, &count); },
       {handle, 3, 0, 2, P(buffer), P(&count)}},
  };
  // 0 means that no fault is injected. The other two are forced on the inner slot, and 0xDEADBEEF
  // also shows that a result with its top bit set comes back whole.
  const uint32_t results[] = {0, 87, 0xDEADBEEF};
  for (const Case& c : cases) {
    for (uint32_t result : results) {
      SCOPED_TRACE("slot " + std::to_string(c.slot) + " result " + std::to_string(result));
      // Starting from an empty recording lets the size check below prove that one filter call
      // makes exactly one inner call.
      inner.ClearCalls();
      if (result != 0) inner.FailCall(c.slot, result);
      uint32_t got = c.call();
      std::vector<RecordedCall> calls = inner.Calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].slot, c.slot);
      if (c.slot == 25) {
        EXPECT_EQ(calls[0].args[0], 3u);  // the text pointer is the caller's
      } else {
        EXPECT_EQ(calls[0].args, c.args);
      }
      // Without a fault the fake works out its own answer, so only a forced result is compared.
      if (result != 0) {
        EXPECT_EQ(got, result);
      }
      // Keeps a fault that was not used up from reaching the next round.
      inner.ClearFaults();
    }
  }
}

TEST(PassThrough, Operation10AnswersZeroWhateverTheInnerResult) {
  FakeInnerManager inner;
  Grainmere filter(&inner);
  for (uint32_t result : {0u, 1u, 5u, 0xFFFFFFFFu}) {
    inner.ClearCalls();
    // A result of 0 is injected like the others, so the fake does no work of its own in any round.
    inner.FailCall(10, result);
    EXPECT_EQ(filter.Operation10(21, 22, 23), 0u) << result;
    std::vector<RecordedCall> calls = inner.CallsTo(10);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{21, 22, 23}));
  }
}

TEST(PassThrough, AssociationSlotsNeverReachTheInnerManager) {
  FakeInnerManager inner;
  Grainmere filter(&inner);
  testing_support::ScratchExtentsMap extents({{1, 100, 1}});
  const std::vector<uint8_t> list =
      testing_support::AssociatedFileListBlock(testing_support::W("disk.vmdk"), extents.path());
  inner.ClearCalls();
  // A registration, a refused one, its clearing and a clearing of a key
  // never used: each answers 0, and the inner manager hears only logging.
  EXPECT_EQ(filter.TwSetAssociatedFiles(77, list.data()), 0u);
  EXPECT_EQ(filter.TwSetAssociatedFiles(78, nullptr), 0u);
  EXPECT_EQ(filter.TwClearAssociatedFiles(77), 0u);
  EXPECT_EQ(filter.TwClearAssociatedFiles(79), 0u);
  // Slot 25 is Log. The loop also passes when nothing was recorded: logging is allowed here, not
  // required.
  for (const RecordedCall& call : inner.Calls()) EXPECT_EQ(call.slot, 25);
  EXPECT_TRUE(inner.CallsTo(23).empty());
  EXPECT_TRUE(inner.CallsTo(24).empty());
}

// A wide string of `n` copies of unit u followed by a line feed.
WideString Repeat(WideChar u, size_t n) {
  // Gives n + 1 units in all; 0x20AC is one unit but three bytes in UTF-8.
  WideString s(n, u);
  s.push_back(static_cast<WideChar>('\n'));
  return s;
}

TEST(LogWide, ConvertsTheWholeTextWithin1023BytesOrDropsIt) {
  struct Case {
    const char* what;
    WideString text;
    size_t utf8Bytes;  // with the terminating zero; 0 when nothing is logged
  } cases[] = {
      // 1,021 ASCII units + line feed + zero = 1,023 bytes.
      {"ascii exactly 1023", Repeat('a', 1021), 1023},
      {"ascii 1024", Repeat('a', 1022), 0},
      // 340 three-byte units + line feed + zero = 1,022; 341 need 1,025.
      {"three-byte 1022", Repeat(0x20AC, 340), 1022},
      {"three-byte 1025", Repeat(0x20AC, 341), 0},
      {"empty", WideString(), 1},
  };
  for (const Case& c : cases) {
    FakeInnerManager inner;
    Grainmere filter(&inner);
    inner.ClearCalls();
    filter.LogWide(6, c.text.c_str());
    std::vector<LogEntry> logs = inner.Logs();
    // Text that is too long must leave no entry at all, not a shortened one: 1,022 letters, the
    // line feed and the zero make 1,024 bytes, one too many.
    ASSERT_EQ(logs.size(), c.utf8Bytes ? 1u : 0u) << c.what;
    if (c.utf8Bytes) {
      EXPECT_EQ(logs[0].level, 6u) << c.what;
      // The recorded string does not count its terminating zero, hence the 1: 1,021 letters and
      // the line feed are 1,022 bytes, 1,023 with the zero.
      EXPECT_EQ(logs[0].text.size() + 1, c.utf8Bytes) << c.what;
    }
  }
}

TEST(LogWide, NonAsciiTextReachesLogAsUtf8) {
  FakeInnerManager inner;
  Grainmere filter(&inner);
  inner.ClearCalls();
  // "Zähler € 𝄞" with U+1D11E as a surrogate pair.
  const WideChar text[] = {'Z', 0x00E4, 'h', 'l', 'e', 'r', ' ', 0x20AC, ' ', 0xD834, 0xDD1E, '\n', 0};
  filter.LogWide(2, text);
  std::vector<LogEntry> logs = inner.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, 2u);
  // The surrogate pair must be joined before encoding: 0x10000 + (0x34 << 10) + 0x11E = 0x1D11E,
  // which takes the four bytes F0 9D 84 9E. Converting each half alone could not give them.
  EXPECT_EQ(logs[0].text, "Z\xC3\xA4hler \xE2\x82\xAC \xF0\x9D\x84\x9E\n");
}

}  // namespace
}  // namespace grainmere
