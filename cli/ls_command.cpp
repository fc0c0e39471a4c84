#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
#include "jobs/store_jobs.h"
#include "store/snapshot_names.h"

namespace {

struct LsArgs {
  grainmere_host::StoreAddress store;
  bool json = false;
  grainmere_host::FilterChoice filter;
};

void Run(const LsArgs& args) {
  using namespace grainmere_host;
  std::vector<ListedFile> files;
  std::string error;
  if (!ListStore(args.store, !args.filter.noFilter, args.filter.modulePath, &files, &error))
    Fail(error);
  if (args.json) {
    JsonWriter json;
    json.BeginObject();
    json.Key("store");
    json.String(args.store.text);
    json.Key("filter");
    json.Bool(!args.filter.noFilter);
    json.Key("files");
    json.BeginArray();
    for (const ListedFile& file : files) {
      json.BeginObject();
      json.Key("name");
      json.String(file.name);
      json.Key("size");
      json.Number(file.size);
      json.Key("time");
      json.String(FormatUtcTime(file.time));
      json.Key("snapshots");
      json.Number(file.snapshots);
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    std::fputs(json.Text().c_str(), stdout);
    return;
  }
  std::printf("%15s  %-20s  %9s  %s\n", "bytes", "latest (UTC)", "snapshots", "name");
  for (const ListedFile& file : files)
    std::printf("%15llu  %-20s  %9llu  %s\n", static_cast<unsigned long long>(file.size),
                FormatUtcTime(file.time).c_str(), static_cast<unsigned long long>(file.snapshots),
                PrintableName(file.name).c_str());
}

}  // namespace

void RegisterLsCommand(CLI::App& app) {
  auto args = std::make_shared<LsArgs>();
  CLI::App* command = app.add_subcommand("ls", "list a store as the filter shows it");
  grainmere_host::AddStoreOption(command, &args->store, "the store folder");
  command->add_flag("--json", args->json, "print one JSON document on stdout instead of a table");
  grainmere_host::AddFilterOptions(command, &args->filter,
                                   "list the stored files as they are, side files included");
  command->callback([args]() {
    Run(*args);
    grainmere_host::FinishStandardOutput();
  });
}
