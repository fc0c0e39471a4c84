// A store whose writer is killed at random moments reopens with every
// committed file intact and no unfinished one visible.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "host/platform/child_process.h"
#include "host/store.h"
#include "platform/process_heap.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using testing::RandomBytes;

size_t SizeFor(uint64_t n) { return 50000 + static_cast<size_t>(n * 7919 % 40) * 60000; }

// Version n of a file: its number in the first 8 bytes, then fixed data.
std::vector<uint8_t> Version(uint64_t n) {
  std::vector<uint8_t> data = RandomBytes(SizeFor(n), n);
  std::memcpy(data.data(), &n, sizeof n);
  return data;
}

// Writes new files and new versions of "shared" until killed, reporting
// each name after its Close returned 0.
int Writer(const std::string& storeDir, uint64_t first, const ReportFn& report) {
  std::string error;
  std::unique_ptr<Store> store = Store::Open(storeDir, StoreOptions(), &error);
  if (!store) return 3;
  for (uint64_t n = first;; ++n) {
    std::string name = n % 3 == 0 ? "shared" : "file-" + std::to_string(n);
    if (testing::WriteWhole(store.get(), name, Version(n), 65536, {SizeFor(n) / 3}) != 0) return 4;
    report(name + " " + std::to_string(n));
  }
}

TEST(CrashSafety, KilledWritersLeaveTheLastCommittedState) {
  testing::ScratchDir dir;
  std::string storeDir = dir / "store";
  testing::MakeStore(storeDir, ChunkerKind::kCdc);
  std::mt19937 random(1234);
  std::map<std::string, uint64_t> reported;  // name -> latest version reported
  uint64_t next = 0;
  int commitsSeen = 0;
  for (int round = 0; round < 8; ++round) {
    ChildProcess child;
    uint64_t first = next;
    ASSERT_TRUE(child.Start(
        [&](const ReportFn& report) { return Writer(storeDir, first, report); }));
    // Kill after 0 to 2 commits and a random time more, so that kills land
    // anywhere in a file's writes, its commit or the next open.
    int commits = static_cast<int>(random() % 3);
    std::string line;
    auto note = [&]() {
      std::string name = line.substr(0, line.find(' '));
      uint64_t n = std::stoull(line.substr(line.find(' ') + 1));
      reported[name] = n;
      next = std::max(next, n + 1);
      ++commitsSeen;
    };
    for (int i = 0; i < commits && child.ReadLine(&line); ++i) note();
    child.KillAfter(random() % 40000);
    while (child.ReadLine(&line)) note();
    EXPECT_EQ(child.Wait(), 128 + 9) << "round " << round;
    next += 2;  // versions the killed writer may have committed unreported

    std::unique_ptr<Store> store = testing::OpenStore(storeDir);
    FileInfoRecord* records = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(store->ListDirectory(0, &records, &count), 0u);
    std::map<std::string, uint64_t> listed;
    for (uint32_t i = 0; i < count; ++i) {
      WideString wide = records[i].NameString();
      listed[std::string(wide.begin(), wide.end())] = records[i].Size();
    }
    grainmere::ProcessHeapRelease(records);
    for (const auto& entry : reported) {
      EXPECT_EQ(listed.count(entry.first), 1u) << entry.first << " was committed, round " << round;
    }
    for (const auto& entry : listed) {
      uint32_t result = 0;
      std::vector<uint8_t> data = testing::ReadWhole(store.get(), entry.first, &result);
      ASSERT_EQ(result, 0u) << entry.first;
      ASSERT_GE(data.size(), 8u) << entry.first;
      uint64_t n = 0;
      std::memcpy(&n, data.data(), sizeof n);
      EXPECT_TRUE(data == Version(n)) << entry.first << " is not a whole version, round " << round;
      auto known = reported.find(entry.first);
      if (known != reported.end()) {
        EXPECT_GE(n, known->second) << entry.first;
      }
      if (entry.first != "shared") {
        EXPECT_EQ(entry.first, "file-" + std::to_string(n));
      }
    }
  }
  EXPECT_GE(commitsSeen, 4) << "the writers got files committed";
}

}  // namespace
}  // namespace grainmere_host
