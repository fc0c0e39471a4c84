/*
 * Gives jobs their store, with or without the filter in front, plus the module lookup, log level
 * and size text they share. JobStore::Open opens the store first, then LoadFilter hands it to the
 * module as the inner manager, and manager_ ends up as whichever of the two the job should talk
 * to. On destruction, a store opened for use with a filter is shut down and parked in a
 * process-wide list instead of being freed.
 */
#include "host/job_support.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "host/backup_job.h"
#include "host/platform/host_file.h"
#include "host/platform/module_library.h"
#include "protocol/protocol_filter.h"

namespace grainmere_host {
namespace {

std::atomic<uint32_t> jobLogLevel{0};

// Stores that a filter was made for; shut down, never destroyed.
std::mutex retiredLock;
std::vector<std::unique_ptr<Store>>& Retired() {
  static std::vector<std::unique_ptr<Store>>* retired = new std::vector<std::unique_ptr<Store>>();
  return *retired;
}

}  // namespace

void SetJobLogLevel(uint32_t level) { jobLogLevel = level; }
uint32_t JobLogLevel() { return jobLogLevel; }

std::string DefaultModulePath() {
  const char* kModule = "libgrainmere.so";
  std::vector<std::string> candidates;
  std::string exe = ExecutablePath();
  if (!exe.empty()) {
    std::string folder = ParentPath(exe);
    candidates.push_back(folder + "/" + kModule);
    candidates.push_back(ParentPath(folder) + "/" + kModule);
  }
#ifdef GRAINMERE_BUILT_MODULE_PATH
  candidates.push_back(GRAINMERE_BUILT_MODULE_PATH);
#endif
  for (const std::string& path : candidates) {
    if (StatPath(path) == PathKind::kFile) return path;
  }
  // With no candidate present as a file, the first one is returned all the same, so the caller
  // still has a path to try.
  return candidates.empty() ? std::string(kModule) : candidates.front();
}

IProtocolManager* LoadFilter(const std::string& modulePath, IProtocolManager* inner,
                             std::string* error) {
  std::string path = modulePath.empty() ? DefaultModulePath() : modulePath;
  void* symbol = LoadModuleSymbol(path, "GetProtocolFilter", error);
  if (symbol == nullptr) return nullptr;
  auto getFilter = reinterpret_cast<GetProtocolFilterFn>(symbol);
  IProtocolManager* filter = getFilter(inner);
  if (filter == nullptr) *error = "module " + path + " made no filter";
  return filter;
}

JobStore::~JobStore() {
  if (store_ && filtered_) {
    store_->Shutdown();
    std::lock_guard<std::mutex> lock(retiredLock);
    Retired().push_back(std::move(store_));
  }
}

bool JobStore::Open(const std::string& dir, bool useFilter, const std::string& modulePath,
                    std::string* error) {
  StoreOptions options;
  options.stderrLevel = JobLogLevel();
  store_ = Store::Open(dir, options, error);
  if (!store_) return false;
  manager_ = store_.get();
  if (!useFilter) return true;
  // Set before loading, so that the destructor retires the store even when LoadFilter fails after
  // the module has been given it.
  filtered_ = true;
  manager_ = LoadFilter(modulePath, store_.get(), error);
  return manager_ != nullptr;
}

std::string FormatBytes(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Stops at TiB, the last unit, however large the value. 1536 is divided once and gives 1.5 KiB,
  // while 1023 stays whole as 1023 B.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace grainmere_host
