/*
 * Defines the backup subcommand. RegisterBackupCommand binds the command line to a shared
 * BackupArgs, and once parsing is done the callback passes it to Run. Run checks the sizes, fills
 * BackupOptions, calls BackupVmdk and prints the BackupReport as JSON or as lines. The summary and
 * JSON go to stdout, warnings to stderr. The checks count on Fail not returning, as the code after
 * them uses the values without testing again.
 */
#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
#include "jobs/backup_job.h"
#include "jobs/job_support.h"

namespace {

// The options as typed. An empty string means the option was left out. The two sizes stay text
// until Run parses them, so that its messages can quote what was given.
struct BackupArgs {
  std::string disk;
  grainmere_host::StoreAddress store;
  std::string extents;
  std::string name;
  std::string writeSize = "1M";
  std::string indexCache;
  std::string chunker;
  grainmere_host::Compression compression;
  bool compressionGiven = false;
  // 0 means not given, since the option itself accepts only 1 to 1024.
  unsigned threads = 0;
  bool force = false;
  bool json = false;
  bool sameDisk = false;
  grainmere_host::FilterChoice filter;
  grainmere_host::ReportChoice report;
};

constexpr const char* kNoExtentsWarning =
    "warning: no --extents given: segment ends will not follow the guest's files, as there "
    "is no map to place them by; `grainmere extents DISK -o MAP` makes the map";

// Declared ahead because Run calls it before its definition.
void PrintSummary(const BackupArgs& args, const grainmere_host::BackupOptions& options,
                  const grainmere_host::BackupReport& report);

// The summary as one JSON document on stdout.
void PrintJson(const BackupArgs& args, const grainmere_host::BackupReport& report) {
  grainmere_host::JsonWriter json;
  json.BeginObject();
  json.Key("store");
  json.String(args.store.text);
  json.Key("disk");
  json.String(args.disk);
  json.Key("name");
  json.String(report.name);
  json.Key("snapshot");
  json.Number(report.snapshotId);
  // The key is written in either case. An id of 0 stands for no such snapshot and becomes null, so
  // that a reader of the JSON does not take it for a real id.
  json.Key("unchanged_since");
  if (report.unchangedSince == 0)
    json.Null();
  else
    json.Number(report.unchangedSince);
  json.Key("through_filter");
  json.Bool(report.splitByFilter);
  json.Key("bytes");
  json.Number(report.bytes);
  json.Key("bytes_read");
  json.Number(report.bytesRead);
  json.Key("segment_ends");
  json.Number(report.segmentEnds);
  json.Key("chunks_new");
  json.Number(report.chunksNew);
  json.Key("chunks_known");
  json.Number(report.chunksExisting);
  json.Key("added_bytes");
  json.Number(report.newStoredBytes);
  json.Key("store_overall_ratio");
  json.Number(report.storeDedupRatio, 4);
  json.Key("seconds");
  json.Number(report.seconds, 3);
  json.EndObject();
  std::fputs(json.Text().c_str(), stdout);
}

// Checks every size before BackupVmdk is called, so a usage error ends the command before the
// backup starts.
void Run(const BackupArgs& args) {
  using namespace grainmere_host;
  BackupOptions options;
  options.storeDir = args.store;
  options.vmdkPath = args.disk;
  options.nameInStore = args.name;
  options.extentsMapPath = args.extents;
  options.useFilter = !args.filter.noFilter;
  options.modulePath = args.filter.modulePath;
  uint64_t writeSize = 0;
  if (!ParseByteSize(args.writeSize, &writeSize) || writeSize == 0 || writeSize > kMaxWriteSize)
    Fail("--write-size must be a size from 1 byte to 256M, not " + PrintableName(args.writeSize),
         kExitUsage);
  // A second, lower limit that holds only with the filter: 4M passes the check above and is
  // refused here, but is accepted with --no-filter.
  if (options.useFilter && writeSize > kMaxFilterWriteSize)
    Fail(
        "--write-size must be at most 1M through the filter, which stages each write whole, "
        "not " +
            PrintableName(args.writeSize) + " (--no-filter takes up to 256M)",
        kExitUsage);
  // The cast loses nothing: the value is at most 256M, or 268435456, which fits in 32 bits.
  options.writeSize = static_cast<uint32_t>(writeSize);
  options.threads = args.threads;
  // Left out, the option leaves indexCacheBytes at the default BackupOptions gives it. Both limits
  // are themselves allowed. The upper one needs the ull suffix, as 64 << 30 does not fit in a
  // 32-bit int.
  if (!args.indexCache.empty() &&
      (!ParseByteSize(args.indexCache, &options.indexCacheBytes) ||
       options.indexCacheBytes < (1u << 20) || options.indexCacheBytes > (64ull << 30)))
    Fail("--index-cache must be a size from 1M to 64G, not " + PrintableName(args.indexCache),
         kExitUsage);
  options.force = args.force;
  options.sameDisk = args.sameDisk;
  // chunkerGiven separates a choice made by the user from the default. The parse result can be
  // ignored because the option's IsMember check lets through only the two names that
  // ParseChunkerName knows.
  if (!args.chunker.empty()) {
    ParseChunkerName(args.chunker, &options.createChunker);
    options.chunkerGiven = true;
  }
  options.createCompression = args.compression;
  options.compressionGiven = args.compressionGiven;
  StopCleanlyOnSignals();
  ProgressMeter meter("backup " + PrintableName(BaseName(args.disk)), "committing to the store",
                      args.report);
  options.progress = meter.Callback();
  BackupReport report;
  std::string error;
  bool ok = BackupVmdk(options, &report, &error);
  // Called for success and failure alike, ahead of the error message or the summary.
  meter.Finish(ok);
  // A backup can fail after it has stored chunks, so the report is read here too. With
  // newStoredBytes at 0 the hint is empty; otherwise it tells how much stays behind until a prune.
  if (!ok)
    Fail(error, kExitFailed,
         report.newStoredBytes == 0
             ? std::string()
             : "what it wrote, up to " + FormatBytes(report.newStoredBytes) + " (" +
                   std::to_string(report.newStoredBytes) +
                   " bytes), stays in the store, used by no snapshot, until grainmere prune");
  NoteLateStopSignal("backup");
  // Goes to stderr, which leaves stdout to the JSON document.
  if (!report.warning.empty())
    std::fprintf(stderr, "grainmere: warning: %s\n", report.warning.c_str());
  // Printed before the check for files that changed during the read, so that a kept snapshot has
  // its summary even though the command then ends through Fail. PrintJson does not look at the
  // quiet setting; PrintSummary does.
  if (args.json)
    PrintJson(args, report);
  else
    PrintSummary(args, options, report);
  // Kept, but not a sound copy: status 1, the way a warning ends.
  if (!report.changedWhileRead.empty())
    Fail("warning: " + PrintableName(report.changedWhileRead[0]) +
         " changed while it was read: snapshot " + std::to_string(report.snapshotId) +
         " is kept, marked \"changed while read\", and may hold a mix of old and new bytes; "
         "back up a stopped VM or a hypervisor snapshot of the disk");
}

void PrintSummary(const BackupArgs& args, const grainmere_host::BackupOptions& options,
                  const grainmere_host::BackupReport& report) {
  using namespace grainmere_host;
  // Leaves out the warning about missing extents as well as the summary.
  if (args.report.quiet) return;
  // Said once, after a backup that worked: a failed one has other news.
  if (options.useFilter && args.extents.empty())
    std::fprintf(stderr, "grainmere: %s\n", kNoExtentsWarning);
  // Counts the bytes of the backup, not bytesRead: 10485760 bytes in 2 s give 5242880 per second.
  // A time of 0 gives a rate of 0 instead of a division by zero.
  double rate = report.seconds > 0 ? static_cast<double>(report.bytes) / report.seconds : 0;
  // The cases are tried in order. A disk the filter split takes the first text; an unsplit
  // monolithicFlat takes the second when the filter is in use; an unsplit monolithicSparse then
  // takes the third. Without the filter and without a split, the last one is left.
  const bool flat = report.layout != "monolithicSparse" && !report.splitByFilter;
  const char* form = report.splitByFilter ? "header and image side files, through the filter"
                     : flat && options.useFilter
                         ? "plain files, segments ended by the store at the map's extents"
                     : options.useFilter ? "one plain file (the filter did not split it)"
                                         : "plain files, without the filter";
  std::printf("backed up %s to %s as %s\n", PrintableName(args.disk).c_str(),
              PrintableName(args.store.text).c_str(), PrintableName(report.name).c_str());
  std::printf("  stored as       %s\n", form);
  // A single monolithicSparse file is the plain case and gets no layout line.
  if (report.files > 1 || report.layout != "monolithicSparse")
    std::printf("  layout          %s, %zu file%s\n", report.layout.c_str(), report.files,
                report.files == 1 ? "" : "s");
  // The casts here and below give printf exactly the type its format names, whatever integer type
  // the field has.
  std::printf("  snapshot        %lld\n", static_cast<long long>(report.snapshotId));
  if (report.unchangedSince != 0)
    std::printf("  unchanged       since snapshot %lld; nothing read\n",
                static_cast<long long>(report.unchangedSince));
  std::printf("  bytes           %llu (%s)\n", static_cast<unsigned long long>(report.bytes),
              FormatBytes(report.bytes).c_str());
  std::printf("  segment ends    %llu\n", static_cast<unsigned long long>(report.segmentEnds));
  std::printf("  chunks          %llu new, %llu already stored\n",
              static_cast<unsigned long long>(report.chunksNew),
              static_cast<unsigned long long>(report.chunksExisting));
  std::printf("  added to store  %s\n", FormatBytes(report.newStoredBytes).c_str());
  std::printf("  store overall   %.2fx (dedup and compression, as stats says)\n",
              report.storeDedupRatio);
  // Nothing was read in this case, so a throughput would say nothing about speed; only the time is
  // printed.
  if (report.unchangedSince != 0) {
    std::printf("  time            %.2f s\n", report.seconds);
    return;
  }
  std::printf("  throughput      %s/s (%.2f s)\n", FormatBytes(static_cast<uint64_t>(rate)).c_str(),
              report.seconds);
}

}  // namespace

void RegisterBackupCommand(CLI::App& app) {
  // CLI11 keeps references to these fields and writes to them while parsing, after this function
  // has returned. The callback's copy of the shared_ptr keeps them alive until then; a local
  // struct would be gone.
  auto args = std::make_shared<BackupArgs>();
  CLI::App* command = app.add_subcommand(
      "backup",
      "back a disk up into a store: a VMDK (monolithicSparse, twoGbMaxExtentSparse, "
      "monolithicFlat) or a raw image");
  command
      ->add_option("disk", args->disk,
                   "the disk to back up: a VMDK, the descriptor of a split or flat VMDK (with "
                   "its extents beside it), or a raw image")
      ->required();
  grainmere_host::AddStoreOption(command, &args->store, "the store folder (made when missing)");
  command->add_option("--extents", args->extents,
                      "the disk's extents map from `grainmere extents` (default: one extent "
                      "for the whole disk)");
  // The option is kept because an empty args->name alone cannot tell a --name given as "" from one
  // left out.
  CLI::Option* name =
      command->add_option("--name", args->name,
                          "its name in the store (default: the disk's file name, a split or flat "
                          "VMDK's descriptor's)")
          ->transform(grainmere_host::NameAsListed());
  // Only stored as text here. Run checks it, since the limit depends on whether the filter is
  // used, which is known only after all options are parsed.
  command->add_option(
      "--write-size", args->writeSize,
      "bytes per write into the filter, e.g. 64K or 1M (default 1M); not the dedup chunk size");
  // The option's first name, kept (out of the help) so that older scripts
  // still work.
  command->add_option("--chunk", args->writeSize)->group("");
  command
      ->add_option("--chunker", args->chunker,
                   "the chunker of a new store, cdc (default) or fixed; an existing "
                   "store must match")
      ->check(CLI::IsMember({"fixed", "cdc"}));
  grainmere_host::AddCompressionOption(
      command,
      "the compression of a new store, zstd:N (N from 1 to 19) or none (default zstd:" +
          std::to_string(grainmere_host::kDefaultZstdLevel) + "); an existing store must match",
      &args->compression, &args->compressionGiven);
  command
      ->add_option("--threads", args->threads,
                   "threads that hash and compress chunks (default: one per core)")
      ->check(CLI::Range(1u, 1024u));
  // The shift turns bytes into MiB for the help text: 67108864 would show as 64.
  command->add_option("--index-cache", args->indexCache,
                      "memory for the index's pages while backing up (default " +
                          std::to_string(grainmere_host::kDefaultIndexCacheBytes >> 20) + "M)");
  command->add_flag("--force", args->force,
                    "read and store the VMDK even when it is unchanged since the name's "
                    "latest snapshot");
  command->add_flag("--same-disk", args->sameDisk,
                    "back up under a name whose latest snapshot was read from another path or "
                    "machine: this is the same disk, moved (without it such a backup is "
                    "refused; give another disk its own --name)");
  grainmere_host::AddFilterOptions(
      command, &args->filter,
      "store each file of the disk as it is, with no segment ends, for comparison");
  grainmere_host::AddReportOptions(command, &args->report);
  command->add_flag("--json", args->json,
                    "print the summary as one JSON document on stdout instead of lines");
  // Runs after parsing, when the options hold their final values. The name pointer stays valid
  // because the command owns its options.
  command->callback([args, name]() {
    // An empty name given is refused like every other name the store
    // cannot keep, not taken as leaving the name to the default.
    if (name->count() != 0 && args->name.empty())
      grainmere_host::Fail("\"\" cannot be a name in the store");
    Run(*args);
  });
}
