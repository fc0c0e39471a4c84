// What the jobs share: a store opened for one job, with the filter module
// loaded over it or not, and the process-wide job settings.
#ifndef GRAINMERE_JOBS_JOB_SUPPORT_H_
#define GRAINMERE_JOBS_JOB_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/protocol_manager.h"
#include "jobs/store_address.h"
#include "store/store.h"

namespace grainmere_host {

// The level set by SetJobLogLevel.
uint32_t JobLogLevel();

// The filter that the module at `modulePath` (empty: DefaultModulePath())
// makes for `inner`, loaded the way a host loads it; null with *error.
IProtocolManager* LoadFilter(const std::string& modulePath, IProtocolManager* inner,
                             std::string* error);

// A store opened for one job and the manager the job talks to: the filter
// over the store, or the store itself. A filter keeps its inner manager for
// the life of the process, so a store that a filter was made for is shut
// down and kept, not destroyed, when the job ends.
class JobStore {
 public:
  JobStore() = default;
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Opens the store at `address` (see OpenStoreAt) with `threads` workers
  // (0: one per core; see StoreOptions) and an index page cache of
  // `indexCacheBytes` (0: the store's default) and, with `useFilter`,
  // loads the filter. False with *error when the store or the filter
  // cannot be opened.
  bool Open(const StoreAddress& address, bool useFilter, const std::string& modulePath,
            std::string* error, unsigned threads = 0, uint64_t indexCacheBytes = 0);
  Store* store() const { return store_.get(); }
  IProtocolManager* manager() const { return manager_; }
  // A failing `result` of manager() in words for a person: what the store
  // logged about it when it did (the file and the system's reason), else
  // ResultWords(result); the number follows in parentheses.
  std::string FailureText(uint32_t result);

 private:
  std::unique_ptr<Store> store_;
  IProtocolManager* manager_ = nullptr;
  bool filtered_ = false;
};

// What a result number of the interface means, in a few words ("no space
// left on device", "damaged data"); "result N" for one without a meaning
// here.
std::string ResultWords(uint32_t result);

// Why `dir` is not a store that can be opened, as one line: "no store at
// DIR: no such file or directory", "DIR is not a store (no index)", "DIR is
// not a store (not a folder)", or the reason its index cannot be opened.
std::string NotAStoreText(const std::string& dir);

// True when `dir` holds a store of this format. False with *error saying
// why not: the reason a store of another format or with a damaged index
// cannot be opened, else NotAStoreText.
bool RequireStoreFolder(const std::string& dir, std::string* error);

// What a job reports when a stop signal ended it.
constexpr const char* kStoppedBySignal = "stopped by a signal";
// True once SIGINT or SIGTERM arrived (with the handlers installed by the
// command); a job then stops at its next step and undoes what it has not
// committed.
bool JobStopRequested();

// "2 MiB" style text for a byte count.
std::string FormatBytes(uint64_t bytes);

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_JOB_SUPPORT_H_
