// The module benchmarks' shared pieces and their main: runs every
// benchmark, then prints each figure as a ratio against the baseline that
// the same run measured.
#include "bench/module_bench.h"

#include "extents/registered_name_lookup.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "tests/support_registration.h"

namespace grainmere {
namespace bench {

// Serves reads from served_ whatever the handle. With 1,000 bytes served, a read of 512 at offset
// 900 yields 100 bytes; a read at or past the end succeeds with a count of 0 and leaves the buffer
// alone.
uint32_t HeaderServingInner::Read(uint32_t, uint32_t offsetLow, uint32_t offsetHigh,
                                  uint32_t length, void* buffer, uint32_t* count) {
  const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  // The offset is compared first because the unsigned subtraction would wrap for an offset past
  // the end.
  uint64_t n = offset < served_.size() ? std::min<uint64_t>(length, served_.size() - offset) : 0;
  if (n != 0) std::memcpy(buffer, served_.data() + offset, static_cast<size_t>(n));
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  return gm_result::kSuccess;
}

// Covers the disk from 4 KiB to its end with adjoining extents in rising order, the last cut to
// fit. For 64 MiB and 1 MiB extents that makes 64, the last one 4 KiB short. The third field
// cycles through 1, 2, 3. extentBytes must not be zero, or the loop would not advance; a disk of 4
// KiB or less gives an empty list.
std::vector<ExtentRecord> EvenExtents(uint64_t diskBytes, uint64_t extentBytes) {
  std::vector<ExtentRecord> out;
  uint64_t k = 0;
  for (uint64_t at = 4 * kKiB; at < diskBytes; at += extentBytes, ++k)
    out.push_back(ExtentRecord{at, std::min(extentBytes, diskBytes - at), k % 3 + 1});
  return out;
}

// The file's bytes are built once here, so Put can write the same map again before an iteration
// without encoding it anew.
ExtentsMapOnDisk::ExtentsMapOnDisk(const std::string& label, std::vector<ExtentRecord> records)
    : file_(label), bytes_(testing_support::ExtentsMapBytes(records)) {}

bool ExtentsMapOnDisk::Put() { return file_.Write(bytes_); }

// Success is judged by looking the name up in the filter's associations afterwards, not by the
// result of the registering call; the path found is dropped.
bool Register(Grainmere& filter, uint32_t key, const WideString& vmdkName,
              const ExtentsMapOnDisk& map) {
  std::vector<uint8_t> block = testing_support::AssociatedFileListBlock(vmdkName, map.path());
  filter.TwSetAssociatedFiles(key, block.data());
  WideString path;
  return LookupRegisteredName(filter.Associations(), vmdkName.c_str(), &path);
}

// Zeroes the handle before the call, so a caller that cleans up after a failure can take a nonzero
// value as a handle to close. The benchmarks pass mode 2 to write and 1 to read back, and treat a
// result of 0 as success.
uint32_t OpenFile(IProtocolManager& manager, const WideString& name, uint32_t mode,
                  uint32_t* handle, FileInfoRecord* record) {
  *handle = 0;
  return manager.Create(name.c_str(), 0x80000000u, 1, 0, 3, mode, 0x80, 0, nullptr, handle, nullptr,
                        record);
}

namespace {

// A function-local static is built on first use, so Note and Figure share one map without
// depending on the order in which source files are initialised.
std::map<std::string, double>& Notes() {
  static std::map<std::string, double> notes;
  return notes;
}

// Keeps each benchmark's real time per iteration, in nanoseconds, by name.
class RecordingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints the usual console table; the recording is added to it.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Failed runs and aggregates such as means are left out, so a benchmark that was skipped
      // with an error shows up as not measured in the closing table.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // The adjusted time is per iteration in the run's own unit, and the multiplier is units per
      // second. A run of 2.5 ms gives 2.5 * 1e9 / 1e3 = 2,500,000 ns, so benchmarks reported in
      // different units can be divided.
      double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      times[run.benchmark_name()] = ns;
    }
  }
  std::map<std::string, double> times;
};

// The ratios printed at the end: numerator / denominator.
const RatioLine kRatios[] = {
    {"write path 4 KiB writes / memcpy", "BM_WritePath/4096", "BM_Memcpy/4096"},
    {"write path 64 KiB writes / memcpy", "BM_WritePath/65536", "BM_Memcpy/65536"},
    {"write path 1 MiB writes / memcpy", "BM_WritePath/1048576", "BM_Memcpy/1048576"},
    {"backup+restore through the filter / direct", "BM_BackupRestoreThroughFilter",
     "BM_BackupRestoreDirect"},
    {"ListDirectory of 100,000 records / plain copy", "BM_ListDirectoryThroughFilter",
     "BM_ListingCopy"},
    {"extent lookup per piece, 1 GiB disk / 256 MiB disk", "note:extent_ns_per_piece_1024MiB",
     "note:extent_ns_per_piece_256MiB"},
    {"extent lookup per piece, 3 GiB disk / 256 MiB disk", "note:extent_ns_per_piece_3072MiB",
     "note:extent_ns_per_piece_256MiB"},
    {"grain-table search per grain, 1 GiB disk / 256 MiB disk", "note:grain_ns_per_piece_1024MiB",
     "note:grain_ns_per_piece_256MiB"},
    {"grain-table search per grain, 3 GiB disk / 256 MiB disk", "note:grain_ns_per_piece_3072MiB",
     "note:grain_ns_per_piece_256MiB"},
    {"memory per write handle, 64 MiB VMDK / (2 MiB + 128 KiB)", "note:handle_bytes_64MiB",
     "note:handle_bytes_expected"},
    {"memory per write handle, 3 GiB VMDK / (2 MiB + 128 KiB)", "note:handle_bytes_3072MiB",
     "note:handle_bytes_expected"},
    {"memory per write handle, 100 GiB VMDK / (2 MiB + 128 KiB)", "note:handle_bytes_102400MiB",
     "note:handle_bytes_expected"},
};

// Resolves a name from the ratio table: after "note:" the rest is a key in Notes, otherwise it
// must equal the full benchmark name, arguments included, as in "BM_Memcpy/4096". If nothing was
// recorded it returns false and leaves value untouched.
bool Figure(const RecordingReporter& reporter, const std::string& name, double* value) {
  const std::string prefix = "note:";
  if (name.compare(0, prefix.size(), prefix) == 0) {
    auto it = Notes().find(name.substr(prefix.size()));
    if (it == Notes().end()) return false;
    *value = it->second;
    return true;
  }
  auto it = reporter.times.find(name);
  if (it == reporter.times.end()) return false;
  *value = it->second;
  return true;
}

}  // namespace

// A later value replaces an earlier one, so when the library calls a benchmark function several
// times to settle its iteration count, the last call's figure stays.
void Note(const std::string& name, double value) { Notes()[name] = value; }

}  // namespace bench
}  // namespace grainmere

int main(int argc, char** argv) {
  using namespace grainmere::bench;
  // Must come before the check below: it removes the flags it knows from argv, and what remains is
  // reported as unrecognised.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nRatios against baselines measured in this run:\n");
  for (const RatioLine& line : kRatios) {
    double a = 0, b = 0;
    // Either side may be absent, for instance when a filter flag left its benchmark out; the zero
    // test keeps the division below defined.
    if (!Figure(reporter, line.numerator, &a) || !Figure(reporter, line.denominator, &b) || b == 0) {
      std::printf("  %-60s  (not measured)\n", line.label.c_str());
      continue;
    }
    std::printf("  %-60s  %8.3f   (%.4g / %.4g)\n", line.label.c_str(), a / b, a, b);
  }
  return 0;
}
