// grainmere snapshots [NAME] --store PLACE [--json]: the snapshots of the
// store, or of one name, oldest first.
#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
#include "jobs/repository_jobs.h"
#include "store/snapshot_names.h"

namespace {

// The parsed command line, except for all, which the command's callback works out before it calls
// Run.
struct SnapshotsArgs {
  std::string name;
  bool all = true;  // no name given: every snapshot of the store
  grainmere_host::StoreAddress store;
  bool json = false;
};

void Run(const SnapshotsArgs& args) {
  using namespace grainmere_host;
  std::vector<SnapshotInfo> snapshots;
  std::string error;
  // Both calls fill the same vector, so the output code below is shared; args.all alone decides
  // whether the name is looked at.
  bool listed = args.all ? ListAllSnapshots(args.store, &snapshots, &error)
                         : ListSnapshotsOf(args.store, args.name, &snapshots, &error);
  if (!listed) Fail(error);
  // An empty list still gives a valid document here, an empty array, rather than the table's "no
  // snapshots" line.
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
      // The key "source" is written either way, with null for an unknown origin, so a reader of
      // the JSON can count on finding it.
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
      // This sits beside "source", not inside it, so it is present even when the source is null.
      json.Key("changed_while_read");
      json.Bool(snapshot.origin.changedWhileRead);
      json.EndObject();
    }
    json.EndArray();
    std::fputs(json.Text().c_str(), stdout);
    return;
  }
  // Each row ends with the disk the snapshot was read from; with every
  // name's snapshots, the name comes before it.
  if (args.all)
    std::printf("%10s  %-20s  %15s  %s  %s\n", "id", "time (UTC)", "bytes", "name", "source");
  else
    std::printf("%10s  %-20s  %15s  %s\n", "id", "time (UTC)", "bytes", "source");
  for (const SnapshotInfo& snapshot : snapshots) {
    // Made before snapshots recorded the disk they were read from.
    std::string source = snapshot.originKnown
                             ? PrintableName(snapshot.origin.host + ":" + snapshot.origin.path)
                             : "unknown";
    // The order of these two steps sets the layout: the mark is added at the end first, then the
    // name goes in front, giving "name  host:path  (changed while read)".
    if (snapshot.origin.changedWhileRead) source += "  (changed while read)";
    if (args.all) source = PrintableName(snapshot.name) + "  " + source;
    // The name has no column of its own in the format; it travels inside the last string, with two
    // spaces that match the header's. Name and source have no fixed width, so they must stay last.
    std::printf("%10lld  %-20s  %15llu  %s\n", static_cast<long long>(snapshot.id),
                FormatUtcTime(snapshot.time).c_str(),
                static_cast<unsigned long long>(snapshot.size), source.c_str());
  }
  // With a single name, an empty list prints the header alone.
  if (args.all && snapshots.empty())
    std::printf("(no snapshots in %s)\n", PrintableName(args.store.text).c_str());
}

}  // namespace

void RegisterSnapshotsCommand(CLI::App& app) {
  // Shared with the callback, because the options write into it after this function has returned.
  auto args = std::make_shared<SnapshotsArgs>();
  CLI::App* command = app.add_subcommand(
      "snapshots", "list the snapshots of the store, or of one name, oldest first");
  // The option itself is kept, since the callback later asks it whether a name was given.
  CLI::Option* name = command->add_option(
      "name", args->name, "the name as ls shows it (default: every name, each row naming its own)")
                           ->transform(grainmere_host::NameAsListed());
  grainmere_host::AddStoreOption(command, &args->store, "the store folder");
  command->add_flag("--json", args->json,
                    "print a JSON array of {id, name, time, size, files, source, "
                    "changed_while_read} instead of a table");
  // The count is known only once parsing is done, so all is set here and not at registration.
  // Counting uses of the option, rather than testing for an empty string, tells a name left out
  // from an empty one.
  command->callback([args, name]() {
    args->all = name->count() == 0;
    Run(*args);
    // Called here rather than in Run so that it follows both the JSON branch's early return and
    // the table.
    grainmere_host::FinishStandardOutput();
  });
}
