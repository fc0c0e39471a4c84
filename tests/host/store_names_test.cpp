// Names that would leave the store, or are not names at all, are refused
// with 123 by every operation that takes a name, and touch nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/process_heap.h"
#include "store/store.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using test_support::ScratchDir;
using test_support::W;

// Lists the paths under a folder, so that a test can compare the folder before and after a run of
// calls; it sees entries appear or vanish, not contents change. The first test feeds bad names to
// Create and QueryInfo and expects 123 and an unchanged tree. The second writes one-byte files
// under odd but valid names and expects ListDirectory to give the same names back.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    paths.insert(entry.path().string());
  return paths;
}

TEST(StoreNames, RefusedNamesTouchNothing) {
  ScratchDir dir;
  std::unique_ptr<Store> store = test_support::MakeStore(dir / "store", ChunkerKind::kFixed);
  // One unit longer than the longest name that the round-trip test below stores.
  WideString tooLong(FileInfoRecord::kNameUnits, u'a');
  struct {
    const char* what;
    WideString name;
  } cases[] = {
      {"empty", WideString()},
      {"absolute", W(dir / "outside")},
      {"parent", W("..")},
      {"current", W(".")},
      {"parent component", W("../outside")},
      {"backslash parent", W("..\\outside")},
      {"drive path", W("C:\\outside")},
      {"inner component", W("a/b")},
      {"lone high surrogate", WideString{u'a', static_cast<WideChar>(0xD800)}},
      {"lone low surrogate", WideString{static_cast<WideChar>(0xDC00), u'a'}},
      {"swapped pair", WideString{static_cast<WideChar>(0xDC00), static_cast<WideChar>(0xD800)}},
      {"261 units", tooLong},
  };
  // Covers the whole scratch folder, not just the store inside it, so that a file made through
  // "../outside" would be seen.
  std::set<std::string> before = Tree(dir.path());
  for (const auto& c : cases) {
    // Mode 1 must also answer 123, not the 2 of a missing file: the name is judged before it is
    // looked up.
    for (uint32_t mode : {1u, 2u}) {
      uint32_t handle = 5;
      EXPECT_EQ(
          store->Create(c.name.c_str(), 0, 0, 0, 0, mode, 0, 0, nullptr, &handle, nullptr, nullptr),
          123u)
          << c.what << " mode " << mode;
      EXPECT_EQ(handle, 0u) << c.what;
    }
    FileInfoRecord record;
    EXPECT_EQ(store->QueryInfo(c.name.c_str(), &record), 123u) << c.what;
  }
  // A null name gets the same answer as a bad one, even with no record to fill.
  EXPECT_EQ(store->QueryInfo(nullptr, nullptr), 123u);
  std::set<std::string> after = Tree(dir.path());
  after.erase(dir / "store/store.log");  // written before and after alike
  before.erase(dir / "store/store.log");
  EXPECT_EQ(before, after);
}

TEST(StoreNames, UnusualButValidNamesRoundTrip) {
  ScratchDir dir;
  std::unique_ptr<Store> store = test_support::MakeStore(dir / "store", ChunkerKind::kFixed);
  WideString longest(FileInfoRecord::kNameUnits - 1, u'z');
  // "C:drive-relative" has no separator and is valid, unlike "C:\outside" above; the surrogates
  // here are in the right order, unlike the swapped pair.
  WideString names[] = {
      W("disk.vmdk"),
      W("with space and ünïcødé"),
      W("...dots"),
      W("C:drive-relative"),
      WideString{u'x', static_cast<WideChar>(0xD83D), static_cast<WideChar>(0xDE00)},  // a pair
      longest,
  };
  for (const WideString& name : names) {
    uint32_t handle = 0;
    ASSERT_EQ(store->Create(name.c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle, nullptr, nullptr),
              0u);
    uint32_t count = 0;
    uint8_t byte = 7;
    ASSERT_EQ(store->Write(handle, 0, 0, 1, &byte, &count), 0u);
    ASSERT_EQ(store->Close(handle, 0), 0u);
  }
  FileInfoRecord* records = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(store->ListDirectory(0, &records, &count), 0u);
  // A set, because the names are not written in sorted order and the order is not what is tested
  // here.
  std::set<WideString> listed;
  for (uint32_t i = 0; i < count; ++i) listed.insert(records[i].NameString());
  grainmere::ProcessHeapRelease(records);
  EXPECT_EQ(listed, std::set<WideString>(std::begin(names), std::end(names)));
}

}  // namespace
}  // namespace grainmere_host
