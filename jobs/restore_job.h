// Restoring a stored file or one snapshot of it into a local file, every
// byte checked, as one call.
//
// Every function reports failure as false with one line of text in *error
// (no trailing newline) and never throws; a failed restore leaves no
// output file.
#ifndef GRAINMERE_JOBS_RESTORE_JOB_H_
#define GRAINMERE_JOBS_RESTORE_JOB_H_

#include <cstdint>
#include <string>

#include "jobs/job_settings.h"
#include "jobs/store_address.h"
#include "store/progress.h"

namespace grainmere_host {

// Reads `name` back from the store into the local file `outPath` (replaced
// atomically), through the filter when `useFilter`. modulePath empty:
// DefaultModulePath(). *bytes, if not null, gets the bytes written. The
// latest snapshot of the name; RestoreSnapshot chooses another.
bool RestoreFile(const StoreAddress& store, const std::string& name, const std::string& outPath,
                 bool useFilter, const std::string& modulePath, const ProgressFn& progress,
                 uint64_t* bytes, std::string* error);

// What RestoreSnapshot does.
struct RestoreOptions {
  StoreAddress storeDir;   // the store (a folder, or an engine's address)
  std::string name;        // as the filter shows it (or a stored file without it)
  std::string outPath;     // replaced atomically; nothing left there on failure
  int64_t snapshotId = 0;  // 0: the latest snapshot of the name
  bool useFilter = true;
  std::string modulePath;  // empty: DefaultModulePath()
  unsigned threads = 0;    // threads reading chunks ahead; 0: one per core
  ProgressFn progress;     // may be empty
};

// Restores one snapshot of a name, every byte checked against the chunk
// hashes and the hash of each file's whole content recorded with the
// snapshot. True with *bytes and *snapshotId (either may be null) set.
// False with *error, and no output file, when the name or snapshot does
// not exist or any stored byte does not match.
bool RestoreSnapshot(const RestoreOptions& options, uint64_t* bytes, int64_t* snapshotId,
                     std::string* error);

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_RESTORE_JOB_H_
