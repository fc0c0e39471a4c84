// Helpers for the tests of the store as a backup repository: VMDKs made by
// qemu-img, backups and restores by the jobs, copies of store folders, and
// direct edits of the index for damage.
#ifndef GRAINMERE_TESTS_HOST_REPOSITORY_SUPPORT_H_
#define GRAINMERE_TESTS_HOST_REPOSITORY_SUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "jobs/backup_job.h"

namespace grainmere_host {
namespace test_support {

// A hosted-sparse VMDK at `path` of a raw disk of `raw` bytes (a multiple
// of 512), made by qemu-img; fails the test when it cannot be made.
void MakeVmdk(const std::string& path, const std::vector<uint8_t>& raw);
// A raw disk of `bytes`: random data from `seed`, with every 64 KiB block
// whose number is divisible by `zeroEvery` left zero (0: none).
std::vector<uint8_t> DiskBytes(size_t bytes, uint64_t seed, int zeroEvery = 0);
// Backs `vmdk` up through the filter as `name`; *snapshotId, if not null,
// gets the new snapshot. The job's error, empty on success.
std::string Backup(const std::string& storeDir, const std::string& vmdk, const std::string& name,
                   int64_t* snapshotId = nullptr);
// Restores snapshot `snapshotId` (0: latest) of `name` through the filter
// into `out`. The job's error, empty on success.
std::string Restore(const std::string& storeDir, const std::string& name, int64_t snapshotId,
                    const std::string& out);
// The bytes of every pack file in the store.
uint64_t PackBytes(const std::string& storeDir);
// Copies the folder `from` to `to` (which must not exist), recursively.
void CopyFolder(const std::string& from, const std::string& to);
// Sleeps until files written before the call count as settled, so that a
// backup of them records where it came from (and the next one may skip).
void WaitUntilSettled();
// Runs `sql` on the store's index directly; fails the test on error.
void ExecOnIndex(const std::string& storeDir, const std::string& sql);
// Records the digest of the latest snapshot of `name` anew from its file
// rows as they are now, the way a commit records it: a test that changes
// a row on purpose makes the snapshot's list sound again with it.
void ResealLatestSnapshot(const std::string& storeDir, const std::string& name);
// The first column of the first row of `sql` on the index, as a number.
int64_t QueryIndex(const std::string& storeDir, const std::string& sql);
// The first column of every row of `sql` on the index, as numbers.
std::vector<int64_t> QueryIndexColumn(const std::string& storeDir, const std::string& sql);

}  // namespace test_support
}  // namespace grainmere_host

#endif  // GRAINMERE_TESTS_HOST_REPOSITORY_SUPPORT_H_
