// The write path's cost per write against memcpy of the same bytes: a VMDK
// of a 1 GiB disk (every grain stored, extents of 1 MiB) written front to
// back through the filter over an inner manager that drops every write, in
// writes of 4 KiB, 64 KiB and 1 MiB. Each write is staged (one copy) and
// every stretch is mapped through the grain tables and cut at extent
// changes when it goes out, as in a real backup.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/module_bench.h"
#include "tests/support_sparse_vmdk.h"

namespace grainmere {
namespace bench {
namespace {

constexpr uint32_t kKey = 1;

struct WriteRig {
  WriteRig()
      : image(Geometry(), AllGrains(), 1),
        inner(image.HeaderRegion()),
        filter(&inner),
        map("bench-write.map", EvenExtents(kGiB, kMiB)),
        name(testing_support::W("bench.vmdk")),
        data(kMiB, 0x5A) {}

  static testing_support::SparseGeometry Geometry() {
    testing_support::SparseGeometry g;
    g.capacitySectors = kGiB / 512;
    return g;
  }
  static std::vector<uint64_t> AllGrains() {
    std::vector<uint64_t> grains(kGiB / (128 * 512));
    for (size_t i = 0; i < grains.size(); ++i) grains[i] = i;
    return grains;
  }

  // Opens the VMDK in write mode and writes its header region; then the
  // next write is the first byte of disk data.
  bool Begin() {
    if (handle != 0) filter.Close(handle, 0);
    if (OpenFile(filter, name, 2, &handle) != 0) return false;
    uint32_t count = 0;
    const std::vector<uint8_t>& header = image.HeaderRegion();
    if (filter.Write(handle, 0, 0, static_cast<uint32_t>(header.size()), header.data(), &count) != 0)
      return false;
    position = header.size();
    return true;
  }

  testing_support::SparseVmdkImage image;
  HeaderServingInner inner;
  Grainmere filter;
  ExtentsMapOnDisk map;
  WideString name;
  std::vector<uint8_t> data;
  uint32_t handle = 0;
  uint64_t position = 0;
};

void BM_WritePath(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  WriteRig rig;
  if (!rig.map.Put() || !Register(rig.filter, kKey, rig.name, rig.map) || !rig.Begin()) {
    state.SkipWithError("cannot register and open the VMDK");
    return;
  }
  const uint64_t end = rig.image.FileSize();
  for (auto _ : state) {
    if (rig.position + size > end) {
      state.PauseTiming();
      bool ok = rig.Begin();
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError("cannot reopen the VMDK");
        break;
      }
    }
    uint32_t count = 0;
    uint32_t r = rig.filter.Write(rig.handle, static_cast<uint32_t>(rig.position),
                                  static_cast<uint32_t>(rig.position >> 32), size, rig.data.data(),
                                  &count);
    if (r != 0) {
      state.SkipWithError("a write failed");
      break;
    }
    rig.position += size;
  }
  if (rig.handle != 0) rig.filter.Close(rig.handle, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_WritePath)->Arg(4096)->Arg(65536)->Arg(1048576);

// The same bytes copied the way staging lays them down: filling one 1 MiB
// area front to back, then the other.
void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from(kMiB, 0x5A), areas[2] = {std::vector<uint8_t>(kMiB, 0), std::vector<uint8_t>(kMiB, 0)};
  size_t at = 0, area = 0;
  for (auto _ : state) {
    if (at + size > kMiB) {
      at = 0;
      area ^= 1;
    }
    std::memcpy(areas[area].data() + at, from.data(), size);
    benchmark::DoNotOptimize(areas[area].data());
    benchmark::ClobberMemory();
    at += size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(65536)->Arg(1048576);

}  // namespace
}  // namespace bench
}  // namespace grainmere
