// What the subcommands share: errors as one line, exit statuses, sizes and
// names in text, progress on standard error, and the options that choose
// the filter module and how much the command prints.
#ifndef GRAINMERE_CLI_CLI_SUPPORT_H_
#define GRAINMERE_CLI_CLI_SUPPORT_H_

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "cli/commands.h"
#include "jobs/job_settings.h"
#include "jobs/store_address.h"
#include "store/compression_setting.h"
#include "store/progress.h"

namespace grainmere_host {

// Exit statuses of the command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the job failed; the store is as it was
constexpr int kExitUsage = 2;   // unusable arguments; nothing was done

// The command's version.
constexpr const char* kCommandVersion = "0.1.0";

// Ends the command: `message` as one line on stderr and status `code`.
// When a stop signal has arrived, the status is 128 + its number instead
// and the line says which signal stopped the job. `note`, when not empty,
// ends the line ("; ..." after the reason and the signal).
[[noreturn]] void Fail(const std::string& message, int code = kExitFailed,
                       const std::string& note = std::string());

// For the jobs that stop cleanly (backup, restore): from here on a first
// SIGINT or SIGTERM makes the job stop at its next step and undo what it
// has not committed, and a second ends the process at once. Every other
// command keeps the default, ending at the first signal. A failure to
// install the handlers is reported on stderr and the job runs without.
void StopCleanlyOnSignals();

// After a job that succeeded: when a stop signal came too late to stop
// it, says so on stderr (the job's result stands).
void NoteLateStopSignal(const char* what);

// For the commands whose result is what they print (ls, stats, snapshots,
// check): writes out what standard output still holds and, when any of it
// could not be written (a full disk, a closed descriptor), ends the command
// as a failure naming why, so a lost listing never ends with status 0.
void FinishStandardOutput();

// Parses "4096", "64K", "1M", "1MiB", "2G" (powers of 1024); false for
// anything else or a value that does not fit.
bool ParseByteSize(const std::string& text, uint64_t* bytes);

// "1 snapshot", "2 snapshots": the count and the noun, plural but for 1
// (the noun takes an s).
std::string Counted(uint64_t count, const std::string& noun);

// `name` ready to print on a terminal: control characters (C0, DEL and
// C1) and bytes that are not valid UTF-8 are written as \n, \t, \r or
// \xNN, and a backslash as \\, so a name can never move the cursor or
// change the terminal's state. Other text is unchanged.
std::string PrintableName(const std::string& name);

// The environment variable that names the store when --store is not given.
constexpr const char* kStoreVariable = "GRAINMERE_STORE";

// Adds --store PLACE (a folder, rados:POOL/NAMESPACE or s3://BUCKET/PREFIX)
// to `command`, filling store->text, and the options of a store on a
// storage engine, filling the rest of *store: --cache DIR, --ceph-conf
// FILE, --ceph-id NAME, --s3-endpoint URL. --store is not required on the
// command line: when it is missing, the --store given before the
// subcommand counts, else GRAINMERE_STORE (see AddGlobalStoreOption).
// Returns the --store option.
CLI::Option* AddStoreOption(CLI::App* command, StoreAddress* store, const std::string& help);

// Adds --store PLACE before the subcommand to `app`, and makes every
// subcommand's --store (from AddStoreOption) that was not given take that
// one, else the value of GRAINMERE_STORE. When neither is there for the
// subcommand that runs, the command ends with a usage error (status 2)
// before the subcommand does anything. Called once, on the program's app.
void AddGlobalStoreOption(CLI::App& app);

// For an option or argument that names a file in the store: the name as
// ls and every other listing print it, escapes included (\n, \t, \r,
// \xNN, \uNNNN and \\), is turned back into the name itself. No name in a
// store holds a backslash, so a backslash always starts an escape; one
// that starts none is a usage error saying so.
CLI::Validator NameAsListed();

// Where the filter module comes from, for the subcommands that load it.
struct FilterChoice {
  std::string modulePath;  // empty: DefaultModulePath()
  bool noFilter = false;
};
// Adds --module PATH and --no-filter to `command`, filling *choice.
void AddFilterOptions(CLI::App* command, FilterChoice* choice, const char* noFilterHelp);

// Adds --compression zstd:N|none to `command`: a value that ParseCompression
// refuses ends the command with a usage error (status 2) before it does
// anything; one it takes goes to *compression and sets *given.
void AddCompressionOption(CLI::App* command, const std::string& help, Compression* compression,
                          bool* given);

// A check for an option whose value counts from 1 (a snapshot id, a number
// of snapshots): decimal digits only, not 0. Any other value is a usage
// error whose message says what the option takes.
CLI::Validator CountingFromOne();

// How much a long job prints besides its result.
struct ReportChoice {
  bool quiet = false;       // --quiet: errors only
  bool progress = false;    // --progress: progress even off a terminal
  bool noProgress = false;  // --no-progress: no progress at all
};
// Adds --quiet, --progress and --no-progress to `command`, filling *choice.
void AddReportOptions(CLI::App* command, ReportChoice* choice);

// Shows progress of one job on stderr. On a terminal: one line redrawn in
// place with a bar, the bytes done and the total, the rate and the time
// left, and once every byte is through, a line saying what the job does
// next (`afterText`). Off a terminal: nothing while it runs and one line
// at the end, or with --progress a line at each quarter. Nothing at all
// with --quiet or --no-progress. Used from one thread.
class ProgressMeter {
 public:
  // A meter for the job named `label` (printable text), showing as
  // `choice` asks; `afterText` (empty: no line) says what the job does
  // after its last byte. The destructor ends the display as Finish(false).
  ProgressMeter(std::string label, std::string afterText, const ReportChoice& choice);
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // Reports `done` bytes of `total` (0: unknown).
  void Update(uint64_t done, uint64_t total);
  // Ends the display: a bar still drawn is cleared; after a job that
  // `completed`, the line at the end is printed where one is due.
  void Finish(bool completed);
  // A ProgressFn that feeds this meter.
  ProgressFn Callback();

 private:
  void Draw(uint64_t done, uint64_t total, double elapsed);

  std::string label_;
  std::string afterText_;
  bool terminal_;   // draw a bar
  bool quarters_;   // off a terminal with --progress: a line per quarter
  bool endLine_;    // off a terminal: a line at the end
  bool drawn_ = false;
  bool afterShown_ = false;
  bool finished_ = false;
  int lastQuarter_ = 0;
  uint64_t lastDone_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_CLI_CLI_SUPPORT_H_
