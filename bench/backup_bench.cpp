// Backup throughput through the store with the filter against the plain
// path, measured in one run on the same VMDKs: both generations of the
// demonstration's guest backed up into a fresh store per iteration, for
// both chunkers. After the benchmarks it prints the filter's throughput as
// a ratio to the plain path's and the dedup ratios of both.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "demo/demo_disk.h"
#include "demo/demo_guest.h"
#include "jobs/backup_job.h"
#include "jobs/store_jobs.h"

namespace {

using grainmere::demo::GuestDisk;
using grainmere_host::ChunkerKind;

// The disks all benchmarks back up, made once in main().
std::vector<GuestDisk>* disks = nullptr;
std::string scratchPath;

// What each way measured, for the summary: bytes, seconds, last ratio.
struct Measured {
  double bytes = 0;
  double seconds = 0;
  double dedupRatio = 0;
};
// Filled by BM_Backup and read by PrintSummary. A pair that never ran reads as zeros there,
// because operator[] creates it.
std::map<std::pair<int, bool>, Measured> measured;  // (chunker, filter)

// Each iteration backs up all the disks into one new store and reports the sum of the times the
// backups measured themselves, so creating the store and reading its statistics are not counted. A
// failure ends the benchmark before that round is added to the totals.
void BM_Backup(benchmark::State& state) {
  const ChunkerKind chunker = state.range(0) == 0 ? ChunkerKind::kFixed : ChunkerKind::kCdc;
  const bool filter = state.range(1) != 0;
  // The reference stays good while other pairs are added, as std::map does not move its elements.
  Measured& out = measured[{static_cast<int>(state.range(0)), filter}];
  int round = 0;
  for (auto _ : state) {
    // The round number gives each iteration its own store; in a reused one the chunks would
    // already be present and the later rounds would measure something else.
    const std::string store = scratchPath + "/store-" + grainmere_host::ChunkerName(chunker) +
                              (filter ? "-filter-" : "-plain-") + std::to_string(round++);
    std::string error;
    if (!grainmere_host::CreateStore(store, chunker, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    double seconds = 0;
    uint64_t bytes = 0;
    // The disks go into the same store one after the other, so the dedup ratio covers what the
    // generations share.
    for (const GuestDisk& disk : *disks) {
      grainmere_host::BackupOptions options;
      options.storeDir = store;
      options.vmdkPath = disk.vmdk;
      options.nameInStore = "guest-gen" + std::to_string(disk.number) + ".vmdk";
      options.extentsMapPath = filter ? disk.map : std::string();
      options.useFilter = filter;
      options.createChunker = chunker;
      options.chunkerGiven = true;
      grainmere_host::BackupReport report;
      if (!grainmere_host::BackupVmdk(options, &report, &error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      seconds += report.seconds;
      bytes += report.bytes;
    }
    grainmere_host::StoreStats stats;
    if (!grainmere_host::ReadStoreStats(store, &stats, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    // UseManualTime makes the library take this value as the iteration's time, so each completed
    // iteration has to set it.
    state.SetIterationTime(seconds);
    out.bytes += static_cast<double>(bytes);
    out.seconds += seconds;
    // Bytes and seconds add up over the rounds, while the ratio is that of the last store alone.
    out.dedupRatio = stats.DedupRatio();
    state.counters["dedup_ratio"] = stats.DedupRatio();
    // SetBytesProcessed replaces the count, so the earlier rounds' bytes are added back in.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(bytes));
  }
}
// The first argument picks the chunker (0 fixed, 1 cdc), the second the filter (0 off, 1 on),
// giving four runs of three rounds each.
BENCHMARK(BM_Backup)
    ->ArgNames({"cdc", "filter"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Bytes per second over all rounds; 0 when nothing was timed, which also guards the division in
// PrintSummary.
double Rate(const Measured& m) { return m.seconds > 0 ? m.bytes / m.seconds : 0; }

void PrintSummary() {
  std::printf("\n%-8s %14s %14s %16s %14s %14s\n", "chunker", "plain MiB/s", "filter MiB/s",
              "filter / plain", "plain dedup", "filter dedup");
  for (int chunker = 0; chunker < 2; ++chunker) {
    const Measured& plain = measured[{chunker, false}];
    const Measured& with = measured[{chunker, true}];
    // Above 1 the filter path was faster: 150 MiB/s against a plain 200 prints 0.75. Without a
    // plain rate it prints 0.
    const double ratio = Rate(plain) > 0 ? Rate(with) / Rate(plain) : 0;
    std::printf("%-8s %14.1f %14.1f %16.2f %14.2f %14.2f\n", chunker == 0 ? "fixed" : "cdc",
                Rate(plain) / (1024.0 * 1024.0), Rate(with) / (1024.0 * 1024.0), ratio,
                plain.dedupRatio, with.dedupRatio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  grainmere::demo::ScratchFolder scratch("", false);
  if (scratch.Path().empty()) {
    std::fprintf(stderr, "backup bench: cannot make a scratch folder\n");
    return 1;
  }
  scratchPath = scratch.Path();
  const grainmere::demo::GuestPlan plan = grainmere::demo::PlanGuest(1);
  std::vector<GuestDisk> made(2);
  made[0].number = 1;
  made[0].files = plan.first;
  made[1].number = 2;
  made[1].files = plan.second;
  // The disks are made before any benchmark starts, so their cost is in no timing and every run
  // reads the same files.
  for (GuestDisk& disk : made) {
    std::string error;
    if (!grainmere::demo::MakeGuestDisk(scratch.Path(), &disk, &error)) {
      std::fprintf(stderr, "backup bench: %s\n", error.c_str());
      return 1;
    }
  }
  // The benchmarks reach the disks through this pointer to a local vector, so they must run before
  // main returns.
  disks = &made;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
