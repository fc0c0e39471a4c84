// grainmere check --store PLACE [--read-data] [--content-hashes] [--repair]
// [--json]: the index against the packs, and with --read-data every stored
// byte against its hashes; damaged chunks are recorded so that a later backup heals them.
#include <cstdio>
#include <map>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
#include "jobs/job_support.h"
#include "jobs/repository_jobs.h"
#include "store/pack_store.h"

namespace {

// Holds the parsed options of one run. CLI11 writes through pointers to these fields while it
// parses, so the object must keep its address from registration until Run reads it. A flag that is
// not given leaves its default here.
struct CheckArgs {
  grainmere_host::StoreAddress store;
  bool readData = false;
  bool contentHashes = false;
  bool repair = false;
  bool json = false;
  grainmere_host::ReportChoice report;
};

// Snapshot id 0 marks a problem that belongs to no snapshot, so its text stands alone. Otherwise
// id 7, name disk.vmdk and text T give "snapshot 7 of disk.vmdk: T". Name and text both pass
// through PrintableName, so control characters in either cannot reach the terminal.
std::string ProblemLine(const grainmere_host::CheckProblem& problem) {
  using grainmere_host::PrintableName;
  if (problem.snapshotId == 0) return PrintableName(problem.text);
  return "snapshot " + std::to_string(problem.snapshotId) + " of " +
         (problem.name.empty() ? std::string("an unknown name") : PrintableName(problem.name)) +
         ": " + PrintableName(problem.text);
}

// "snapshots 1, 2 of disk.vmdk; 5 of other.vmdk".
std::string SnapshotsText(const std::vector<std::pair<int64_t, std::string>>& snapshots) {
  using grainmere_host::PrintableName;
  // Groups the ids by name. The map puts the names in byte order, whatever the input order, while
  // the ids under one name keep the order they came in.
  std::map<std::string, std::string> byName;
  for (const auto& snapshot : snapshots) {
    std::string& ids = byName[snapshot.second];
    ids += (ids.empty() ? "" : ", ") + std::to_string(snapshot.first);
  }
  // The plural goes by the total over all names: one snapshot of each of two names still reads
  // "snapshots 1 of a; 5 of b".
  std::string text = snapshots.size() == 1 ? "snapshot " : "snapshots ";
  bool first = true;
  for (const auto& name : byName) {
    text += (first ? "" : "; ") + name.second + " of " +
            (name.first.empty() ? std::string("an unknown name") : PrintableName(name.first));
    first = false;
  }
  return text;
}

// One line for a pack's damage: how many chunks, what it hurts, and what
// was wrong with the first of them.
std::string PackLine(const grainmere_host::DamagedPack& pack) {
  using grainmere_host::Counted;
  using grainmere_host::PrintableName;
  // Stays empty when the pack lists no snapshots and none of its damaged chunks counts as unused.
  std::string hurts;
  if (!pack.snapshots.empty()) hurts = ", in " + SnapshotsText(pack.snapshots);
  // When every damaged chunk is unused, this replaces the snapshot list instead of adding to it.
  // With 3 damaged chunks of which 1 is unused, the list stays and " (1 of them no snapshot uses)"
  // follows it.
  if (pack.unusedChunks == pack.chunks)
    hurts = ", which no snapshot uses";
  else if (pack.unusedChunks != 0)
    hurts += " (" + std::to_string(pack.unusedChunks) + " of them no snapshot uses)";
  return "pack " + pack.file + ": " + Counted(pack.chunks, "damaged chunk") + hurts + " (" +
         PrintableName(pack.problem) + ")";
}

// Runs the check and prints its report. Fail throws, so there are two early ends: a check that
// could not be carried out ends before anything is printed on stdout, and one that found problems
// ends only after they are printed.
void Run(const CheckArgs& args) {
  using namespace grainmere_host;
  // Without --read-data the check reads only entry headers and takes a
  // moment; progress is shown for the reading of the data.
  std::unique_ptr<ProgressMeter> meter;
  if (args.readData || args.contentHashes)
    meter.reset(new ProgressMeter("check: reading every chunk and file", "", args.report));
  CheckReport report;
  std::string error;
  CheckOptions options;
  // Either flag turns reading on, so --content-hashes works without --read-data. The meter above
  // is made under the same condition.
  options.readData = args.readData || args.contentHashes;
  options.contentHashes = args.contentHashes;
  options.repair = args.repair;
  // Without a meter an empty ProgressFn is passed. The callback points at the meter, which lives
  // until Run returns and so outlasts the call.
  bool ok = CheckStore(args.store, options, meter ? meter->Callback() : ProgressFn(), &report,
                       &error);
  // Must come before Fail: it clears a bar still drawn on stderr, so that the error does not end
  // up on the same line.
  if (meter) meter->Finish(ok);
  if (!ok) Fail(error);
  if (args.json) {
    JsonWriter json;
    json.BeginObject();
    json.Key("store");
    json.String(args.store.text);
    json.Key("read_data");
    // Reports what was done, not which flag was typed: --content-hashes alone gives true here too.
    json.Bool(options.readData);
    json.Key("content_hashes");
    json.Bool(options.contentHashes);
    json.Key("sound");
    json.Bool(report.Sound());
    json.Key("snapshots");
    json.Number(report.snapshots);
    json.Key("files");
    json.Number(report.files);
    json.Key("chunks");
    json.Number(report.chunks);
    json.Key("chunks_read");
    json.Number(report.chunksRead);
    json.Key("file_bytes_hashed");
    json.Number(report.bytesHashed);
    json.Key("pack_bytes_read");
    json.Number(report.packBytesRead);
    json.Key("chunks_recorded_damaged");
    json.Number(report.chunksRecordedDamaged);
    json.Key("damage_recorded");
    // Only the negation of damageNotRecorded, so true does not by itself mean that a chunk was
    // recorded; chunks_recorded_damaged holds the count.
    json.Bool(!report.damageNotRecorded);
    json.Key("damaged_rows_removed");
    json.Number(report.damagedRowsRemoved);
    json.Key("unused_chunks");
    json.Number(report.unusedChunks);
    json.Key("pack_bytes");
    json.Number(report.packBytes);
    json.Key("unused_pack_bytes");
    json.Number(report.unusedPackBytes);
    json.Key("problems");
    json.BeginArray();
    // Lists every problem, also those tied to a pack, which the text output leaves to the line of
    // their pack. An id of 0, an empty name and pack 0 mean "none" and become null, so a reader
    // need not know these markers.
    for (const CheckProblem& problem : report.problems) {
      json.BeginObject();
      json.Key("snapshot");
      if (problem.snapshotId == 0)
        json.Null();
      else
        json.Number(problem.snapshotId);
      json.Key("name");
      if (problem.name.empty())
        json.Null();
      else
        json.String(problem.name);
      json.Key("problem");
      json.String(problem.text);
      json.Key("pack");
      if (problem.pack == 0)
        json.Null();
      else
        json.String(PackStore::PackFileName(problem.pack));
      json.EndObject();
    }
    json.EndArray();
    json.Key("damaged_packs");
    json.BeginArray();
    for (const DamagedPack& pack : report.damagedPacks) {
      json.BeginObject();
      json.Key("pack");
      json.String(pack.file);
      json.Key("chunks");
      json.Number(pack.chunks);
      json.Key("unused_chunks");
      json.Number(pack.unusedChunks);
      json.Key("problem");
      json.String(pack.problem);
      json.Key("snapshots");
      json.BeginArray();
      for (const auto& snapshot : pack.snapshots) {
        json.BeginObject();
        json.Key("snapshot");
        json.Number(snapshot.first);
        json.Key("name");
        // Names go to the writer as they are, without PrintableName's escapes, so a script gets
        // the name itself.
        json.String(snapshot.second);
        json.EndObject();
      }
      json.EndArray();
      json.EndObject();
    }
    json.EndArray();
    json.Key("damaged_ranges");
    json.BeginArray();
    for (const DamagedRange& range : report.damagedRanges) {
      json.BeginObject();
      json.Key("snapshot");
      json.Number(range.snapshotId);
      json.Key("name");
      json.String(range.name);
      json.Key("file");
      json.String(range.file);
      json.Key("first");
      json.Number(range.first);
      json.Key("last");
      json.Number(range.last);
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    std::fputs(json.Text().c_str(), stdout);
  } else {
    // A pack's damage is its one line; with --repair, the ranges of files
    // that stay damaged follow.
    for (const CheckProblem& problem : report.problems)
      if (problem.pack == 0) std::printf("%s\n", ProblemLine(problem).c_str());
    for (const DamagedPack& pack : report.damagedPacks)
      std::printf("%s\n", PackLine(pack).c_str());
    // The JSON document carries the damaged ranges with or without --repair; the text output shows
    // them only with it.
    if (args.repair)
      for (const DamagedRange& range : report.damagedRanges)
        std::printf("snapshot %lld of %s: %s stays damaged at bytes %llu-%llu\n",
                    static_cast<long long>(range.snapshotId), PrintableName(range.name).c_str(),
                    PrintableName(range.file).c_str(),
                    static_cast<unsigned long long>(range.first),
                    static_cast<unsigned long long>(range.last));
  }
  // These remarks go to stderr, so stdout holds the result alone. They come before the test for
  // soundness because Fail would skip them.
  if (!args.json && !args.report.quiet) {
    if (report.chunksRecordedDamaged != 0)
      std::fprintf(stderr,
                   "%s recorded as damaged: a backup of the same data stores them again\n",
                   Counted(report.chunksRecordedDamaged, "chunk").c_str());
    if (report.damageNotRecorded)
      std::fprintf(stderr, "the damage was not recorded: the store cannot be written\n");
    if (report.damagedRowsRemoved != 0)
      std::fprintf(stderr, "removed %s no snapshot used\n",
                   Counted(report.damagedRowsRemoved, "damaged chunk").c_str());
  }
  if (!report.Sound()) {
    // Counts the lines the text output prints for problems, not the entries of report.problems: 40
    // problems in 2 damaged packs and 1 tied to no pack make "3 problems", not 41. JSON output
    // ends with the same count.
    size_t lines = report.damagedPacks.size();
    for (const CheckProblem& problem : report.problems) lines += problem.pack == 0 ? 1 : 0;
    Fail(Counted(lines, "problem") + " found in " + args.store.text);
  }
  if (!args.json && !args.report.quiet) {
    // With unused bytes but no unused chunks, the parentheses name only what stopped or failed
    // backups left; with 3 unused chunks they begin "3 chunks no snapshot uses, and".
    std::string unused =
        report.unusedPackBytes == 0
            ? std::string("none unused")
            : FormatBytes(report.unusedPackBytes) + " unused (" +
                  (report.unusedChunks == 0
                       ? std::string()
                       : Counted(report.unusedChunks, "chunk") + " no snapshot uses, and ") +
                  "what stopped or failed backups left), run grainmere prune";
    std::printf("%s is sound: %s, %s, %s%s; packs %s, %s\n", PrintableName(args.store.text).c_str(),
                Counted(report.snapshots, "snapshot").c_str(),
                Counted(report.files, "file").c_str(), Counted(report.chunks, "chunk").c_str(),
 options.readData ? " read and verified" : "", FormatBytes(report.packBytes).c_str(),
                unused.c_str());
  }
}

}  // namespace

void RegisterCheckCommand(CLI::App& app) {
  // The options below keep pointers into this object, and the callback's copy of the shared_ptr
  // keeps it alive after this function returns.
  auto args = std::make_shared<CheckArgs>();
  CLI::App* command =
      app.add_subcommand("check", "check the index against the packs (exit 1 on any problem)");
  grainmere_host::AddStoreOption(command, &args->store, "the store folder");
  command->add_flag("--read-data", args->readData,
                    "also read every chunk and verify every snapshot's content hash");
  command->add_flag("--content-hashes", args->contentHashes,
                    "with --read-data: also read every file's content again through its "
                    "recipe and check its content hash (reads the packs twice)");
  command->add_flag("--repair", args->repair,
                    "also remove damaged chunks no snapshot uses, and list the byte ranges of "
                    "files that stay damaged");
  command->add_flag("--json", args->json, "print one JSON document on stdout");
  grainmere_host::AddReportOptions(command, &args->report);
  // Runs after parsing, when a store missing from this subcommand's options has been filled in by
  // AddGlobalStoreOption's callback. The flush comes last so that it covers everything Run
  // printed.
  command->callback([args]() {
    Run(*args);
    grainmere_host::FinishStandardOutput();
  });
}
