/*
 * Builds disk images, runs backup and restore jobs on them, and inspects or alters the resulting
 * repository. Backup and Restore return an empty string on success and a message otherwise,
 * leaving the verdict to the test. The index helpers go to index.sqlite through a SQLite
 * connection of their own, opened and closed within each call, so a test can read or change rows
 * without going through StoreIndex.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "jobs/backup_job.h"
#include "jobs/restore_job.h"
#include "platform/host/child_process.h"
#include "store/store_index.h"
#include "store/store_index_rows.h"
#include "tests/host/host_test_support.h"
#include "tests/host/repository_support.h"

namespace grainmere_host {
namespace test_support {

// The raw bytes pass through a temporary file beside the target, path + ".raw", which qemu-img
// converts and which is removed after a successful conversion.
void MakeVmdk(const std::string& path, const std::vector<uint8_t>& raw) {
  WriteLocalFile(path + ".raw", raw);
  std::string out, err;
  ASSERT_EQ(RunProgram({GRAINMERE_TEST_QEMU_IMG, "convert", "-f", "raw", "-O", "vmdk", "-o",
                        "subformat=monolithicSparse", path + ".raw", path},
                       &out, &err),
            0)
      << err;
  std::filesystem::remove(path + ".raw");
}

// Random bytes with every zeroEvery-th 64 KiB block zeroed, counting from block 0; zero or less
// leaves them all random. For 256 KiB and zeroEvery 2, blocks 0 and 2 of the four are zeros. A
// partial last block is zeroed only up to the end of the data.
std::vector<uint8_t> DiskBytes(size_t bytes, uint64_t seed, int zeroEvery) {
  std::vector<uint8_t> raw = RandomBytes(bytes, seed);
  constexpr size_t kBlock = 64 << 10;
  for (size_t block = 0; zeroEvery > 0 && block * kBlock < bytes; ++block) {
    if (block % static_cast<size_t>(zeroEvery) == 0)
      std::fill(raw.begin() + static_cast<std::ptrdiff_t>(block * kBlock),
                raw.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, (block + 1) * kBlock)),
                0);
  }
  return raw;
}

std::string Backup(const std::string& storeDir, const std::string& vmdk, const std::string& name,
                   int64_t* snapshotId) {
  BackupOptions options;
  options.storeDir = storeDir;
  options.vmdkPath = vmdk;
  options.nameInStore = name;
  // Each generation is a file of its own, backed up as one disk.
  options.sameDisk = true;
  options.modulePath = GRAINMERE_TEST_MODULE_PATH;
  options.writeSize = 256 << 10;
  BackupReport report;
  std::string error;
  // An empty string means success, so a failure without a message is returned as "failed". On
  // failure *snapshotId is left untouched.
  if (!BackupVmdk(options, &report, &error)) return error.empty() ? "failed" : error;
  if (snapshotId != nullptr) *snapshotId = report.snapshotId;
  return std::string();
}

std::string Restore(const std::string& storeDir, const std::string& name, int64_t snapshotId,
                    const std::string& out) {
  RestoreOptions options;
  options.storeDir = storeDir;
  options.name = name;
  options.outPath = out;
  options.snapshotId = snapshotId;
  options.modulePath = GRAINMERE_TEST_MODULE_PATH;
  std::string error;
  if (!RestoreSnapshot(options, nullptr, nullptr, &error)) return error.empty() ? "failed" : error;
  return std::string();
}

// Adds up the sizes of the entries directly inside packs; a missing folder throws.
uint64_t PackBytes(const std::string& storeDir) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(storeDir + "/packs"))
    total += entry.file_size();
  return total;
}

// Throws on failure, which includes a file that already exists at the destination, since no
// overwrite option is given.
void CopyFolder(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

void ExecOnIndex(const std::string& storeDir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((storeDir + "/index.sqlite").c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // The message is copied before it is freed, and the database closed before the assertion,
  // because a failed ASSERT returns at once and would skip the cleanup.
  std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
}

// Recomputes the digest of the latest snapshot of this name from its file rows as they stand now
// and stores it, so that rows changed through ExecOnIndex agree with their digest again.
void ResealLatestSnapshot(const std::string& storeDir, const std::string& name) {
  SnapshotInfo snapshot;
  std::vector<StoredFile> files;
  {
    // The inner scope ends this StoreIndex before ExecOnIndex opens its own connection to write.
    StoreIndex index;
    ChunkerKind chunker;
    std::string error;
    bool failed = false;
    ASSERT_TRUE(index.Open(storeDir + "/" + kIndexFileName, IndexAccess::kReadOnly, &chunker,
                           &error) &&
                index.LatestSnapshot(name, &snapshot, &failed, &error) &&
                index.SnapshotFiles(snapshot.id, &files, &error))
        << name << ": " << error;
  }
  const std::string digest = FilesDigest(snapshot.name, files).Hex();
  ExecOnIndex(storeDir, "UPDATE snapshots SET digest=x'" + digest +
                            "' WHERE id=" + std::to_string(snapshot.id));
}

// Returns the first column of the first row. A query that yields no row fails the test and returns
// -1; a NULL reads as 0.
int64_t QueryIndex(const std::string& storeDir, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  int64_t value = -1;
  if (sqlite3_open((storeDir + "/index.sqlite").c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    value = sqlite3_column_int64(statement, 0);
  else
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  // Finalizing comes before closing, as sqlite3_close refuses a connection with live statements;
  // finalizing a null statement does nothing.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// Collects the first column of each row in the query's order. Unlike in QueryIndex, a result
// without rows is no failure and gives an empty vector.
std::vector<int64_t> QueryIndexColumn(const std::string& storeDir, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  std::vector<int64_t> values;
  if (sqlite3_open((storeDir + "/index.sqlite").c_str(), &db) != SQLITE_OK ||
      sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(statement) == SQLITE_ROW)
      values.push_back(sqlite3_column_int64(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return values;
}

void WaitUntilSettled() {
  // The extra 300 ms puts the age of files written just before the call clearly past
  // kSettledNanoseconds instead of right at the limit.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kSettledNanoseconds) +
                              std::chrono::milliseconds(300));
}

}  // namespace test_support
}  // namespace grainmere_host
