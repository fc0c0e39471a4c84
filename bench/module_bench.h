// Shared pieces of the module's benchmarks: the inner managers they run
// over, registration of a VMDK with an extents map, and the figures each
// benchmark leaves for the closing table of ratios.
#ifndef GRAINMERE_BENCH_MODULE_BENCH_H_
#define GRAINMERE_BENCH_MODULE_BENCH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extents/extents_map_file.h"
#include "filter/grainmere.h"
#include "tests/fake_inner_manager.h"
#include "tests/support_dropping_inner_manager.h"
#include "tests/support_scratch_file.h"

namespace grainmere {
namespace bench {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

// Drops every write and every other call, as DroppingInnerManager does, but
// serves reads of any handle from `served` (a VMDK's header region, so that
// the filter finds its grain tables); reads past its end deliver nothing.
// Not thread-safe.
class HeaderServingInner final : public testing_support::DroppingInnerManager {
 public:
  explicit HeaderServingInner(std::vector<uint8_t> served) : served_(std::move(served)) {}
  uint32_t GM_CALL Read(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                        void* buffer, uint32_t* count) override;

 private:
  std::vector<uint8_t> served_;
};

// Extents of `extentBytes` each, tags 1, 2, 3 in turn, from 4 KiB to the
// end of a disk of `diskBytes`.
std::vector<ExtentRecord> EvenExtents(uint64_t diskBytes, uint64_t extentBytes);

// An extents-map file holding `records`, rewritten on demand (clearing a
// registration deletes it).
class ExtentsMapOnDisk {
 public:
  ExtentsMapOnDisk(const std::string& label, std::vector<ExtentRecord> records);
  // Writes the file (again); false when it cannot be written.
  bool Put();
  const WideString& path() const { return file_.path(); }

 private:
  testing_support::ScratchFile file_;
  std::vector<uint8_t> bytes_;
};

// Registers `vmdkName` with the extents map under `key`; false when the
// filter did not record it.
bool Register(Grainmere& filter, uint32_t key, const WideString& vmdkName,
              const ExtentsMapOnDisk& map);

// Opens `name` through `manager` with open mode `mode`; 0 or the failure.
uint32_t OpenFile(IProtocolManager& manager, const WideString& name, uint32_t mode,
                  uint32_t* handle, FileInfoRecord* record = nullptr);

// Figures a benchmark leaves for the table printed at the end, by name.
void Note(const std::string& name, double value);

// The table: each line a ratio of two noted figures or of two benchmarks'
// times per iteration. Defined in bench_main.cpp.
struct RatioLine {
  std::string label;      // what the ratio compares
  std::string numerator;  // a benchmark's name, or "note:<name>"
  std::string denominator;
};

}  // namespace bench
}  // namespace grainmere

#endif  // GRAINMERE_BENCH_MODULE_BENCH_H_
