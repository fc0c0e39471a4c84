#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
#include "jobs/store_jobs.h"

namespace {

struct InitArgs {
  grainmere_host::StoreAddress store;
  std::string chunker = "cdc";
  uint32_t minSegment = grainmere_host::kDefaultMinSegment;
  grainmere_host::Compression compression;
  bool compressionGiven = false;
  bool quiet = false;
  bool json = false;
};

}  // namespace

void RegisterInitCommand(CLI::App& app) {
  auto args = std::make_shared<InitArgs>();
  CLI::App* command = app.add_subcommand(
      "init", "make a new, empty store (folders 0700, files 0600); a store whose making was "
              "cut short is made again");
  grainmere_host::AddStoreOption(command, &args->store, "the store folder (new or empty)");
  command
      ->add_option("--chunker", args->chunker,
                   "how the store cuts chunks: cdc (content-defined, the default) or fixed")
      ->check(CLI::IsMember({"fixed", "cdc"}));
  command->add_option("--min-segment", args->minSegment,
                      "the filter's minimum segment size in bytes for this store's backups "
                      "and restores (default 4096)");
  grainmere_host::AddCompressionOption(
      command,
      "how the store compresses chunks, kept with it for every backup: zstd:N with N from 1 "
      "(fastest) to 19 (smallest), or none (default zstd:" +
          std::to_string(grainmere_host::kDefaultZstdLevel) + ")",
      &args->compression, &args->compressionGiven);
  command->add_flag("-q,--quiet", args->quiet, "print errors only");
  command->add_flag("--json", args->json, "print what was made as one JSON document on stdout");
  command->callback([args]() {
    grainmere_host::ChunkerKind chunker;
    grainmere_host::ParseChunkerName(args->chunker, &chunker);
    std::string error;
    if (!grainmere_host::CreateStore(args->store, chunker, &error, args->minSegment,
                                     args->compression))
      grainmere_host::Fail(error);
    if (args->json) {
      grainmere_host::JsonWriter json;
      json.BeginObject();
      json.Key("store");
      json.String(args->store.text);
      json.Key("chunker");
      json.String(args->chunker);
      json.Key("min_segment");
      json.Number(static_cast<uint64_t>(args->minSegment));
      json.Key("compression");
      json.String(grainmere_host::CompressionName(args->compression));
      json.EndObject();
      std::fputs(json.Text().c_str(), stdout);
    } else if (!args->quiet) {
      std::printf("made store %s (chunker %s, minimum segment %u, compression %s)\n",
                  grainmere_host::PrintableName(args->store.text).c_str(), args->chunker.c_str(),
                  static_cast<unsigned>(args->minSegment),
                  grainmere_host::CompressionName(args->compression).c_str());
    }
  });
}
