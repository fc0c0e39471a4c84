// grainmere prune --store DIR: reclaims the space no snapshot uses.
#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "jobs/job_support.h"
#include "jobs/repository_jobs.h"

namespace {

struct PruneArgs {
  std::string store;
  grainmere_host::ReportChoice report;
};

void Run(const PruneArgs& args) {
  using namespace grainmere_host;
  // The meter appears with the first chunk copied: a prune with nothing to
  // copy shows none.
  std::unique_ptr<ProgressMeter> meter;
  ProgressFn progress = [&](uint64_t done, uint64_t total) {
    if (!meter)
      meter.reset(
          new ProgressMeter("prune: copying used chunks", "committing the index", args.report));
    meter->Update(done, total);
  };
  PruneReport report;
  std::string error;
  bool ok = PruneStore(args.store, progress, &report, &error);
  if (meter) meter->Finish(ok);
  if (!ok) Fail(error);
  if (args.report.quiet) return;
  std::printf(
      "pruned %s: packs %s -> %s; %llu unused chunks dropped, %llu chunks copied out of %llu "
      "rewritten packs, %llu packs deleted, %llu stray temporary files removed\n",
      PrintableName(args.store).c_str(), FormatBytes(report.packBytesBefore).c_str(),
      FormatBytes(report.packBytesAfter).c_str(),
      static_cast<unsigned long long>(report.chunksRemoved),
      static_cast<unsigned long long>(report.chunksMoved),
      static_cast<unsigned long long>(report.packsRewritten),
      static_cast<unsigned long long>(report.packsDeleted),
      static_cast<unsigned long long>(report.tempFilesRemoved));
}

}  // namespace

void RegisterPruneCommand(CLI::App& app) {
  auto args = std::make_shared<PruneArgs>();
  CLI::App* command = app.add_subcommand(
      "prune", "reclaim the space of chunks no snapshot uses, and of killed or failed backups");
  command->add_option("--store", args->store, "the store folder")->required();
  grainmere_host::AddReportOptions(command, &args->report);
  command->callback([args]() { Run(*args); });
}
