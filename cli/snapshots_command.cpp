// grainmere snapshots [NAME] --store DIR [--json]: the snapshots of the
// store, or of one name, oldest first.
#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
#include "jobs/repository_jobs.h"
#include "store/snapshot_names.h"

namespace {

struct SnapshotsArgs {
  std::string name;
  bool all = true;  // no name given: every snapshot of the store
  std::string store;
  bool json = false;
};

void Run(const SnapshotsArgs& args) {
  using namespace grainmere_host;
  std::vector<SnapshotInfo> snapshots;
  std::string error;
  bool listed = args.all ? ListAllSnapshots(args.store, &snapshots, &error)
                         : ListSnapshotsOf(args.store, args.name, &snapshots, &error);
  if (!listed) Fail(error);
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
      json.EndObject();
    }
    json.EndArray();
    std::fputs(json.Text().c_str(), stdout);
    return;
  }
  if (args.all) {
    // Every name's snapshots, each row with its name; a snapshot's source
    // follows the name once the store records it.
    std::printf("%10s  %-20s  %15s  %s\n", "id", "time (UTC)", "bytes", "name");
    for (const SnapshotInfo& snapshot : snapshots) {
      std::printf("%10lld  %-20s  %15llu  %s\n", static_cast<long long>(snapshot.id),
                  FormatUtcTime(snapshot.time).c_str(),
                  static_cast<unsigned long long>(snapshot.size),
                  PrintableName(snapshot.name).c_str());
    }
    if (snapshots.empty()) std::printf("(no snapshots in %s)\n", PrintableName(args.store).c_str());
    return;
  }
  std::printf("%10s  %-20s  %15s\n", "id", "time (UTC)", "bytes");
  for (const SnapshotInfo& snapshot : snapshots) {
    std::printf("%10lld  %-20s  %15llu\n", static_cast<long long>(snapshot.id),
                FormatUtcTime(snapshot.time).c_str(),
                static_cast<unsigned long long>(snapshot.size));
  }
}

}  // namespace

void RegisterSnapshotsCommand(CLI::App& app) {
  auto args = std::make_shared<SnapshotsArgs>();
  CLI::App* command = app.add_subcommand(
      "snapshots", "list the snapshots of the store, or of one name, oldest first");
  CLI::Option* name = command->add_option(
      "name", args->name, "the name as ls shows it (default: every name, each row naming its own)")
                           ->transform(grainmere_host::NameAsListed());
  grainmere_host::AddStoreOption(command, &args->store, "the store folder");
  command->add_flag("--json", args->json,
                    "print a JSON array of {id, name, time, size, files} instead of a table");
  command->callback([args, name]() {
    args->all = name->count() == 0;
    Run(*args);
    grainmere_host::FinishStandardOutput();
  });
}
