// The store's log: every message goes to the file store.log in the store
// folder, one line each with time and level, and those at or below a
// chosen level also to standard error.
#ifndef GRAINMERE_STORE_STORE_LOG_H_
#define GRAINMERE_STORE_STORE_LOG_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/host/host_file.h"

namespace grainmere_host {

// The log file's name inside the store folder.
constexpr const char* kLogFileName = "store.log";

// Thread-safe.
class StoreLog {
 public:
  // Logs to `path` (opened for appending; without it only to stderr) and
  // to stderr for levels 1..stderrLevel (0: never).
  StoreLog(const std::string& path, uint32_t stderrLevel);
  StoreLog(const StoreLog&) = delete;
  StoreLog& operator=(const StoreLog&) = delete;

  // Writes `text` (one trailing line feed dropped) at `level`.
  void Write(uint32_t level, const std::string& text);
  // Formats like printf and writes the result at `level`.
  void Format(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The text of the first level-1 (error) message written since the last
  // call, and forgets it; empty when there was none. For a job that turns
  // a failing result into words.
  std::string TakeLastError();

 private:
  std::mutex mutex_;
  std::string lastError_;  // the first level-1 text not yet taken
  HostFile file_;
  uint32_t stderrLevel_;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_STORE_LOG_H_
