// The cost per piece of the two searches a flush makes for each piece it
// writes, over a whole disk of 256 MiB, 1 GiB and 3 GiB: the extent lookup
// (one extent of 64 KiB per piece, looked up at rising offsets) and the
// grain-table search (every grain of the disk, in file order). Both resume
// where the previous search stopped, so the cost per piece must not grow
// with the disk: the closing table divides the 1 GiB and 3 GiB figures by
// the 256 MiB one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/module_bench.h"
#include "tests/support_sparse_vmdk.h"
#include "vmdk/grain_table.h"
#include "vmdk/handle_context.h"

namespace grainmere {
namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void BM_ExtentLookups(benchmark::State& state) {
  const uint64_t diskBytes = static_cast<uint64_t>(state.range(0)) * kMiB;
  const std::vector<ExtentRecord> extents = EvenExtents(diskBytes, 64 * kKiB);
  ExtentsMapOnDisk map("bench-lookup.map", extents);
  if (!map.Put()) {
    state.SkipWithError("cannot write the extents map");
    return;
  }
  double seconds = 0;
  uint64_t pieces = 0;
  for (auto _ : state) {
    ExtentsMapFile reader(map.path());
    uint64_t tag = 0;
    if (reader.LookupExtent(0, tag) == 0) {  // loads and sorts the file, untimed
      state.SkipWithError("the extents map did not load");
      break;
    }
    const Clock::time_point start = Clock::now();
    uint64_t sum = 0;
    for (const ExtentRecord& e : extents) sum += reader.LookupExtent(e.start + 1, tag);
    const Clock::time_point stop = Clock::now();
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(Seconds(start, stop));
    seconds += Seconds(start, stop);
    pieces += extents.size();
  }
  if (pieces != 0) {
    state.counters["ns_per_piece"] = seconds * 1e9 / static_cast<double>(pieces);
    Note("extent_ns_per_piece_" + std::to_string(state.range(0)) + "MiB", seconds * 1e9 / pieces);
  }
}
BENCHMARK(BM_ExtentLookups)->Arg(256)->Arg(1024)->Arg(3072)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_GrainSearches(benchmark::State& state) {
  const uint64_t diskBytes = static_cast<uint64_t>(state.range(0)) * kMiB;
  testing_support::SparseGeometry geometry;
  geometry.capacitySectors = diskBytes / 512;
  std::vector<uint64_t> grains(diskBytes / (128 * 512));
  for (size_t i = 0; i < grains.size(); ++i) grains[i] = i;
  const testing_support::SparseVmdkImage image(geometry, grains, 3);
  HeaderServingInner inner(image.HeaderRegion());
  Grainmere filter(&inner);
  const uint32_t handle = 0x100;
  const uint64_t firstGrain = image.HeaderRegion().size();
  double seconds = 0;
  uint64_t pieces = 0;
  for (auto _ : state) {
    std::unique_ptr<VmdkHandleContext> context(new VmdkHandleContext());
    CaptureHeader(context.get(), image.HeaderRegion().data(), 512);
    if (LoadGrainWindow(filter.inner, context.get(), handle) != 0) {
      state.SkipWithError("the grain window did not load");
      break;
    }
    const Clock::time_point start = Clock::now();
    uint64_t last = 0;
    for (uint64_t k = 0; k < grains.size(); ++k)
      last = RealToLogicalOffset(filter.inner, filter.Logger(), context.get(), handle, firstGrain + k * image.grainBytes());
    const Clock::time_point stop = Clock::now();
    if (last != (grains.size() - 1) * image.grainBytes()) {
      state.SkipWithError("the last grain was not found");
      break;
    }
    state.SetIterationTime(Seconds(start, stop));
    seconds += Seconds(start, stop);
    pieces += grains.size();
  }
  if (pieces != 0) {
    state.counters["ns_per_piece"] = seconds * 1e9 / static_cast<double>(pieces);
    Note("grain_ns_per_piece_" + std::to_string(state.range(0)) + "MiB", seconds * 1e9 / pieces);
  }
}
BENCHMARK(BM_GrainSearches)->Arg(256)->Arg(1024)->Arg(3072)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
}  // namespace grainmere
