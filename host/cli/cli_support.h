// What the subcommands share: errors as one line, sizes in text, progress
// on standard error, the options that choose the filter module.
#ifndef GRAINMERE_HOST_CLI_CLI_SUPPORT_H_
#define GRAINMERE_HOST_CLI_CLI_SUPPORT_H_

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "host/backup_job.h"
#include "host/cli/commands.h"

namespace grainmere_host {

// Exit status of a job that failed.
constexpr int kExitFailed = 1;

// Ends the command: `message` as one line on stderr and status `code`.
[[noreturn]] void Fail(const std::string& message, int code = kExitFailed);

// Parses "4096", "64K", "1M", "1MiB", "2G" (powers of 1024); false for
// anything else or a value that does not fit.
bool ParseByteSize(const std::string& text, uint64_t* bytes);

// Where the filter module comes from, for the subcommands that load it.
struct FilterChoice {
  std::string modulePath;  // empty: DefaultModulePath()
  bool noFilter = false;
};
// Adds --module PATH and --no-filter to `command`, filling *choice.
void AddFilterOptions(CLI::App* command, FilterChoice* choice, const char* noFilterHelp);

// Shows progress of one job on stderr: a bar redrawn in place when stderr
// is a terminal, else a plain line at each quarter. Used from one thread.
class ProgressMeter {
 public:
  explicit ProgressMeter(std::string label);
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // Reports `done` bytes of `total` (0: unknown).
  void Update(uint64_t done, uint64_t total);
  // Ends the bar (a terminal's line is cleared).
  void Finish();
  // A ProgressFn that feeds this meter.
  ProgressFn Callback();

 private:
  std::string label_;
  bool terminal_;
  bool drawn_ = false;
  int lastQuarter_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_HOST_CLI_CLI_SUPPORT_H_
