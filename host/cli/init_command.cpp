#include <cstdio>
#include <memory>

#include "host/cli/cli_support.h"

namespace {

struct InitArgs {
  std::string store;
  std::string chunker = "fixed";
};

}  // namespace

void RegisterInitCommand(CLI::App& app) {
  auto args = std::make_shared<InitArgs>();
  CLI::App* command = app.add_subcommand("init", "make a new, empty store");
  command->add_option("--store", args->store, "the store folder (new or empty)")->required();
  command->add_option("--chunker", args->chunker, "how the store cuts chunks: fixed or cdc")
      ->check(CLI::IsMember({"fixed", "cdc"}));
  command->callback([args]() {
    grainmere_host::ChunkerKind chunker;
    grainmere_host::ParseChunkerName(args->chunker, &chunker);
    std::string error;
    if (!grainmere_host::CreateStore(args->store, chunker, &error)) grainmere_host::Fail(error);
    std::printf("made store %s (chunker %s)\n", args->store.c_str(), args->chunker.c_str());
  });
}
