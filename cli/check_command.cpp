// grainmere check --store DIR [--read-data] [--json]: the index against the
// packs, and with --read-data every stored byte against its hashes.
#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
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
    Fail(std::to_string(report.problems.size()) + " problem" +
         (report.problems.size() == 1 ? "" : "s") + " found in " + args.store);
  }
  if (!args.json && !args.report.quiet) {
    std::printf(
        "%s is sound: %llu snapshots, %llu files, %llu chunks%s (%llu unused, waiting "
        "for prune)\n",
        PrintableName(args.store).c_str(), static_cast<unsigned long long>(report.snapshots),
        static_cast<unsigned long long>(report.files),
        static_cast<unsigned long long>(report.chunks), args.readData ? " read and verified" : "",
        static_cast<unsigned long long>(report.unusedChunks));
  }
}

}  // namespace

void RegisterCheckCommand(CLI::App& app) {
  auto args = std::make_shared<CheckArgs>();
  CLI::App* command =
      app.add_subcommand("check", "check the index against the packs (exit 1 on any problem)");
  command->add_option("--store", args->store, "the store folder")->required();
  command->add_flag("--read-data", args->readData,
                    "also read every chunk and verify every snapshot's content hash");
  command->add_flag("--json", args->json, "print one JSON document on stdout");
  grainmere_host::AddReportOptions(command, &args->report);
  command->callback([args]() {
    Run(*args);
    grainmere_host::FinishStandardOutput();
  });
}
