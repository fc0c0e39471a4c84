// grainmere prune --store PLACE: reclaims the space no snapshot uses.
#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
#include "jobs/job_support.h"
#include "jobs/repository_jobs.h"

namespace {

// CLI11 writes the parsed options straight into these fields, and Run reads them afterwards
// without changing them.
struct PruneArgs {
  grainmere_host::StoreAddress store;
  bool json = false;
  grainmere_host::ReportChoice report;
};

void Run(const PruneArgs& args) {
  using namespace grainmere_host;
  // The meter appears with the first chunk copied: a prune with nothing to
  // copy shows none.
  std::unique_ptr<ProgressMeter> meter;
  // This captures the locals by reference, so it may be called only while Run is on the stack. The
  // first call builds the meter; later calls update the same one.
  ProgressFn progress = [&](uint64_t done, uint64_t total) {
    if (!meter)
      meter.reset(
          new ProgressMeter("prune: copying used chunks", "committing the index", args.report));
    meter->Update(done, total);
  };
  PruneReport report;
  std::string error;
  bool ok = PruneStore(args.store, progress, &report, &error);
  // The meter is closed before Fail prints, so that the error does not land in a live progress
  // line. It is still null when no progress was reported.
  if (meter) meter->Finish(ok);
  // Everything below reads report as a finished result, so this relies on Fail not returning.
  if (!ok) Fail(error);
  // JSON is tested before quiet, so a quiet run with --json still prints its document.
  if (args.json) {
    JsonWriter json;
    json.BeginObject();
    json.Key("store");
    json.String(args.store.text);
    // The array's order is the order of the keys in the document; a new figure needs one more row
    // here and no other change to the JSON.
    const std::pair<const char*, uint64_t> figures[] = {
        {"pack_bytes_before", report.packBytesBefore},
        {"pack_bytes_after", report.packBytesAfter},
        {"unused_chunks_dropped", report.chunksRemoved},
        {"chunks_copied", report.chunksMoved},
        {"packs_rewritten", report.packsRewritten},
        {"packs_deleted", report.packsDeleted},
        {"temporary_files_removed", report.tempFilesRemoved},
    };
    for (const auto& figure : figures) {
      json.Key(figure.first);
      json.Number(figure.second);
    }
    json.EndObject();
    std::fputs(json.Text().c_str(), stdout);
    return;
  }
  if (args.report.quiet) return;
  std::printf("pruned %s: packs %s -> %s; %s dropped, %s copied out of %s, %s deleted, %s "
              "removed\n",
              PrintableName(args.store.text).c_str(), FormatBytes(report.packBytesBefore).c_str(),
              FormatBytes(report.packBytesAfter).c_str(),
              Counted(report.chunksRemoved, "unused chunk").c_str(),
              Counted(report.chunksMoved, "chunk").c_str(),
              Counted(report.packsRewritten, "rewritten pack").c_str(),
              Counted(report.packsDeleted, "pack").c_str(),
              Counted(report.tempFilesRemoved, "stray temporary file").c_str());
}

}  // namespace

void RegisterPruneCommand(CLI::App& app) {
  // Parsing happens after this function has returned, and the options keep pointers into the
  // struct. The callback's copy of the shared_ptr keeps it alive until then.
  auto args = std::make_shared<PruneArgs>();
  CLI::App* command = app.add_subcommand(
      "prune", "reclaim the space of chunks no snapshot uses, and of killed or failed backups");
  grainmere_host::AddStoreOption(command, &args->store, "the store folder");
  grainmere_host::AddReportOptions(command, &args->report);
  command->add_flag("--json", args->json, "print the summary as one JSON document on stdout");
  command->callback([args]() { Run(*args); });
}
