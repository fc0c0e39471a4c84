/*
 * Registers the command that writes one stored file to a path: parsing fills the shared arguments,
 * then the callback runs the restore under a progress meter and reports the byte count or passes
 * the error to Fail.
 */
#include <cstdio>
#include <memory>

#include "host/cli/cli_support.h"
#include "host/job_support.h"

namespace {

struct RestoreArgs {
  std::string name;
  std::string store;
  std::string out;
  grainmere_host::FilterChoice filter;
};

}  // namespace

void RegisterRestoreCommand(CLI::App& app) {
  // Options and callback use the arguments after this function has returned, so the callback's
  // copy of the pointer keeps them alive.
  auto args = std::make_shared<RestoreArgs>();
  CLI::App* command = app.add_subcommand("restore", "read a file back out of a store");
  command->add_option("name", args->name, "the file's name in the store")->required();
  command->add_option("--store", args->store, "the store folder")->required();
  command->add_option("-o,--output", args->out, "where to write it (replaced when present)")
      ->required();
  grainmere_host::AddFilterOptions(command, &args->filter,
                                   "read the stored file as it is, without the filter");
  command->callback([args]() {
    using namespace grainmere_host;
    ProgressMeter meter("restore " + args->name);
    uint64_t bytes = 0;
    std::string error;
    bool ok = RestoreFile(args->store, args->name, args->out, !args->filter.noFilter,
                          args->filter.modulePath, meter.Callback(), &bytes, &error);
    meter.Finish();
    // The success line below relies on Fail not returning.
    if (!ok) Fail(error);
    std::printf("restored %s from %s to %s: %llu bytes (%s)\n", args->name.c_str(),
                args->store.c_str(), args->out.c_str(), static_cast<unsigned long long>(bytes),
                FormatBytes(bytes).c_str());
  });
}
