// Memory held by each open write-mode handle, for VMDKs of 64 MiB, 3 GiB
// and 100 GiB: the heap in use (glibc's mallinfo2, arena and mapped blocks)
// with four handles open, each past its header region and one flush of
// data (so both staging buffers and the grain-table window are in use),
// less the heap in use before they were opened, divided by four. The
// closing table divides it by 2 MiB + 128 KiB.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/module_bench.h"
#include "tests/support_sparse_vmdk.h"

namespace grainmere {
namespace bench {
namespace {

constexpr int kHandles = 4;

double HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

void BM_WriteHandleMemory(benchmark::State& state) {
  const uint64_t diskBytes = static_cast<uint64_t>(state.range(0)) * kMiB;
  testing_support::SparseGeometry geometry;
  geometry.capacitySectors = diskBytes / 512;
  std::vector<uint64_t> grains(64);
  for (size_t i = 0; i < grains.size(); ++i) grains[i] = i;
  const testing_support::SparseVmdkImage image(geometry, grains, 4);
  HeaderServingInner inner(image.HeaderRegion());
  Grainmere filter(&inner);
  std::vector<std::unique_ptr<ExtentsMapOnDisk>> maps;
  std::vector<WideString> names;
  for (int i = 0; i < kHandles; ++i) {
    maps.emplace_back(new ExtentsMapOnDisk("bench-memory-" + std::to_string(i) + ".map",
                                           EvenExtents(diskBytes, kMiB)));
    names.push_back(testing_support::W("memory" + std::to_string(i) + ".vmdk"));
    if (!maps.back()->Put() || !Register(filter, 10 + i, names.back(), *maps.back())) {
      state.SkipWithError("cannot register the VMDKs");
      return;
    }
  }
  const std::vector<uint8_t> data(kMiB, 0x33);
  double perHandle = 0;
  for (auto _ : state) {
    const double before = HeapInUse();
    uint32_t handles[kHandles] = {};
    for (int i = 0; i < kHandles; ++i) {
      uint32_t count = 0;
      bool ok = OpenFile(filter, names[i], 2, &handles[i]) == 0;
      const std::vector<uint8_t>& header = image.HeaderRegion();
      ok = ok && filter.Write(handles[i], 0, 0, static_cast<uint32_t>(header.size()), header.data(),
                              &count) == 0;
      for (uint64_t k = 0; ok && k < 3; ++k) {
        const uint64_t at = header.size() + k * kMiB;
        ok = filter.Write(handles[i], static_cast<uint32_t>(at), 0, kMiB, data.data(), &count) == 0;
      }
      if (!ok) state.SkipWithError("a write-mode handle did not take its data");
    }
    perHandle = (HeapInUse() - before) / kHandles;
    for (uint32_t h : handles)
      if (h != 0) filter.Close(h, 0);
  }
  state.counters["bytes_per_handle"] = perHandle;
  Note("handle_bytes_" + std::to_string(state.range(0)) + "MiB", perHandle);
  Note("handle_bytes_expected", static_cast<double>(2 * kMiB + 128 * kKiB));
}
BENCHMARK(BM_WriteHandleMemory)->Arg(64)->Arg(3072)->Arg(102400)->Iterations(1);

}  // namespace
}  // namespace bench
}  // namespace grainmere
