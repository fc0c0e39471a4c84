// The guest of the demonstration: two generations of a small machine's
// files, made from a seed. The second changes some files in place, grows
// some, deletes some and adds new ones, so that when each generation is
// laid out by mke2fs most unchanged files land at other disk offsets.
#ifndef GRAINMERE_SCAN_DEMO_GUEST_H_
#define GRAINMERE_SCAN_DEMO_GUEST_H_

#include <cstdint>
#include <string>
#include <vector>

namespace grainmere {
namespace demo {

// How a file of the second generation differs from the first.
enum class FileChange {
  kNone,       // the same bytes
  kRewritten,  // up to 4 KiB from its middle on replaced, size kept
  kGrown,      // 10 KiB plus a few bytes appended
  kAdded,      // not in the first generation
};

// One file of one generation; its bytes follow from the fields alone.
struct GuestFile {
  std::string path;    // relative, with '/' between folders
  uint64_t baseSize;   // bytes before any change
  uint32_t seed;       // the content's seed
  bool text;           // log-like text (compresses) or binary (does not)
  FileChange change;   // kNone in the first generation
};

struct GuestPlan {
  std::vector<GuestFile> first;
  std::vector<GuestFile> second;
  uint64_t changed = 0;  // files rewritten or grown in the second
  uint64_t added = 0;
  uint64_t deleted = 0;
};

// The two generations for `seed`; the same seed gives the same plan.
GuestPlan PlanGuest(uint32_t seed);

// The file's size in its generation.
uint64_t GuestFileSize(const GuestFile& file);

// Sum of GuestFileSize over the files.
uint64_t GuestBytes(const std::vector<GuestFile>& files);

// Writes every file under folder (which must not exist yet), making the
// folders on the way. False with *error set on failure.
bool WriteGuestTree(const std::vector<GuestFile>& files, const std::string& folder,
                    std::string* error);

}  // namespace demo
}  // namespace grainmere

#endif  // GRAINMERE_SCAN_DEMO_GUEST_H_
