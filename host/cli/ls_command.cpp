/*
 * Registers the ls subcommand, which lists a store's files with their sizes, through the filter
 * module unless --no-filter is given. The options fill an LsArgs that the callback keeps alive
 * until it runs.
 */
#include <cstdio>
#include <memory>

#include "host/cli/cli_support.h"

namespace {

struct LsArgs {
  std::string store;
  grainmere_host::FilterChoice filter;
};

}  // namespace

void RegisterLsCommand(CLI::App& app) {
  auto args = std::make_shared<LsArgs>();
  CLI::App* command = app.add_subcommand("ls", "list a store as the filter shows it");
  command->add_option("--store", args->store, "the store folder")->required();
  grainmere_host::AddFilterOptions(command, &args->filter,
                                   "list the stored files as they are, side files included");
  command->callback([args]() {
    std::vector<grainmere_host::ListedFile> files;
    std::string error;
    // The flag is inverted here, as ListStore is told whether to filter. Fail throws, so a failed
    // listing prints no files.
    if (!grainmere_host::ListStore(args->store, !args->filter.noFilter, args->filter.modulePath,
                                   &files, &error))
      grainmere_host::Fail(error);
    for (const grainmere_host::ListedFile& file : files)
      std::printf("%15llu  %s\n", static_cast<unsigned long long>(file.size), file.name.c_str());
  });
}
