// The commit journal beside the index: a commit that the index loses with
// its write-ahead log after a crash is named by check (exit 1); forgotten
// snapshots, a missing journal and a record torn by a crash are no damage,
// and a record lost in the middle of the journal is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/commit_journal.h"
#include "store/store.h"
#include "tests/host/command_fixture.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;
using test_support::Grainmere;

class CommitJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = dir / "store";
    ASSERT_EQ(Grainmere({"init", "--store", store, "-q"}).status, 0);
  }
  // A backup of a file of `seed`'s bytes under the name "data" through the
  // command.
  void BackUp(uint64_t seed) {
    test_support::WriteLocalFile(dir / "data", test_support::RandomBytes(200000, seed));
    test_support::CommandRun run = Grainmere({"backup", dir / "data", "--store", store, "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
  }

  test_support::ScratchDir dir;
  std::string store;
};

// The last commit lives only in the write-ahead log of a writer killed
// before its checkpoint; the log is then left, removed or damaged.
TEST_F(CommitJournalTest, ACommitTheIndexLostWithItsLogIsNamed) {
  const std::string index = store + "/" + kIndexFileName;
  const struct {
    const char* what;
    void (*lose)(const std::string& wal);
    bool lost;
  } cases[] = {
      {"the log left", [](const std::string&) {}, false},
      {"the log removed",
       [](const std::string& wal) {
         fs::remove(wal);
         fs::remove(fs::path(wal).replace_extension(".sqlite-shm"));
       },
       true},
      // A byte of the first frame's page: its checksum fails, and SQLite
      // takes nothing from that frame on.
      {"the log damaged",
       [](const std::string& wal) {
         std::fstream file(wal, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(32 + 24 + 100);
         file.put('\x5a');
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(store);
    ASSERT_EQ(Grainmere({"init", "--store", store, "-q"}).status, 0);
    BackUp(1);
    ChildProcess writer;
    ASSERT_TRUE(writer.Start([&](const ReportFn& report) {
      std::string error;
      std::unique_ptr<Store> open = Store::Open(store, StoreOptions(), &error);
      if (!open || test_support::WriteWhole(open.get(), "data", test_support::RandomBytes(90000, 2)) != 0)
        return 3;
      report("committed");
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }));
    std::string line;
    ASSERT_TRUE(writer.ReadLine(&line));
    writer.KillAfter(0);
    EXPECT_EQ(writer.Wait(), 128 + 9);
    ASSERT_GT(fs::file_size(index + "-wal"), 0u);
    c.lose(index + "-wal");

    test_support::CommandRun check = Grainmere({"check", "--store", store});
    if (!c.lost) {
      EXPECT_EQ(check.status, 0) << check.out << check.err;
      continue;
    }
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_EQ(check.out.rfind("snapshot 2 of data: committed (commit 2 in commits.journal), but "
                              "the index does not hold it",
                              0),
              0u)
        << check.out;
    EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 1) << check.out;
    // A later backup takes the lost snapshot's id again with other files.
    BackUp(3);
    check = Grainmere({"check", "--store", store});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("snapshot 2 of data: committed (commit 2 in commits.journal) with "
                             "other files than the index holds under id 2"),
              std::string::npos)
        << check.out;
  }
}

TEST_F(CommitJournalTest, WhatIsNoDamageAndWhatIs) {
  const std::string journal = store + "/" + kCommitJournalFileName;
  for (uint64_t seed : {1, 2, 3}) BackUp(seed);
  auto check = [&](int status, const std::string& expected) {
    test_support::CommandRun run = Grainmere({"check", "--store", store});
    EXPECT_EQ(run.status, status) << run.out << run.err;
    EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
  };
  // The latest snapshot forgotten.
  ASSERT_EQ(Grainmere({"forget", "data", "--snapshot", "3", "--store", store}).status, 0);
  check(0, "is sound");
  // A record torn by a crash at its end, and the next commit after it.
  const std::vector<uint8_t> whole = test_support::ReadLocalFile(journal);
  std::vector<uint8_t> torn = whole;
  torn.insert(torn.end(), whole.begin() + 16, whole.begin() + 40);
  test_support::WriteLocalFile(journal, torn);
  check(0, "is sound");
  BackUp(4);
  check(0, "is sound");
  JournalContents contents;
  IoError error;
  ASSERT_TRUE(ReadCommitJournal(journal, &contents, &error)) << error.text;
  ASSERT_EQ(contents.commits.size(), 4u);
  EXPECT_EQ(contents.commits.back().sequence, 4u);
  EXPECT_EQ(contents.commits.back().snapshots.at(0).id, 4);
  // A record lost in the middle.
  std::vector<uint8_t> damaged = test_support::ReadLocalFile(journal);
  damaged.at(16 + 30) ^= 0x01;
  test_support::WriteLocalFile(journal, damaged);
  check(1, "commits.journal is damaged: the records of commit 1 cannot be read");
  // No journal: none is checked, and the next writable open makes one.
  fs::remove(journal);
  check(0, "is sound");
  BackUp(5);
  ASSERT_TRUE(ReadCommitJournal(journal, &contents, &error)) << error.text;
  ASSERT_EQ(contents.commits.size(), 1u);
  EXPECT_EQ(contents.commits[0].sequence, 1u);
  check(0, "is sound");
}

// Writers appending at once (each with a descriptor of its own, as other
// processes have) take every number once, in turn.
TEST_F(CommitJournalTest, WritersAppendingAtOnceTakeEachNumberOnce) {
  const std::string journal = dir / "at-once.journal";
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w]() {
      for (int i = 0; i < kEach; ++i) {
        uint64_t sequence = 0;
        IoError error;
        if (!AppendToCommitJournal(journal, {{w * kEach + i + 1, "name", ChunkHash()}}, &sequence,
                                   &error))
          ++failures;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  JournalContents contents;
  IoError error;
  ASSERT_TRUE(ReadCommitJournal(journal, &contents, &error)) << error.text;
  ASSERT_EQ(contents.commits.size(), static_cast<size_t>(kWriters * kEach));
  for (size_t i = 0; i < contents.commits.size(); ++i)
    EXPECT_EQ(contents.commits[i].sequence, i + 1);
  EXPECT_TRUE(contents.lost.empty());
}

}  // namespace
}  // namespace grainmere_host
