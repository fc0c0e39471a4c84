// grainmere snapshots NAME --store DIR [--json]: a name's snapshots, oldest
// first.
#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
#include "jobs/repository_jobs.h"
#include "store/snapshot_names.h"

namespace {

struct SnapshotsArgs {
  std::string name;
  std::string store;
  bool json = false;
};

void Run(const SnapshotsArgs& args) {
  using namespace grainmere_host;
  std::vector<SnapshotInfo> snapshots;
  std::string error;
  if (!ListSnapshotsOf(args.store, args.name, &snapshots, &error)) Fail(error);
  if (args.json) {
    JsonWriter json;
    json.BeginArray();
    for (const SnapshotInfo& snapshot : snapshots) {
      json.BeginObject();
      json.Key("id");
      json.Number(snapshot.id);
      json.Key("name");
      json.String(snapshot.name);
      json.Key("time");
      json.String(FormatUtcTime(snapshot.time));
      json.Key("size");
      json.Number(snapshot.size);
      json.Key("files");
      json.Number(static_cast<uint64_t>(snapshot.files));
      json.Key("source");
      if (snapshot.originKnown) {
        json.BeginObject();
        json.Key("host");
        json.String(snapshot.origin.host);
        json.Key("path");
        json.String(snapshot.origin.path);
        json.EndObject();
      } else {
        json.Null();
      }
      json.Key("changed_while_read");
      json.Bool(snapshot.origin.changedWhileRead);
      json.EndObject();
    }
    json.EndArray();
    std::fputs(json.Text().c_str(), stdout);
    return;
  }
  std::printf("%10s  %-20s  %15s  %s\n", "id", "time (UTC)", "bytes", "source");
  for (const SnapshotInfo& snapshot : snapshots) {
    // Made before snapshots recorded the disk they were read from.
    std::string source = snapshot.originKnown
                             ? PrintableName(snapshot.origin.host + ":" + snapshot.origin.path)
                             : "unknown";
    if (snapshot.origin.changedWhileRead) source += "  (changed while read)";
    std::printf("%10lld  %-20s  %15llu  %s\n", static_cast<long long>(snapshot.id),
                FormatUtcTime(snapshot.time).c_str(),
                static_cast<unsigned long long>(snapshot.size), source.c_str());
  }
}

}  // namespace

void RegisterSnapshotsCommand(CLI::App& app) {
  auto args = std::make_shared<SnapshotsArgs>();
  CLI::App* command = app.add_subcommand("snapshots", "list the snapshots of a name, oldest first");
  command->add_option("name", args->name, "the name as ls shows it")->required();
  command->add_option("--store", args->store, "the store folder")->required();
  command->add_flag("--json", args->json,
                    "print a JSON array of {id, name, time, size, files, source, "
                    "changed_while_read} instead of a table");
  command->callback([args]() {
    Run(*args);
    grainmere_host::FinishStandardOutput();
  });
}
