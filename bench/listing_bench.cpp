// ListDirectory of 100,000 records through the filter against the inner
// manager's own listing, which is a plain copy of the array into a fresh
// process-heap array: 40,000 VMDKs as header and image side files, and
// 20,000 other files.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/module_bench.h"
#include "platform/process_heap.h"

namespace grainmere {
namespace bench {
namespace {

constexpr uint32_t kRecords = 100000;

// Inner manager whose listing is built once in the constructor and copied out on request, so the
// filter and the plain copy start from the same records.
class ListingInner final : public testing_support::DroppingInnerManager {
 public:
  ListingInner() {
    // The loop stops on the record count, not on i: the first 40,000 values of i add two records,
    // giving 80,000, and i from 40,000 to 59,999 adds one, ending exactly on 100,000.
    for (uint32_t i = 0; listing_.size() < kRecords; ++i) {
      if (i < 40000) {
        Add("vm" + std::to_string(i) + ".vmdk.hdr", 327680);
        Add("vm" + std::to_string(i) + ".vmdk.img", 1073741824ull + i);
      } else {
        Add("file" + std::to_string(i) + ".dat", i);
      }
    }
  }
  // The caller owns the returned array and must give it back with ProcessHeapRelease. On a failed
  // allocation count is left as it was.
  uint32_t GM_CALL ListDirectory(uint32_t, FileInfoRecord** records, uint32_t* count) override {
    const size_t bytes = listing_.size() * sizeof(FileInfoRecord);
    *records = static_cast<FileInfoRecord*>(ProcessHeapAllocate(bytes));
    if (*records == nullptr) return gm_result::kOutOfMemory;
    std::memcpy(*records, listing_.data(), bytes);
    *count = static_cast<uint32_t>(listing_.size());
    return gm_result::kSuccess;
  }

 private:
  void Add(const std::string& name, uint64_t size) {
    FileInfoRecord r;
    // Gives the bytes that the name and size do not cover a fixed value, so the memcpy of the
    // listing reads no uninitialised data.
    std::memset(r.bytes, 0x11, sizeof(r.bytes));
    WideString wide = testing_support::W(name);
    r.SetName(wide.data(), wide.size());
    r.SetSize(size);
    listing_.push_back(r);
  }
  std::vector<FileInfoRecord> listing_;
};

void BM_ListingCopy(benchmark::State& state) {
  ListingInner inner;
  for (auto _ : state) {
    FileInfoRecord* records = nullptr;
    uint32_t count = 0;
    inner.ListDirectory(0, &records, &count);
    benchmark::DoNotOptimize(records);
    ProcessHeapRelease(records);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_ListingCopy)->Unit(benchmark::kMillisecond);

void BM_ListDirectoryThroughFilter(benchmark::State& state) {
  ListingInner inner;
  Grainmere filter(&inner);
  for (auto _ : state) {
    FileInfoRecord* records = nullptr;
    uint32_t count = 0;
    filter.ListDirectory(0, &records, &count);
    // Each header and image pair should come back as one record, so 100,000 records shrink to
    // 60,000; another count means the timing covers different work.
    if (count != kRecords - 40000) {
      state.SkipWithError("the listing was not merged");
      // The break skips the release at the end of the loop body, so the array is released here.
      ProcessHeapRelease(records);
      break;
    }
    benchmark::DoNotOptimize(records);
    ProcessHeapRelease(records);
  }
  // Counts the records fed in rather than the 60,000 returned, which keeps items per second
  // comparable with the plain copy.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_ListDirectoryThroughFilter)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
}  // namespace grainmere
