/*
 * Turns the restore options into one RestoreSnapshot call and reports how it went.
 * RegisterRestoreCommand binds the options to a shared RestoreArgs, and the command's callback
 * passes the parsed values to Run. Run copies them into RestoreOptions, feeds the meter through
 * the progress callback, and closes the meter before it prints an error or the summary. With -o -
 * standard output belongs to the disk's bytes, so the summary is sent to stderr.
 */
#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
#include "jobs/job_support.h"
#include "jobs/restore_job.h"
#include "platform/host/host_file.h"

namespace {

struct RestoreArgs {
  std::string name;
  grainmere_host::StoreAddress store;
  std::string out;
  int64_t snapshot = 0;  // 0: the latest
  unsigned threads = 0;  // 0: one per core
  bool json = false;
  grainmere_host::FilterChoice filter;
  grainmere_host::ReportChoice report;
};

void Run(const RestoreArgs& args) {
  using namespace grainmere_host;
  // Just the exact text "-" means standard output; "./-" would name a file.
  const bool toStdout = args.out == "-";
  StopCleanlyOnSignals();
  // Only a file that is renamed into place has work left after the last
  // byte: it is forced to disk first.
  PathKind kind = toStdout ? PathKind::kOther : StatPath(args.out);
  // A missing path counts too, because the restore will create a file there. For example, a new
  // disk.raw gives kMissing and the meter gets its closing label, while "-" gives kOther and an
  // empty label.
  bool replaced = kind == PathKind::kFile || kind == PathKind::kMissing;
  ProgressMeter meter("restore " + PrintableName(args.name), replaced ? "writing it to disk" : "",
                      args.report);
  // RestoreSnapshot fills both of these; snapshotId is the snapshot in fact restored, which
  // matters when args.snapshot is 0 for the latest.
  uint64_t bytes = 0;
  int64_t snapshotId = 0;
  std::string error;
  RestoreOptions options;
  options.storeDir = args.store;
  options.name = args.name;
  options.outPath = args.out;
  options.snapshotId = args.snapshot;
  // The command line states the exception (no filter) and the job states the rule, so the flag is
  // inverted here.
  options.useFilter = !args.filter.noFilter;
  options.modulePath = args.filter.modulePath;
  options.threads = args.threads;
  options.progress = meter.Callback();
  bool ok = RestoreSnapshot(options, &bytes, &snapshotId, &error);
  // The meter ends before either message is printed, with the outcome passed on to it.
  meter.Finish(ok);
  if (!ok) Fail(error);
  // Reached only after a restore that succeeded, since failure has left through Fail.
  NoteLateStopSignal("restore");
  // Standard output carries the file itself then; the summary goes aside.
  std::FILE* summary = toStdout ? stderr : stdout;
  if (args.json) {
    JsonWriter json;
    json.BeginObject();
    json.Key("store");
    json.String(args.store.text);
    json.Key("name");
    json.String(args.name);
    json.Key("snapshot");
    json.Number(snapshotId);
    json.Key("output");
    json.String(args.out);
    json.Key("bytes");
    json.Number(bytes);
    json.EndObject();
    std::fputs(json.Text().c_str(), summary);
    return;
  }
  // Tested after the JSON branch, so quiet silences the text summary but not --json.
  if (args.report.quiet) return;
  std::fprintf(summary, "restored %s (snapshot %lld) from %s to %s: %llu bytes (%s)\n",
               PrintableName(args.name).c_str(), static_cast<long long>(snapshotId),
               PrintableName(args.store.text).c_str(),
               toStdout ? "standard output" : PrintableName(args.out).c_str(),
               static_cast<unsigned long long>(bytes), FormatBytes(bytes).c_str());
}

}  // namespace

void RegisterRestoreCommand(CLI::App& app) {
  // The options hold pointers into this struct and are filled after this function returns; the
  // callback shares ownership so that they stay valid.
  auto args = std::make_shared<RestoreArgs>();
  CLI::App* command = app.add_subcommand(
      "restore",
      "read a disk back out of a store (a VMDK of several files: its descriptor and every "
      "extent, all or none)");
  // The transform rewrites the typed name before it is stored, so Run sees the converted form.
  command->add_option("name", args->name, "the disk's name in the store, as ls shows it")
      ->required()
      ->transform(grainmere_host::NameAsListed());
  grainmere_host::AddStoreOption(command, &args->store, "the store folder");
  // CLI11 runs the check on values given on the command line only. The default 0 therefore
  // survives as "one per core", while typing --threads 0 is refused, as is 1025.
  command
      ->add_option("--threads", args->threads,
                   "threads that read and decode chunks ahead (default: one per core)")
      ->check(CLI::Range(1u, 1024u));
  command
      ->add_option("-o,--output", args->out,
                   "where to write it: a file (replaced only once the copy is complete), "
                   "a pipe or a device (written in place), or - for standard output; the "
                   "extents of a VMDK of several files go beside the file, under the names "
                   "its descriptor gives them")
      ->required();
  command->add_option("--snapshot", args->snapshot, "the snapshot to restore (default: the latest)")
      ->check(grainmere_host::CountingFromOne());
  grainmere_host::AddFilterOptions(command, &args->filter,
                                   "read the stored file as it is, without the filter");
  grainmere_host::AddReportOptions(command, &args->report);
  command->add_flag("--json", args->json,
                    "print the summary as one JSON document (on stderr with -o -)");
  command->callback([args]() { Run(*args); });
}
