// A store of format 4, made by the command of that version (a backup of a
// 128 KiB disk as a VMDK, kept in tests/host/data/format4_store), is read
// and written in its own form: its snapshot restores byte for byte and
// checks sound, a new backup into it keeps the format and records SHA-256
// content hashes, and damage to a recorded content hash is still caught.
#include <gtest/gtest.h>

#include <filesystem>

#include "chunking/chunk_hash.h"
#include "jobs/repository_jobs.h"
#include "store/store.h"
#include "tests/host/host_test_support.h"
#include "tests/host/repository_support.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;

// The SHA-256 of the VMDK that the kept store's snapshot 1 holds.
constexpr const char* kKeptVmdkSha256 =
    "238375e20e1307452e1aee12175161103bda3f6b7b916828b96e427e9bdb4c71";

class OlderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = dir / "store";
    test_support::CopyFolder(std::string(GRAINMERE_TEST_SOURCE_DIR) +
                                 "/tests/host/data/format4_store",
                             store);
  }

  std::string Format() {
    return test_support::QueryIndex(store, "SELECT value='grainmere-store 4' FROM meta"
                                           " WHERE key='format'") == 1
               ? "4"
               : "other";
  }

  // Check --read-data's problems, one a line.
  std::string Problems() {
    CheckReport check;
    std::string error;
    EXPECT_TRUE(CheckStore(store, CheckOptions{true}, ProgressFn(), &check, &error)) << error;
    std::string text;
    for (const CheckProblem& problem : check.problems) text += problem.text + "\n";
    return text;
  }

  test_support::ScratchDir dir;
  std::string store;
};

TEST_F(OlderStoreTest, RestoresChecksAndTakesBackupsInItsOwnForm) {
  const std::string out = dir / "out.vmdk";
  ASSERT_EQ(test_support::Restore(store, "disk.vmdk", 1, out), "");
  std::vector<uint8_t> restored = test_support::ReadLocalFile(out);
  EXPECT_EQ(HashChunk(restored.data(), restored.size()).Hex(), kKeptVmdkSha256);
  EXPECT_EQ(Problems(), "");

  const std::string vmdk = dir / "new.vmdk";
  test_support::MakeVmdk(vmdk, test_support::DiskBytes(1 << 20, 3));
  int64_t id = 0;
  ASSERT_EQ(test_support::Backup(store, vmdk, "new.vmdk", &id), "");
  EXPECT_EQ(Format(), "4");
  EXPECT_EQ(test_support::QueryIndex(store, "SELECT COUNT(*) FROM files WHERE length(sha256)<>32"),
            0);
  const std::string again = dir / "again.vmdk";
  ASSERT_EQ(test_support::Restore(store, "new.vmdk", id, again), "");
  EXPECT_TRUE(test_support::ReadLocalFile(again) == test_support::ReadLocalFile(vmdk));
  EXPECT_EQ(Problems(), "");
}

TEST_F(OlderStoreTest, ADamagedContentHashIsCaught) {
  // One bit of the image's recorded SHA-256 flipped, the snapshot's list
  // sealed again with it, so that only the content check can see it.
  test_support::ExecOnIndex(store,
                            "UPDATE files SET sha256=substr(sha256, 1, 31) ||"
                            " (CASE WHEN substr(sha256, 32)=x'00' THEN x'01' ELSE x'00' END)"
                            " WHERE name='disk.vmdk.img'");
  test_support::ResealLatestSnapshot(store, "disk.vmdk");
  EXPECT_NE(test_support::Restore(store, "disk.vmdk", 1, dir / "out.vmdk"), "");
  EXPECT_NE(Problems().find("disk.vmdk.img: its content does not match the hash recorded with it"),
            std::string::npos);
}

}  // namespace
}  // namespace grainmere_host
