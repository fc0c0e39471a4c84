// What the jobs share: a store opened for one job, with the filter module
// loaded over it or not, and the process-wide job settings.
#ifndef GRAINMERE_HOST_JOB_SUPPORT_H_
#define GRAINMERE_HOST_JOB_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "host/store.h"
#include "protocol/protocol_manager.h"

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

  // Opens the store in `dir` and, with `useFilter`, loads the filter.
  bool Open(const std::string& dir, bool useFilter, const std::string& modulePath,
            std::string* error);
  Store* store() const { return store_.get(); }
  IProtocolManager* manager() const { return manager_; }

 private:
  std::unique_ptr<Store> store_;
  IProtocolManager* manager_ = nullptr;
  bool filtered_ = false;
};

// "2 MiB" style text for a byte count.
std::string FormatBytes(uint64_t bytes);

}  // namespace grainmere_host

#endif  // GRAINMERE_HOST_JOB_SUPPORT_H_
