// The demonstration guest's files, made from seeds.
#include "demo/demo_guest.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "demo/demo_messages.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace demo {
namespace {

// splitmix64: small, fast and the same everywhere.
class Random final {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    // The state steps by an odd constant, so it runs through all 2^64 values before repeating, and
    // any seed, zero included, will do.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound).
  uint64_t Below(uint64_t bound) { return Next() % bound; }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
  // is at least 0 and always below 1.
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

 private:
  uint64_t state_;
};

// A pattern for file names: path, '/', stem, the file's index and extension, as in
// "home/user/photos/IMG_12.jpg". text chooses log-like lines over noise for the content.
struct Folder {
  const char* path;
  const char* stem;
  const char* extension;
  bool text;
};

const Folder kFolders[] = {
    {"etc", "service", ".conf", true},
    {"etc/app.d", "rule", ".conf", true},
    {"usr/lib", "libmodule", ".so", false},
    {"usr/share/doc", "manual", ".txt", true},
    {"var/log", "events", ".log", true},
    {"var/lib/db", "table", ".dat", false},
    {"home/user/photos", "IMG_", ".jpg", false},
    {"home/user/docs", "report", ".txt", true},
    {"opt/tool/bin", "tool", "", false},
};

const Folder kWindowsFolders[] = {
    {"Windows/System32", "driver", ".dll", false},
    {"Windows/System32/config", "hive", ".log", true},
    {"Windows/WinSxS", "manifest", ".xml", true},
    {"Program Files/Office", "module", ".dll", false},
    {"ProgramData/Updates", "update", ".cab", false},
    {"Users/alice/Documents", "Report", ".docx", false},
    {"Users/alice/Pictures", "IMG_", ".jpg", false},
    {"Users/alice/AppData/Local/Temp", "session", ".log", true},
    {"Users/Public/Desktop", "notes", ".txt", true},
};

constexpr int kFirstGenerationFiles = 320;
// Of the unchanged files of a Windows guest's second generation, this many
// in a hundred are saved again unchanged (an editor's "save").
constexpr uint64_t kResavedUnchangedPercent = 30;
constexpr int kLargeFiles = 8;
constexpr uint64_t kRewriteBytes = 4096;
// 10277 bytes, not a whole number of 4 KiB blocks.
constexpr uint64_t kGrowBytes = 10 * 1024 + 37;

// Size between 1 KiB and 640 KiB, evenly spread on a log scale, so most
// files are small and a few are large; never a whole number of blocks.
uint64_t SmallFileSize(Random& random) {
  const double lowest = 1024.0;
  const double highest = 640.0 * 1024.0;
  // A draw of 0.5 gives 1024 * sqrt(640), about 25905 bytes, the geometric middle of the range.
  // Setting the lowest bit makes each size odd, which is what rules out a whole number of blocks.
  const double size = lowest * std::pow(highest / lowest, random.Unit());
  return static_cast<uint64_t>(size) | 1;
}

// Takes three draws from the shared generator, in the order folder, size, seed, whether the file
// is large or small. Adding, dropping or reordering a draw changes each file planned after it for
// the same seed.
GuestFile NewFile(Random& random, int index, bool large, GuestStyle style) {
  const bool windows = style == GuestStyle::kWindows;
  const size_t count = windows ? sizeof kWindowsFolders / sizeof kWindowsFolders[0]
                               : sizeof kFolders / sizeof kFolders[0];
  const Folder& folder = (windows ? kWindowsFolders : kFolders)[random.Below(count)];
  GuestFile file;
  file.path = std::string(folder.path) + "/" + folder.stem + std::to_string(index) +
              folder.extension;
  // Large files have from 2 MiB up to just under 4 MiB.
  file.baseSize = large ? (2u << 20) + random.Below(2u << 20) : SmallFileSize(random);
  file.seed = static_cast<uint32_t>(random.Next());
  // Large files are noise even in a text folder, though they keep that folder's extension.
  file.text = folder.text && !large;
  file.change = FileChange::kNone;
  return file;
}

const char* const kWords[] = {
    "request", "served", "cache", "miss", "hit", "worker", "started", "stopped",
    "user", "session", "opened", "closed", "disk", "flush", "queue", "retry",
    "timeout", "config", "reload", "ok", "warning", "error", "latency", "bytes",
};

// Appends the base content of `file` to bytes: log-like lines or noise.
void BaseContent(const GuestFile& file, std::string* bytes) {
  // Each file has its own generator, so its bytes depend neither on the other files nor on the
  // order in which they are written.
  Random random(file.seed);
  bytes->reserve(file.baseSize + 128);
  if (!file.text) {
    while (bytes->size() < file.baseSize) {
      const uint64_t word = random.Next();
      // The word is split by shifts, lowest byte first, so the bytes are the same whatever the
      // machine's byte order.
      for (int i = 0; i < 8; ++i) bytes->push_back(static_cast<char>(word >> (8 * i)));
    }
  } else {
    uint64_t second = 1700000000 + random.Below(1000000);
    // Stops at the first line that reaches baseSize. A line takes at most 10 digits, 11 words of 8
    // characters with their space, and 10 for the id and newline: 108 in all, within the 128 spare
    // bytes reserved above.
    while (bytes->size() < file.baseSize) {
      second += 1 + random.Below(30);
      *bytes += std::to_string(second);
      const int words = 4 + static_cast<int>(random.Below(8));
      for (int i = 0; i < words; ++i) {
        *bytes += ' ';
        *bytes += kWords[random.Below(sizeof kWords / sizeof kWords[0])];
      }
      *bytes += " id=" + std::to_string(random.Below(100000)) + "\n";
    }
  }
  // Cuts the overshoot, in the middle of a line if need be, so the length is exactly baseSize, as
  // GuestFileSize assumes.
  bytes->resize(file.baseSize);
}

// The file's bytes in its generation.
std::string FileContent(const GuestFile& file) {
  std::string bytes;
  BaseContent(file, &bytes);
  // Seeded apart from the base content, so the edit draws on a different stream and does not
  // replay the bytes already in the file.
  Random edit(file.seed ^ 0x5EEDC0DEu);
  if (file.change == FileChange::kRewritten) {
    // Up to 4 KiB from the middle on; the first half stays as it was.
    const uint64_t at = file.baseSize / 2;
    // A quarter of the file, at least one byte and at most 4096: a file of 1025 bytes has 256
    // replaced from offset 512, one of 100000 has 4096 replaced from offset 50000.
    const uint64_t count = std::min<uint64_t>(kRewriteBytes, std::max<uint64_t>(1, file.baseSize / 4));
    for (uint64_t i = at; i < at + count && i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>(edit.Next());
    }
  } else if (file.change == FileChange::kGrown) {
    for (uint64_t i = 0; i < kGrowBytes; ++i) bytes.push_back(static_cast<char>(edit.Next()));
  }
  return bytes;
}

}  // namespace

uint64_t GuestFileSize(const GuestFile& file) {
  // Must agree with the length FileContent produces: growing is the one change that alters it.
  return file.baseSize + (file.change == FileChange::kGrown ? kGrowBytes : 0);
}

uint64_t GuestBytes(const std::vector<GuestFile>& files) {
  uint64_t total = 0;
  for (const GuestFile& file : files) total += GuestFileSize(file);
  return total;
}

// One generator serves the first generation, the changes and the added files in turn, so the order
// of the draws is part of the result for a seed.
GuestPlan PlanGuest(uint32_t seed, GuestStyle style) {
  Random random(seed);
  GuestPlan plan;
  int index = 0;
  for (; index < kFirstGenerationFiles; ++index) {
    plan.first.push_back(NewFile(random, index, index < kLargeFiles, style));
  }
  // About 7% deleted, 5% rewritten, 4% grown; 8% as many files added.
  for (const GuestFile& file : plan.first) {
    // Rolls 0 to 6 delete the file, 7 to 11 rewrite it, 12 to 15 grow it, and the other 84 leave
    // it as it is.
    const uint64_t roll = random.Below(100);
    if (roll < 7) {
      ++plan.deleted;
      continue;
    }
    GuestFile next = file;
    if (roll < 12) {
      next.change = FileChange::kRewritten;
      ++plan.changed;
    } else if (roll < 16) {
      next.change = FileChange::kGrown;
      ++plan.changed;
    }
    if (style == GuestStyle::kWindows) {
      // The second draw happens only for unchanged files of a Windows guest, because || stops at
      // the first true operand. Each rewritten or grown file is therefore marked resaved.
      next.resaved = next.change != FileChange::kNone ||
                     random.Below(100) < kResavedUnchangedPercent;
      if (next.resaved) ++plan.resaved;
    }
    plan.second.push_back(next);
  }
  // Integer division makes this 320 * 8 / 100 = 25 files, with indexes 320 to 344. The numbering
  // runs on, so an added file cannot take the path of a first-generation file, deleted or not.
  for (const int end = index + kFirstGenerationFiles * 8 / 100; index < end; ++index) {
    GuestFile file = NewFile(random, index, false, style);
    file.change = FileChange::kAdded;
    plan.second.push_back(file);
    ++plan.added;
  }
  return plan;
}

bool WriteGuestTree(const std::vector<GuestFile>& files, const std::string& folder,
                    std::string* error) {
  namespace fs = std::filesystem;
  std::error_code code;
  // An empty folder (the root of a freshly mounted volume) is taken too.
  const bool emptyFolder = fs::is_directory(folder, code) && fs::is_empty(folder, code);
  // create_directory returns false without an error code when the folder is already there, which
  // the message reports as "it exists". It makes only the last folder of the path, so the parent
  // must exist.
  if (!emptyFolder && !fs::create_directory(folder, code)) {
    *error = scan::FormatMessage(kMsgDemoCannotCreate, folder.c_str(),
                                 code ? code.message().c_str() : "it exists");
    return false;
  }
  // The checks in the loop should see only errors from the loop itself.
  code.clear();
  for (const GuestFile& file : files) {
    const fs::path path = fs::path(folder) / file.path;
    // Returns false for folders that already exist, so success is judged by code and not by the
    // result.
    fs::create_directories(path.parent_path(), code);
    const std::string bytes = FileContent(file);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a full disk may show only now; the stream is tested
    // after this. A failed open is caught by the same test.
    out.close();
    if (code || !out) {
      *error = scan::FormatMessage(kMsgDemoCannotCreate, path.c_str(),
                                   code ? code.message().c_str() : "write failed");
      return false;
    }
  }
  return true;
}

bool ResaveGuestTree(const std::vector<GuestFile>& first, const std::vector<GuestFile>& second,
                     const std::string& folder, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code code;
  // The pointers refer to elements of second, which stays unchanged while the map is in use.
  std::map<std::string, const GuestFile*> kept;
  for (const GuestFile& file : second) kept[file.path] = &file;
  for (const GuestFile& file : first) {
    if (kept.count(file.path) != 0) continue;
    const fs::path path = fs::path(folder) / file.path;
    // remove returns false without an error code when the file is not there, so a tree that does
    // not match first is reported instead of passed over.
    if (!fs::remove(path, code)) {
      *error = scan::FormatMessage(kMsgDemoCannotCreate, path.c_str(),
                                   code ? code.message().c_str() : "it is missing");
      return false;
    }
  }
  for (const GuestFile& file : second) {
    // Files not marked are left untouched and keep their place on the disk. A changed file without
    // the mark would be skipped too, so second must come from a kWindows plan, where each changed
    // file is marked.
    if (!file.resaved && file.change != FileChange::kAdded) continue;
    const fs::path path = fs::path(folder) / file.path;
    // The old file still holds its space while the temporary one is written, so the new content
    // has to land elsewhere on the volume. Added files have nothing to replace and are written
    // under their own name.
    const fs::path written = file.change == FileChange::kAdded
                                 ? path
                                 : fs::path(path.string() + ".~tmp");
    fs::create_directories(path.parent_path(), code);
    const std::string bytes = FileContent(file);
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Renames only after a complete write, so a failed write leaves the old file in place.
    if (!code && out && written != path) fs::rename(written, path, code);
    if (code || !out) {
      *error = scan::FormatMessage(kMsgDemoCannotCreate, path.c_str(),
                                   code ? code.message().c_str() : "write failed");
      return false;
    }
  }
  return true;
}

}  // namespace demo
}  // namespace grainmere
