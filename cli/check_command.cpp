// grainmere check --store DIR [--read-data] [--json]: the index against the
// packs, and with --read-data every stored byte against its hashes.
#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
#include "jobs/job_support.h"
#include "jobs/repository_jobs.h"

namespace {

struct CheckArgs {
  std::string store;
  bool readData = false;
  bool json = false;
  grainmere_host::ReportChoice report;
};

std::string ProblemLine(const grainmere_host::CheckProblem& problem) {
  using grainmere_host::PrintableName;
  if (problem.snapshotId == 0) return PrintableName(problem.text);
  return "snapshot " + std::to_string(problem.snapshotId) + " of " +
         (problem.name.empty() ? std::string("an unknown name") : PrintableName(problem.name)) +
         ": " + PrintableName(problem.text);
}

void Run(const CheckArgs& args) {
  using namespace grainmere_host;
  // Without --read-data the check reads only entry headers and takes a
  // moment; progress is shown for the reading of the data.
  std::unique_ptr<ProgressMeter> meter;
  if (args.readData)
    meter.reset(new ProgressMeter("check: reading every chunk and file", "", args.report));
  CheckReport report;
  std::string error;
  bool ok = CheckStore(args.store, args.readData, meter ? meter->Callback() : ProgressFn(), &report,
                       &error);
  if (meter) meter->Finish(ok);
  if (!ok) Fail(error);
  if (args.json) {
    JsonWriter json;
    json.BeginObject();
    json.Key("store");
    json.String(args.store);
    json.Key("read_data");
    json.Bool(args.readData);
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
    json.Key("unused_chunks");
    json.Number(report.unusedChunks);
    json.Key("pack_bytes");
    json.Number(report.packBytes);
    json.Key("unused_pack_bytes");
    json.Number(report.unusedPackBytes);
    json.Key("problems");
    json.BeginArray();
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
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    std::fputs(json.Text().c_str(), stdout);
  } else {
    for (const CheckProblem& problem : report.problems)
      std::printf("%s\n", ProblemLine(problem).c_str());
  }
  if (!report.Sound()) {
    Fail(Counted(report.problems.size(), "problem") + " found in " + args.store);
  }
  if (!args.json && !args.report.quiet) {
    std::string unused =
        report.unusedPackBytes == 0
            ? std::string("none unused")
            : FormatBytes(report.unusedPackBytes) + " unused (" +
                  (report.unusedChunks == 0
                       ? std::string()
                       : Counted(report.unusedChunks, "chunk") + " no snapshot uses, and ") +
                  "what stopped or failed backups left), run grainmere prune";
    std::printf("%s is sound: %s, %s, %s%s; packs %s, %s\n", PrintableName(args.store).c_str(),
                Counted(report.snapshots, "snapshot").c_str(),
                Counted(report.files, "file").c_str(), Counted(report.chunks, "chunk").c_str(),
                args.readData ? " read and verified" : "", FormatBytes(report.packBytes).c_str(),
                unused.c_str());
  }
}

}  // namespace

void RegisterCheckCommand(CLI::App& app) {
  auto args = std::make_shared<CheckArgs>();
  CLI::App* command =
      app.add_subcommand("check", "check the index against the packs (exit 1 on any problem)");
  grainmere_host::AddStoreOption(command, &args->store, "the store folder");
  command->add_flag("--read-data", args->readData,
                    "also read every chunk and verify every snapshot's content hash");
  command->add_flag("--json", args->json, "print one JSON document on stdout");
  grainmere_host::AddReportOptions(command, &args->report);
  command->callback([args]() {
    Run(*args);
    grainmere_host::FinishStandardOutput();
  });
}
