// The platform's file services behind the extents-map reader, the same
// observable behaviour on both builds: exclusive open, 64-bit size,
// read/write mapping, deletion, and the last-error codes they leave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/exclusive_file.h"
#include "platform/file_mapping.h"
#include "platform/file_removal.h"
#include "platform/last_error.h"
#include "platform/temp_path.h"
#include "platform/utf8.h"
#include "tests/support_scratch_file.h"

namespace grainmere {
namespace {

using testing_support::ScratchFile;

TEST(ExclusiveFile, OneHolderAtATimeAndTheCodesOfFailedOpens) {
  ScratchFile file("exclusive.bin");
  ASSERT_TRUE(file.Write(std::vector<uint8_t>(70000, 0x42)));

  ExclusiveFile first;
  SetLastErrorCode(99);
  ASSERT_TRUE(first.Open(file.path()));
  EXPECT_EQ(LastErrorCode(), 0u);
  uint64_t size = 1;
  ASSERT_TRUE(first.Size(&size));
  EXPECT_EQ(size, 70000u);

  ExclusiveFile second;
  EXPECT_FALSE(second.Open(file.path()));
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(LastErrorCode(), gm_result::kSharingViolation);
  size = 1;
  EXPECT_FALSE(second.Size(&size));
  EXPECT_EQ(size, 0u);

  // A moved handle still holds the file; closing it lets the next one in.
  ExclusiveFile moved(std::move(first));
  EXPECT_FALSE(first.IsOpen());
  EXPECT_FALSE(second.Open(file.path()));
  moved.Close();
  EXPECT_TRUE(second.Open(file.path()));

  const WideString missing = UniqueTempFilePath("missing.bin");
  struct Case {
    const char* what;
    WideString path;
    uint32_t error;
  } cases[] = {
      {"missing file", missing, gm_result::kFileNotFound},
      {"missing directory", UniqueTempFilePath("no-dir") + Utf8ToWide("/x.bin"),
       gm_result::kPathNotFound},
      {"empty path", WideString(), gm_result::kPathNotFound},
  };
  for (const Case& c : cases) {
    ExclusiveFile f;
    EXPECT_FALSE(f.Open(c.path)) << c.what;
    EXPECT_EQ(LastErrorCode(), c.error) << c.what;
  }
}

TEST(FileMapping, WritesThroughTheViewReachTheFile) {
  ScratchFile file("mapped.bin");
  ASSERT_TRUE(file.Write({1, 2, 3, 4, 5}));
  {
    ExclusiveFile handle;
    ASSERT_TRUE(handle.Open(file.path()));
    FileMapping mapping;
    ASSERT_TRUE(mapping.Create(handle));
    MappedView view;
    ASSERT_TRUE(view.Map(mapping));
    ASSERT_NE(view.data(), nullptr);
    EXPECT_EQ(view.data()[4], 5);
    view.data()[0] = 9;
    view.data()[4] = 7;
  }  // view, mapping, file released in that order
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(file.Read(&bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{9, 2, 3, 4, 7}));

  // An empty file has nothing to map.
  ASSERT_TRUE(file.Write({}));
  ExclusiveFile handle;
  ASSERT_TRUE(handle.Open(file.path()));
  FileMapping mapping;
  EXPECT_FALSE(mapping.Create(handle));
  EXPECT_FALSE(mapping.IsOpen());
  MappedView view;
  EXPECT_FALSE(view.Map(mapping));
  EXPECT_EQ(view.data(), nullptr);
}

TEST(RemoveFileAtPath, DeletesUnlessMissingOrHeld) {
  ScratchFile file("removed.bin");
  ASSERT_TRUE(file.Write({1}));
  {
    ExclusiveFile holder;
    ASSERT_TRUE(holder.Open(file.path()));
    EXPECT_FALSE(RemoveFileAtPath(file.path()));
    EXPECT_EQ(LastErrorCode(), gm_result::kSharingViolation);
    EXPECT_TRUE(file.Exists());
  }
  EXPECT_TRUE(RemoveFileAtPath(file.path()));
  EXPECT_FALSE(file.Exists());
  EXPECT_FALSE(RemoveFileAtPath(file.path()));
  EXPECT_EQ(LastErrorCode(), gm_result::kFileNotFound);
}

TEST(RemoveFileAtPath, NeverRemovesAFileThatAnOpenRacingWithItGets) {
  // An open and a removal of the same file at the same moment: either the
  // open finds the file gone, or it holds the file and the removal fails.
  // Both succeeding would leave the holder with a file no longer at its path.
  ScratchFile file("race.bin");
  int bothSucceeded = 0;
  // Up to 10,000 rounds, fewer where a round is slow (under wine a round
  // costs about 2 ms): a few seconds of racing find the fault most times.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int round = 0;
       round < 10000 && bothSucceeded == 0 && std::chrono::steady_clock::now() < until; ++round) {
    ASSERT_TRUE(file.Write({1, 2, 3}));
    std::atomic<int> ready{0};
    bool removed = false;
    std::thread remover([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      removed = RemoveFileAtPath(file.path());
    });
    ExclusiveFile holder;
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    bool opened = holder.Open(file.path());
    remover.join();
    if (opened && removed) ++bothSucceeded;
    if (opened) {
      EXPECT_TRUE(file.Exists()) << "round " << round;
    }
  }
  EXPECT_EQ(bothSucceeded, 0);
}

TEST(PlatformPaths, NonAsciiNamesWorkAndAnUnpairedSurrogateReachesNoOtherFile) {
  // "é€😀" in a name: UTF-16 on Windows, UTF-8 bytes on POSIX.
  ScratchFile named("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80.bin");
  ASSERT_TRUE(named.Write({1, 2, 3}));
  {
    ExclusiveFile f;
    ASSERT_TRUE(f.Open(named.path()));
    uint64_t size = 0;
    ASSERT_TRUE(f.Size(&size));
    EXPECT_EQ(size, 3u);
  }
  // A lossy conversion would turn the lone surrogate into U+FFFD and reach
  // this file instead.
  ScratchFile replacement("\xEF\xBF\xBD.bin");
  ASSERT_TRUE(replacement.Write({1}));
  WideString lone = replacement.path();
  lone[lone.size() - 5] = static_cast<WideChar>(0xD800);
  ExclusiveFile f;
  EXPECT_FALSE(f.Open(lone));
  EXPECT_FALSE(RemoveFileAtPath(lone));
  EXPECT_TRUE(replacement.Exists());
  EXPECT_TRUE(RemoveFileAtPath(named.path()));
}

}  // namespace
}  // namespace grainmere
