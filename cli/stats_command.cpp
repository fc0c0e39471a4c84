/*
 * Reports how much a store saves, step by step from logical bytes to bytes after dedup to bytes
 * stored. Run fetches one StoreStats and prints it either as JSON, through WriteFigures, or as a
 * table, through PrintRow. Both take the same three byte counts and derive their ratios with
 * Ratio, so the two outputs agree on what each ratio means. The files and the total pass through
 * the same helpers.
 */
#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
#include "jobs/job_support.h"
#include "jobs/store_jobs.h"

namespace {

// Filled by the option parser before the callback passes it to Run.
struct StatsArgs {
  grainmere_host::StoreAddress store;
  bool json = false;
};

// A zero denominator yields 0, so an empty store shows 0.00x instead of infinity or NaN. With 300
// logical bytes, 100 after dedup and 50 stored, the three ratios are 3, 2 and 6: the overall ratio
// is the product of the other two.
double Ratio(uint64_t numerator, uint64_t denominator) {
  return denominator == 0 ? 0.0 : static_cast<double>(numerator) / static_cast<double>(denominator);
}

// One row of the table: the bytes at each step, from the file's size to
// what its chunks take in the packs.
void PrintRow(const char* label, uint64_t logical, uint64_t afterDedup, uint64_t stored,
              const std::string& name) {
  using grainmere_host::FormatBytes;
  std::printf("%-6s %12s %12s %12s %7.2fx %7.2fx %7.2fx  %s\n", label,
              FormatBytes(logical).c_str(), FormatBytes(afterDedup).c_str(),
              FormatBytes(stored).c_str(), Ratio(logical, afterDedup), Ratio(afterDedup, stored),
              Ratio(logical, stored), name.c_str());
}

// Adds its six keys to an object the caller has already opened and will close. Files and the total
// both use it, so their figures carry the same key names.
void WriteFigures(grainmere_host::JsonWriter* json, uint64_t logical, uint64_t afterDedup,
                  uint64_t stored) {
  json->Key("logical_bytes");
  json->Number(logical);
  json->Key("after_dedup_bytes");
  json->Number(afterDedup);
  json->Key("stored_bytes");
  json->Number(stored);
  json->Key("dedup_ratio");
  json->Number(Ratio(logical, afterDedup), 4);
  json->Key("compression_ratio");
  json->Number(Ratio(afterDedup, stored), 4);
  json->Key("overall_ratio");
  json->Number(Ratio(logical, stored), 4);
}

void Run(const StatsArgs& args) {
  using namespace grainmere_host;
  StoreStats stats;
  std::string error;
  // The code below uses stats without another test, so it depends on Fail ending the command.
  if (!ReadStoreStats(args.store, &stats, &error)) Fail(error);
  if (args.json) {
    JsonWriter json;
    json.BeginObject();
    json.Key("store");
    json.String(args.store.text);
    json.Key("backend");
    json.String(DescribeBackend(args.store));
    json.Key("chunker");
    json.String(ChunkerName(stats.chunker));
    json.Key("compression");
    json.String(CompressionName(stats.compression));
    json.Key("files");
    json.BeginArray();
    // Each file becomes one object in the array, in the order ReadStoreStats returned them.
    for (const FileStats& file : stats.files) {
      json.BeginObject();
      json.Key("name");
      json.String(file.name);
      WriteFigures(&json, file.logicalBytes, file.distinctBytes, file.storedBytes);
      json.Key("chunks");
      json.Number(file.chunks);
      json.Key("distinct_chunks");
      json.Number(file.distinctChunks);
      json.EndObject();
    }
    json.EndArray();
    json.Key("total");
    json.BeginObject();
    // The totals are taken from StoreStats as they stand, not added up from the files above; here
    // chunkBytes plays the part that distinctBytes plays for a file.
    WriteFigures(&json, stats.logicalBytes, stats.chunkBytes, stats.storedBytes);
    json.Key("chunks");
    json.Number(stats.chunks);
    // This counts whole packs, including entry headers and entries no snapshot uses, so it should
    // not be expected to equal stored_bytes.
    json.Key("pack_bytes");
    json.Number(stats.packBytes);
    json.EndObject();
    json.EndObject();
    std::fputs(json.Text().c_str(), stdout);
    return;
  }
  // PrintableName is applied to names in the table but not in the JSON, which gets the raw text.
  std::printf("store %s (chunker %s, compression %s)\n", PrintableName(args.store.text).c_str(),
              ChunkerName(stats.chunker), CompressionName(stats.compression).c_str());
  std::printf("kept in %s\n", PrintableName(DescribeBackend(args.store)).c_str());
  // Dedup: logical bytes over the distinct chunks' bytes; compression:
  // those over what they take compressed; overall: both together.
  std::printf("%-6s %12s %12s %12s %8s %8s %8s  %s\n", "", "logical", "after dedup", "stored",
              "dedup", "compress", "overall", "name");
  for (const FileStats& file : stats.files)
    PrintRow("file", file.logicalBytes, file.distinctBytes, file.storedBytes,
             PrintableName(file.name));
  // The total has no file name, so its last column carries the counts of files and distinct chunks
  // instead.
  PrintRow("total", stats.logicalBytes, stats.chunkBytes, stats.storedBytes,
           "(" + Counted(stats.files.size(), "file") + ", " +
               Counted(stats.chunks, "distinct chunk") + ")");
  std::printf(
      "packs: %s (%llu bytes), the entries' headers and any entries no snapshot "
      "uses included\n",
      FormatBytes(stats.packBytes).c_str(), static_cast<unsigned long long>(stats.packBytes));
}

}  // namespace

void RegisterStatsCommand(CLI::App& app) {
  // Held by the callback as well, so the fields the options point to outlive this function.
  auto args = std::make_shared<StatsArgs>();
  CLI::App* command = app.add_subcommand(
      "stats",
      "bytes per file and in total: logical, after dedup and stored (compressed), with the "
      "dedup and compression ratios apart");
  grainmere_host::AddStoreOption(command, &args->store, "the store folder");
  command->add_flag("--json", args->json, "print one JSON document on stdout instead of a table");
  // Standard output is finished after Run so that both the table and the JSON branch, which
  // returns early, are covered.
  command->callback([args]() {
    Run(*args);
    grainmere_host::FinishStandardOutput();
  });
}
