/*
 * Registers the command that prints a store's sizes as a table: the callback reads the figures in
 * one call, then prints a heading, a row per file and a total row in columns of matching width.
 */
#include <cstdio>
#include <memory>

#include "host/cli/cli_support.h"
#include "host/job_support.h"

namespace {

// With no stored bytes the result is 0.0 instead of a division by zero; 300 logical over 100
// stored gives 3, printed as 3.00x.
double Ratio(uint64_t logical, uint64_t stored) {
  return stored == 0 ? 0.0 : static_cast<double>(logical) / static_cast<double>(stored);
}

}  // namespace

void RegisterStatsCommand(CLI::App& app) {
  // Shared so that the path outlives this function: parsing writes it later and the callback then
  // reads it.
  auto store = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand(
      "stats", "logical bytes, stored bytes, chunks and dedup ratio, per file and in total");
  command->add_option("--store", *store, "the store folder")->required();
  command->callback([store]() {
    using namespace grainmere_host;
    StoreStats stats;
    std::string error;
    if (!ReadStoreStats(*store, &stats, &error)) Fail(error);
    std::printf("store %s (chunker %s)\n", store->c_str(), ChunkerName(stats.chunker));
    std::printf("%15s %15s %10s %10s %8s  %s\n", "logical", "stored", "chunks", "distinct", "dedup",
                "name");
    for (const FileStats& file : stats.files) {
      std::printf("%15llu %15llu %10llu %10llu %7.2fx  %s\n",
                  static_cast<unsigned long long>(file.logicalBytes),
                  static_cast<unsigned long long>(file.storedBytes),
                  static_cast<unsigned long long>(file.chunks),
                  static_cast<unsigned long long>(file.distinctChunks),
                  Ratio(file.logicalBytes, file.storedBytes), file.name.c_str());
    }
    // The total has no distinct count; the empty string still fills ten places, so the later
    // columns stay aligned.
    std::printf("%15llu %15llu %10llu %10s %7.2fx  total (%s logical, %s stored, %s in packs)\n",
                static_cast<unsigned long long>(stats.logicalBytes),
                static_cast<unsigned long long>(stats.storedBytes),
                static_cast<unsigned long long>(stats.chunks), "", stats.DedupRatio(),
                FormatBytes(stats.logicalBytes).c_str(), FormatBytes(stats.storedBytes).c_str(),
                FormatBytes(stats.packBytes).c_str());
  });
}
