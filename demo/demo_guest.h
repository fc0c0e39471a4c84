// The guest of the demonstration: two generations of a small machine's
// files, made from a seed. The second changes some files in place, grows
// some, deletes some and adds new ones, so that when each generation is
// laid out by mke2fs most unchanged files land at other disk offsets.
#ifndef GRAINMERE_DEMO_DEMO_GUEST_H_
#define GRAINMERE_DEMO_DEMO_GUEST_H_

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
  bool resaved = false;  // second generation: saved again by writing a new
                         // file and renaming it over the old one (every
                         // rewritten or grown file, and some unchanged ones)
};

// Whose files the guest holds: a Linux machine's (/etc, /usr, /var, /home)
// or a Windows machine's (Windows, Program Files, Users, ProgramData).
enum class GuestStyle { kLinux, kWindows };

struct GuestPlan {
  std::vector<GuestFile> first;
  std::vector<GuestFile> second;
  uint64_t changed = 0;  // files rewritten or grown in the second
  uint64_t added = 0;
  uint64_t deleted = 0;
  uint64_t resaved = 0;  // files of the second saved by new file and rename
};

// The two generations for `seed` in `style`; the same seed and style give
// the same plan.
GuestPlan PlanGuest(uint32_t seed, GuestStyle style = GuestStyle::kLinux);

// The file's size in its generation.
uint64_t GuestFileSize(const GuestFile& file);

// Sum of GuestFileSize over the files.
uint64_t GuestBytes(const std::vector<GuestFile>& files);

// Writes every file under folder (which must not exist yet, or be empty),
// making the folders on the way. False with *error set on failure.
bool WriteGuestTree(const std::vector<GuestFile>& files, const std::string& folder,
                    std::string* error);

// Turns the tree under folder, which holds the first generation, into the
// second as an application would: each file that `second` marks resaved is
// written to "<name>.~tmp" beside it and renamed over it, each file of
// `first` not in `second` is deleted, each added file is written. False
// with *error set on failure.
bool ResaveGuestTree(const std::vector<GuestFile>& first, const std::vector<GuestFile>& second,
                     const std::string& folder, std::string* error);

}  // namespace demo
}  // namespace grainmere

#endif  // GRAINMERE_DEMO_DEMO_GUEST_H_
