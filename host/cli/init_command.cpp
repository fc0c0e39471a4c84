/*
 * Registers the init subcommand, which creates a store with the chosen chunker and reports it
 * unless told to be quiet. The callback shares ownership of the InitArgs that the options fill,
 * since parsing happens after registration returns.
 */
#include <cstdio>
#include <memory>

#include "host/cli/cli_support.h"

namespace {

struct InitArgs {
  std::string store;
  std::string chunker = "fixed";
  bool quiet = false;
};

}  // namespace

void RegisterInitCommand(CLI::App& app) {
  auto args = std::make_shared<InitArgs>();
  CLI::App* command = app.add_subcommand(
      "init", "make a new, empty store (folders 0700, files 0600); a store whose making was "
              "cut short is made again");
  command->add_option("--store", args->store, "the store folder (new or empty)")->required();
  command->add_option("--chunker", args->chunker, "how the store cuts chunks: fixed or cdc")
      ->check(CLI::IsMember({"fixed", "cdc"}));
  command->add_flag("-q,--quiet", args->quiet, "print errors only");
  command->callback([args]() {
    grainmere_host::ChunkerKind chunker;
    // The result needs no check: IsMember admits just the two names this parses, and the default
    // is one of them.
    grainmere_host::ParseChunkerName(args->chunker, &chunker);
    std::string error;
    if (!grainmere_host::CreateStore(args->store, chunker, &error)) grainmere_host::Fail(error);
    if (!args->quiet)
      std::printf("made store %s (chunker %s)\n",
                  grainmere_host::PrintableName(args->store).c_str(), args->chunker.c_str());
  });
}
