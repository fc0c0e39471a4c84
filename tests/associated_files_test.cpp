// Registration of VMDK names with their extents-map files: reading the
// associated-file list, validation, the two maps, clearing with deletion,
// the exact messages, and the map lock under concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "extents/extents_map_file.h"
#include "filter/grainmere.h"
#include "extents/registered_name_lookup.h"
#include "platform/utf8.h"
#include "tests/fake_inner_manager.h"
#include "tests/support_scratch_file.h"

namespace grainmere {
namespace {

using testing_support::EncodeRecords;
using testing_support::FakeInnerManager;
using testing_support::kSlotLog;
using testing_support::LogEntry;
using testing_support::RecordedCall;
using testing_support::ScratchFile;
using testing_support::W;

// Level and text are kept in pairs so that one comparison checks the number of messages, their
// order, their levels and their exact words.
typedef std::vector<std::pair<uint32_t, std::string>> LogLines;

// One entry of a list: its type and its string.
struct ListEntry {
  // In these tests type 3 carries the VMDK name and type 1 the extents-map path; 2 and 7 stand for
  // types that must be passed over.
  uint32_t type;
  // Held without a terminator; BuildList appends the zero unit.
  WideString text;
};

// Overwrites four bytes in place, lowest first, so 0x01020304 is stored as 04 03 02 01. The vector
// must already reach at + 4, since nothing here grows it.
void PutUint32LE(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An AssociatedFileList block: count, the entry table, then the strings as
// UTF-16LE with their zero units, starting at an odd offset so that nothing
// may rely on alignment. `count` is written as given (the number of
// entries unless a test says otherwise).
std::vector<uint8_t> BuildList(const std::vector<ListEntry>& entries, uint32_t count) {
  // The extra byte makes the string area start at an odd offset: two entries give 4 + 16 + 1 = 21.
  // Units add two bytes at a time, so later strings stay at odd offsets too.
  std::vector<uint8_t> block(4 + 8 * entries.size() + 1, 0);
  PutUint32LE(&block, 0, count);
  for (size_t i = 0; i < entries.size(); ++i) {
    PutUint32LE(&block, 4 + 8 * i, entries[i].type);
    // The offset counts from the start of the block. It has to be taken before the string is
    // appended, while the block's size is still the place where the string will begin.
    PutUint32LE(&block, 8 + 8 * i, static_cast<uint32_t>(block.size()));
    for (WideChar unit : entries[i].text) {
      block.push_back(static_cast<uint8_t>(unit & 0xFF));
      // Narrowing to 16 bits before the shift keeps sign bits of the character type out of the
      // high byte.
      block.push_back(static_cast<uint8_t>((static_cast<uint16_t>(unit) >> 8) & 0xFF));
    }
    block.push_back(0);
    block.push_back(0);
  }
  return block;
}
std::vector<uint8_t> BuildList(const std::vector<ListEntry>& entries) {
  return BuildList(entries, static_cast<uint32_t>(entries.size()));
}

std::string U8(const WideString& s) { return WideToUtf8String(s.data(), s.size()); }

std::string Received(const WideString& vmdk, const WideString& path) {
  return "Grainmere::TwSetAssociatedFiles got entry <vmdk=" + U8(vmdk) +
         ", extent_map_file=" + U8(path) + ">\n";
}
// The number after GetLastError()= is part of the compared text, so these lines also pin down
// which error the validation saw.
std::string Invalid(const WideString& path, uint32_t error) {
  return "Grainmere::ValidateExtentsMapFile failed to validate extent_map_file=" + U8(path) +
         ", GetLastError()=" + std::to_string(error) + "\n";
}
// The path comes before the VMDK name here, in the parameters as in the text, the reverse of
// Received and Removed.
std::string Refused(const WideString& path, const WideString& vmdk) {
  return "Grainmere: Failed to validate extent_map_file=" + U8(path) + " for VMDK=" + U8(vmdk) +
         "\n";
}
std::string Removed(const WideString& vmdk, const WideString& path) {
  return "Grainmere::TwClearAssociatedFiles deleting entry <vmdk=" + U8(vmdk) +
         ", extent_map_file=" + U8(path) + "> from NameDataMap.\n";
}
std::string Deleting(const WideString& path) {
  return "Grainmere::TwClearAssociatedFiles deleting extents map file " + U8(path) + "\n";
}
// The space after "GetLastError()=" belongs to this message and is absent from Invalid's; the
// comparison is exact, so it must stay.
std::string DeleteFailed(const WideString& path, uint32_t error) {
  return "Grainmere::TwClearAssociatedFiles failed to delete file " + U8(path) +
         ". GetLastError()= " + std::to_string(error) + "\n";
}

// A fresh filter over a fake inner manager for each test. Tests register and clear through the
// filter's entry points, then compare the logged lines and look straight into its two maps,
// KeyNameMap and NameDataMap.
class Registration : public ::testing::Test {
 protected:
  // Drops calls made while the filter was being constructed, so the first TakeLogs sees just what
  // the test itself caused.
  void SetUp() override { inner.ClearCalls(); }

  // Registers (vmdk, path) under `key` with a plain two-entry list.
  uint32_t Register(uint32_t key, const WideString& vmdk, const WideString& path) {
    // The block lives until the end of this function, so the filter has to have copied what it
    // keeps by the time the call returns.
    std::vector<uint8_t> block = BuildList({{3, vmdk}, {1, path}});
    return filter.TwSetAssociatedFiles(key, block.data());
  }
  // What reached Log since the last call, and forgets it. Fails the test
  // if anything but Log reached the inner manager.
  LogLines TakeLogs() {
    // All recorded calls are checked before they are cleared; a test that never takes its logs
    // does not get this check.
    for (const RecordedCall& call : inner.Calls()) EXPECT_EQ(call.slot, kSlotLog);
    LogLines lines;
    for (const LogEntry& e : inner.Logs()) lines.emplace_back(e.level, e.text);
    inner.ClearCalls();
    return lines;
  }
  // The extents-map path registered for `vmdk`, or "(none)".
  std::string RegisteredPath(const WideString& vmdk) {
    // The old text shows that a failed lookup empties the output instead of leaving what the
    // caller had there.
    WideString path = W("stale");
    if (!LookupRegisteredName(filter.Associations(), vmdk.c_str(), &path)) {
      EXPECT_TRUE(path.empty()) << U8(vmdk);
      return "(none)";
    }
    return U8(path);
  }
  // The names under `key`, in map order.
  std::vector<WideString> NamesUnder(uint32_t key) {
    std::vector<WideString> names;
    // A key may hold several names, even equal ones, so the whole range is copied rather than the
    // first match.
    auto range = filter.KeyNameMap.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) names.push_back(it->second);
    return names;
  }

  // Must be declared before the filter, which holds its address: members are built in this order
  // and destroyed in reverse, so the fake outlives the filter.
  FakeInnerManager inner;
  Grainmere filter{&inner};
};

TEST_F(Registration, AnEmptyListLogsTwoEmptyStringsAndRefusesTheEmptyPath) {
  std::vector<uint8_t> block = BuildList({});
  EXPECT_EQ(filter.TwSetAssociatedFiles(5, block.data()), 0u);
  // The empty path names no file: 3, as CreateFileW answers it.
  EXPECT_EQ(TakeLogs(), (LogLines{{6, Received(W(""), W(""))},
                                  {6, Invalid(W(""), 3)},
                                  {6, Refused(W(""), W(""))}}));
  // A refused path must leave no trace in either map, not even the name under its key.
  EXPECT_TRUE(filter.NameDataMap.empty());
  EXPECT_TRUE(filter.KeyNameMap.empty());
}

TEST_F(Registration, AFileThatIsMissingEmptyOrHeldIsRefusedAndNothingRecorded) {
  ScratchFile empty("empty.map");
  ASSERT_TRUE(empty.Write({}));
  ScratchFile held("held.map");
  ASSERT_TRUE(held.Write(EncodeRecords({{100, 50, 7}})));
  ExtentsMapFile holder(held.path());
  uint64_t tag = 0;
  // The lookup makes the reader load the file and hold it; a reader that was just constructed
  // would not do for the "loaded reader" case. Offset 100 is the start of the record, so all 50
  // bytes remain.
  ASSERT_EQ(holder.LookupExtent(100, tag), 50u);
  ScratchFile missing("missing.map");

  struct Case {
    const char* what;
    WideString path;
    uint32_t error;
  } cases[] = {
      {"missing", missing.path(), gm_result::kFileNotFound},
      // The successful open leaves 0 behind.
      {"empty", empty.path(), 0},
      {"held by a loaded reader", held.path(), gm_result::kSharingViolation},
  };
  const WideString vmdk = W("disk.vmdk");
  // The same key and name serve all three cases, so an entry wrongly recorded by one would also
  // show in the next.
  for (const Case& c : cases) {
    // The result is 0 even for a refused file; the log lines and the maps are what tell refusal
    // from success.
    EXPECT_EQ(Register(5, vmdk, c.path), 0u) << c.what;
    EXPECT_EQ(TakeLogs(), (LogLines{{6, Received(vmdk, c.path)},
                                    {6, Invalid(c.path, c.error)},
                                    {6, Refused(c.path, vmdk)}}))
        << c.what;
    EXPECT_EQ(RegisteredPath(vmdk), "(none)") << c.what;
    EXPECT_TRUE(filter.KeyNameMap.empty()) << c.what;
  }
  // The check left nothing open: a one-byte file passes and stays usable.
  ScratchFile one("one.map");
  // One byte is no whole record, yet it passes: registration asks that the file opens and is not
  // empty, and leaves its records unread.
  ASSERT_TRUE(one.Write({0x01}));
  EXPECT_EQ(Register(5, vmdk, one.path()), 0u);
  EXPECT_EQ(TakeLogs(), (LogLines{{6, Received(vmdk, one.path())}}));
  EXPECT_EQ(RegisteredPath(vmdk), U8(one.path()));
  EXPECT_EQ(NamesUnder(5), std::vector<WideString>{vmdk});
}

TEST_F(Registration, TheLastEntryOfATypeCountsAndOtherTypesAreNotRead) {
  ScratchFile first("first.map");  // never written: the first path is missing
  ScratchFile second("second.map");
  ASSERT_TRUE(second.Write(EncodeRecords({{1, 1, 1}})));
  // The name holds a two-byte and a three-byte UTF-8 sequence, so both the lookup and the logged
  // text depend on correct conversion.
  const WideString vmdk = W("d\xC3\xAFsk\xE2\x82\xAC.vmdk");
  // Two entries have type 1 and the later must win. The earlier one names a file that does not
  // exist, so choosing it would end in a refusal.
  std::vector<uint8_t> block = BuildList(
      {{3, vmdk}, {1, first.path()}, {7, W("skipped")}, {2, W("other.vmdk")}, {1, second.path()}});
  // The skipped entry's offset points far outside the block: it must not be
  // followed.
  PutUint32LE(&block, 4 + 8 * 2 + 4, 0xFFFFFFF0u);
  EXPECT_EQ(filter.TwSetAssociatedFiles(9, block.data()), 0u);
  EXPECT_EQ(TakeLogs(), (LogLines{{6, Received(vmdk, second.path())}}));
  EXPECT_EQ(RegisteredPath(vmdk), U8(second.path()));
  EXPECT_EQ(NamesUnder(9), std::vector<WideString>{vmdk});
}

TEST_F(Registration, NamesAreExactCaseSensitiveAndOrderedByUnsignedUnits) {
  ScratchFile file("names.map");
  ASSERT_TRUE(file.Write({1}));
  // 0xFF21 is above all ASCII units when compared unsigned. Read as a signed 16-bit number it
  // would be negative and this name would sort first.
  const WideString fullwidth = {static_cast<WideChar>(0xFF21), '.', 'v', 'm', 'd', 'k'};
  for (const WideString& name : {W("disk.vmdk"), fullwidth, W("disk"), W("a.vmdk")})
    Register(1, name, file.path());
  TakeLogs();
  std::vector<WideString> order;
  for (const auto& entry : filter.NameDataMap) order.push_back(entry.first);
  // "disk" precedes "disk.vmdk" because a name that is a prefix of another sorts before it.
  EXPECT_EQ(order, (std::vector<WideString>{W("a.vmdk"), W("disk"), W("disk.vmdk"), fullwidth}));

  struct Case {
    WideString name;
    bool found;
  } cases[] = {
      {W("disk.vmdk"), true}, {W("Disk.vmdk"), false}, {W("disk.VMDK"), false},
      {W("disk.vmd"), false}, {W("disk.vmdk "), false}, {fullwidth, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RegisteredPath(c.name), c.found ? U8(file.path()) : "(none)") << U8(c.name);
  EXPECT_EQ(RegisteredPath(WideString()), "(none)");
  WideString path = W("stale");
  // A null name counts as not found, and the output is emptied as for other misses.
  EXPECT_FALSE(LookupRegisteredName(filter.Associations(), nullptr, &path));
  EXPECT_TRUE(path.empty());
}

TEST_F(Registration, ANameRegisteredTwiceUnderOneKeyKeepsItsFirstPath) {
  ScratchFile a("a.map");
  ScratchFile b("b.map");
  ASSERT_TRUE(a.Write({1}));
  ASSERT_TRUE(b.Write({2}));
  const WideString vmdk = W("disk.vmdk");
  Register(5, vmdk, a.path());
  Register(5, vmdk, b.path());
  EXPECT_EQ(RegisteredPath(vmdk), U8(a.path()));
  // The two maps part ways here: the key gains a second equal name, while the name keeps its first
  // path.
  EXPECT_EQ(NamesUnder(5), (std::vector<WideString>{vmdk, vmdk}));
  TakeLogs();

  EXPECT_EQ(filter.TwClearAssociatedFiles(5), 0u);
  // The clear meets the name twice. The first time it removes the entry and deletes a.map; the
  // second time nothing is left to find, so it logs nothing, and b.map, which was never recorded,
  // stays on disk.
  EXPECT_EQ(TakeLogs(), (LogLines{{6, Removed(vmdk, a.path())}, {6, Deleting(a.path())}}));
  EXPECT_FALSE(a.Exists());
  EXPECT_TRUE(b.Exists());
  EXPECT_TRUE(NamesUnder(5).empty());
  EXPECT_EQ(RegisteredPath(vmdk), "(none)");
}

TEST_F(Registration, OneNameUnderTwoKeysIsHandledByTheFirstClear) {
  ScratchFile file("shared.map");
  ASSERT_TRUE(file.Write({1}));
  const WideString vmdk = W("disk.vmdk");
  Register(5, vmdk, file.path());
  Register(6, vmdk, file.path());
  TakeLogs();

  // Key 6 came second, but data is held by name and not by key, so clearing it removes the shared
  // entry and the file.
  filter.TwClearAssociatedFiles(6);
  EXPECT_EQ(TakeLogs(), (LogLines{{6, Removed(vmdk, file.path())}, {6, Deleting(file.path())}}));
  EXPECT_FALSE(file.Exists());
  EXPECT_EQ(RegisteredPath(vmdk), "(none)");
  // Key 5 still lists the name although its data is gone. Code that walks KeyNameMap must
  // therefore accept names that NameDataMap no longer has.
  EXPECT_EQ(NamesUnder(5), std::vector<WideString>{vmdk});

  // Clearing the leftover name empties the key without a log line or a second attempt at deletion;
  // an unknown key such as 77 is just as silent.
  filter.TwClearAssociatedFiles(5);
  EXPECT_TRUE(TakeLogs().empty());
  EXPECT_TRUE(filter.KeyNameMap.empty());
  filter.TwClearAssociatedFiles(77);
  EXPECT_TRUE(TakeLogs().empty());
}

TEST_F(Registration, ItemsUnderOneKeyKeepTheirOrderAndAreClearedInIt) {
  std::vector<std::unique_ptr<ScratchFile>> files;
  // Deliberately unsorted, so a container that ordered the names under a key would fail the
  // comparison.
  const std::vector<WideString> names = {W("z.vmdk"), W("b.vmdk"), W("m.vmdk")};
  for (const WideString& name : names) {
    files.push_back(std::make_unique<ScratchFile>("order.map"));
    ASSERT_TRUE(files.back()->Write({1}));
    Register(7, name, files.back()->path());
    // All three rounds register the same name under key 8, which adds a name to that key each
    // time, while the path stays that of the first file.
    Register(8, W("other.vmdk"), files.back()->path());  // keys interleaved
  }
  EXPECT_EQ(NamesUnder(7), names);
  TakeLogs();
  filter.TwClearAssociatedFiles(7);
  LogLines expected;
  for (size_t i = 0; i < names.size(); ++i) {
    expected.emplace_back(6, Removed(names[i], files[i]->path()));
    expected.emplace_back(6, Deleting(files[i]->path()));
  }
  EXPECT_EQ(TakeLogs(), expected);
  // Clearing key 7 must not touch the names of key 8, although the file recorded for them has been
  // deleted with it.
  EXPECT_EQ(NamesUnder(8).size(), 3u);
}

TEST_F(Registration, ClearingWhileAReaderHoldsTheFileForgetsTheNameAndKeepsTheReader) {
  ScratchFile file("busy.map");
  ASSERT_TRUE(file.Write(EncodeRecords({{200, 10, 9}, {100, 50, 7}})));
  const WideString vmdk = W("disk.vmdk");
  Register(5, vmdk, file.path());
  WideString path;
  ASSERT_TRUE(LookupRegisteredName(filter.Associations(), vmdk.c_str(), &path));
  ExtentsMapFile reader(path);
  uint64_t tag = 0;
  // The extent from 100 runs for 50 bytes, so at 120 there are 150 - 120 = 30 left. This lookup
  // also makes the reader take hold of the file before the clear.
  ASSERT_EQ(reader.LookupExtent(120, tag), 30u);
  TakeLogs();

  filter.TwClearAssociatedFiles(5);
  // The entry is removed before the deletion is tried, so a failed deletion is logged but does not
  // bring the name back.
  EXPECT_EQ(TakeLogs(), (LogLines{{6, Removed(vmdk, file.path())},
                                  {6, Deleting(file.path())},
                                  {6, DeleteFailed(file.path(), gm_result::kSharingViolation)}}));
  EXPECT_EQ(RegisteredPath(vmdk), "(none)");
  EXPECT_TRUE(filter.KeyNameMap.empty());
  // The reader goes on answering after the clear: 200 + 10 - 205 = 5 bytes left, with tag 9.
  EXPECT_EQ(reader.LookupExtent(205, tag), 5u);
  EXPECT_EQ(tag, 9u);
  EXPECT_TRUE(file.Exists());
}

TEST_F(Registration, ListsBeyondA16BitIndexAndNullListsAreRefused) {
  ScratchFile file("big.map");
  ASSERT_TRUE(file.Write({1}));
  // 65,535 entries, the last two naming the VMDK and its file: all read.
  std::vector<ListEntry> entries(65533, ListEntry{7, W("x")});
  // These two bring the list to 65533 + 2 = 65535 entries, the largest count that is accepted.
  entries.push_back({3, W("big.vmdk")});
  entries.push_back({1, file.path()});
  std::vector<uint8_t> block = BuildList(entries);
  EXPECT_EQ(filter.TwSetAssociatedFiles(1, block.data()), 0u);
  EXPECT_EQ(TakeLogs(), (LogLines{{6, Received(W("big.vmdk"), file.path())}}));
  EXPECT_EQ(RegisteredPath(W("big.vmdk")), U8(file.path()));

  // One more would wrap the index and never end: refused whole, before any
  // entry is read (the four-byte block has none to read).
  entries.insert(entries.begin(), ListEntry{3, W("more.vmdk")});
  block = BuildList(entries);
  struct Case {
    std::vector<uint8_t> block;
    uint32_t count;
  } cases[] = {{block, 65536}, {std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    EXPECT_EQ(filter.TwSetAssociatedFiles(2, c.block.data()), 0u) << c.count;
    // Refusals of a whole list are logged at level 1, while the lines about single entries use
    // level 6.
    EXPECT_EQ(TakeLogs(),
              (LogLines{{1, "Grainmere::TwSetAssociatedFiles refused a list of " +
                                std::to_string(c.count) +
                                " entries (at most 65535 are read); nothing was recorded\n"}}))
        << c.count;
    EXPECT_TRUE(NamesUnder(2).empty()) << c.count;
  }
  EXPECT_EQ(RegisteredPath(W("more.vmdk")), "(none)");

  // A null list is answered with 0 and one log line, and the key gains no names.
  EXPECT_EQ(filter.TwSetAssociatedFiles(3, nullptr), 0u);
  EXPECT_EQ(TakeLogs(),
            (LogLines{{1, "Grainmere::TwSetAssociatedFiles got no list; nothing was recorded\n"}}));
  EXPECT_TRUE(NamesUnder(3).empty());
}

// Four workers repeat register, look up and clear, each on a key, name and file of its own, and
// also add to the shared key 200, while another thread looks the names up throughout. The final
// counts show whether an update was lost.
TEST_F(Registration, ConcurrentRegistrationsClearsAndLookupsKeepTheMapsWhole) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::unique_ptr<ScratchFile>> files;
  for (int t = 0; t < kThreads; ++t) files.push_back(std::make_unique<ScratchFile>("race.map"));
  std::atomic<bool> stop{false};
  // The threads count their failures here, and the test compares the sum once they have all been
  // joined.
  std::atomic<int> wrong{0};
  std::thread looker([&] {
    while (!stop.load()) {
      for (int t = 0; t < kThreads; ++t) {
        WideString path;
        const WideString name = W("race" + std::to_string(t) + ".vmdk");
        // A miss is no error, since the name may be cleared at that moment. A hit has to give the
        // whole, right path.
        if (LookupRegisteredName(filter.Associations(), name.c_str(), &path) && path != files[t]->path()) ++wrong;
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const WideString name = W("race" + std::to_string(t) + ".vmdk");
      for (int r = 0; r < kRounds; ++r) {
        // The clear at the end of the previous round deleted the file, so it must be written again
        // or the registration would be refused.
        if (!files[t]->Write({1})) ++wrong;
        Register(100 + t, name, files[t]->path());
        // Key 200 is not cleared during the run. The first registration to get in fixes the path
        // of common.vmdk, and the later ones just add to the key's names.
        Register(200, W("common.vmdk"), files[t]->path());
        WideString path;
        // This must be a hit: no other thread clears key 100 + t or registers this name.
        if (!LookupRegisteredName(filter.Associations(), name.c_str(), &path)) ++wrong;
        filter.TwClearAssociatedFiles(100 + t);
        if (files[t]->Exists()) ++wrong;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  // Set after the workers are joined, so lookups overlap with their whole run; the looker would
  // otherwise loop forever and its join would hang.
  stop = true;
  looker.join();
  EXPECT_EQ(wrong.load(), 0);
  // The workers have cleared their own names, so common.vmdk is the one entry that can remain.
  EXPECT_TRUE(filter.NameDataMap.size() <= 1u);
  // 4 threads times 40 rounds make 160 names; a smaller number would mean that two insertions
  // collided.
  EXPECT_EQ(NamesUnder(200).size(), static_cast<size_t>(kThreads * kRounds));
  // One clear empties both maps, though the file recorded for common.vmdk was already deleted by
  // its worker.
  filter.TwClearAssociatedFiles(200);
  EXPECT_TRUE(filter.KeyNameMap.empty());
  EXPECT_TRUE(filter.NameDataMap.empty());
}

}  // namespace
}  // namespace grainmere
