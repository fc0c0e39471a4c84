// The demonstration, step by step: guest trees, ext4 disks, VMDKs, extents
// maps, four ways of backing both generations up, restores, the table.
#include "demo/demo_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <system_error>

#include "demo/demo_disk.h"
#include "demo/demo_guest.h"
#include "demo/demo_messages.h"
#include "jobs/backup_job.h"
#include "jobs/restore_job.h"
#include "jobs/store_jobs.h"
#include "scan/extents_scan.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace demo {
namespace {

namespace fs = std::filesystem;
using scan::FormatMessage;

// Builds two generations of a guest disk, backs both up in four ways and restores each backup for
// a byte comparison before the table is printed. RunDemo clears the result and turns exceptions
// into error text, while Demonstrate runs the steps in order, because each reads what earlier ones
// left in the two GuestDisk entries. CountMovedFiles needs their raw disks and extents, RunWay
// their VMDKs and maps, and PrintTable all four ways in a fixed order. The first step that fails
// ends the run with its reason in *error.
constexpr double kMiB = 1024.0 * 1024.0;
// Bytes compared per read when checking a restore.
constexpr size_t kCompareChunk = 1 << 20;

// The steady clock does not follow changes of the system time, so a clock adjustment during a long
// run cannot distort a duration.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts the files that are the same in both generations and, of those,
// the ones whose first byte lies at another disk offset in the second.
bool CountMovedFiles(const GuestDisk& first, const GuestDisk& second, DemoResult* result,
                     std::string* error) {
  // paths, firstInodes and secondInodes run in parallel: index i means the same file in all three,
  // so nothing may be sorted or dropped between the lookups and the loop that reads them.
  std::vector<std::string> paths;
  for (const GuestFile& file : second.files) {
    if (file.change == FileChange::kNone) paths.push_back("/" + file.path);
  }
  std::vector<uint64_t> firstInodes, secondInodes;
  // Each disk is asked for its own tags, because one path may carry different tags in the two
  // generations. Matching the disks by tag alone could pair unrelated files.
  if (!scan::LookUpPathTags(first.raw, paths, &firstInodes, error) ||
      !scan::LookUpPathTags(second.raw, paths, &secondInodes, error)) {
    return false;
  }
  auto firstOffsets = [](const GuestDisk& generation) {
    std::map<uint64_t, uint64_t> offsets;  // tag -> lowest start
    for (const scan::DiskExtent& extent : generation.extents) {
      // emplace leaves an existing entry alone, so the first extent seen for a tag wins. With
      // extents of one tag at 4096 and 90112, the map keeps 4096.
      offsets.emplace(extent.tag, extent.start);  // extents are sorted by start
    }
    return offsets;
  };
  const std::map<uint64_t, uint64_t> before = firstOffsets(first);
  const std::map<uint64_t, uint64_t> after = firstOffsets(second);
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto was = before.find(firstInodes[i]);
    const auto is = after.find(secondInodes[i]);
    // Such a file counts neither as unchanged nor as moved, so movedFiles stays a share of the
    // files that have a place on both disks. Of 10 paths with 2 lacking extents and 3 moved, the
    // result is 8 unchanged and 3 moved.
    if (was == before.end() || is == after.end()) continue;  // no data blocks
    ++result->unchangedFiles;
    // Only the lowest start is compared, so a file whose later extents alone have moved still
    // counts as staying where it was.
    if (was->second != is->second) ++result->movedFiles;
  }
  return true;
}

// Compares the restored file with the VMDK it came from.
bool SameBytes(const std::string& restored, const std::string& vmdk, const std::string& name,
               const std::string& way, std::string* error) {
  std::error_code code;
  const uint64_t restoredSize = fs::file_size(restored, code);
  // A successful file_size call clears the code, so the second call is skipped after a failure of
  // the first. Otherwise the error would be lost before the check below.
  const uint64_t vmdkSize = code ? 0 : fs::file_size(vmdk, code);
  if (code || restoredSize != vmdkSize) {
    *error = FormatMessage(kMsgDemoRestoreSize, name.c_str(), way.c_str(),
                           static_cast<unsigned long long>(restoredSize),
                           static_cast<unsigned long long>(vmdkSize));
    return false;
  }
  std::ifstream a(restored, std::ios::binary);
  std::ifstream b(vmdk, std::ios::binary);
  if (!a || !b) {
    *error = FormatMessage(kMsgDemoCannotRead, (!a ? restored : vmdk).c_str());
    return false;
  }
  // left[0, got) and right[0, got) hold the bytes from offset `at`.
  std::vector<char> left(kCompareChunk), right(kCompareChunk);
  for (uint64_t at = 0; at < vmdkSize;) {
    // The sizes are known to be equal here, so one length fits both files. A file of 2.5 MiB is
    // read as 1 MiB, 1 MiB and 0.5 MiB, and an empty one skips the loop and counts as the same.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCompareChunk, vmdkSize - at));
    a.read(left.data(), static_cast<std::streamsize>(want));
    b.read(right.data(), static_cast<std::streamsize>(want));
    if (static_cast<size_t>(a.gcount()) != want || static_cast<size_t>(b.gcount()) != want) {
      *error = FormatMessage(kMsgDemoCannotRead, restored.c_str());
      return false;
    }
    // Going byte by byte gives the exact position for the message: a difference at i = 5 of the
    // second chunk is reported as offset 1048576 + 5 = 1048581.
    for (size_t i = 0; i < want; ++i) {
      if (left[i] != right[i]) {
        *error = FormatMessage(kMsgDemoRestoreDiffers, name.c_str(), way.c_str(),
                               static_cast<unsigned long long>(at + i));
        return false;
      }
    }
    at += want;
  }
  return true;
}

// The generation's name in a store.
std::string StoredName(const GuestDisk& generation) {
  // Backup and restore both take the name from here, so a restore asks for exactly what the backup
  // stored. Number 1 gives guest-gen1.vmdk.
  return "guest-gen" + std::to_string(generation.number) + ".vmdk";
}

// Backs both generations up into a fresh store one way, reads the store's
// figures, restores both and compares them.
bool RunWay(DemoWay* way, const std::vector<GuestDisk>& generations, const std::string& scratch,
            const DemoOptions& options, std::FILE* out, std::string* error) {
  using grainmere_host::ChunkerKind;
  const ChunkerKind chunker = way->fixedChunker ? ChunkerKind::kFixed : ChunkerKind::kCdc;
  // Chunker and filter both go into the folder name to keep the ways apart. If two ways shared a
  // store, the second would find the first one's data there and its figures would mean nothing.
  const std::string store = scratch + "/store-" + grainmere_host::ChunkerName(chunker) +
                            (way->filter ? "-filter" : "-plain");
  if (!grainmere_host::CreateStore(store, chunker, error)) {
    *error = FormatMessage(kMsgDemoStep, way->label.c_str(), error->c_str());
    return false;
  }
  const auto backupStart = std::chrono::steady_clock::now();
  grainmere_host::StoreStats stats;
  // Generation 1 has to go in first, since the second one's share is worked out as growth over it.
  for (const GuestDisk& generation : generations) {
    grainmere_host::BackupOptions backup;
    backup.storeDir = store;
    backup.vmdkPath = generation.vmdk;
    backup.nameInStore = StoredName(generation);
    backup.extentsMapPath = way->filter ? generation.map : std::string();
    backup.useFilter = way->filter;
    backup.modulePath = options.modulePath;
    backup.createChunker = chunker;
    backup.chunkerGiven = true;
    backup.writeSize = options.writeSize;
    grainmere_host::BackupReport report;
    if (!grainmere_host::BackupVmdk(backup, &report, error) ||
        !grainmere_host::ReadStoreStats(store, &stats, error)) {
      *error = FormatMessage(kMsgDemoStep, way->label.c_str(), error->c_str());
      return false;
    }
    // A backup can succeed without the filter having split the VMDK. Its figures would then be
    // listed under the filter's label without showing its effect, so this ends the run.
    if (way->filter && !report.splitByFilter) {
      *error = FormatMessage(kMsgDemoNotSplit, way->label.c_str(), backup.nameInStore.c_str());
      return false;
    }
    // The store began empty, so its total after generation 1 is that generation's own cost. If it
    // holds 700 MiB then and 760 MiB after generation 2, secondAdded is 60 MiB.
    if (generation.number == 1) {
      way->firstStored = stats.storedBytes;
    } else {
      way->secondAdded = stats.storedBytes - way->firstStored;
    }
  }
  const double backupSeconds = SecondsSince(backupStart);
  // stats was last read after the final backup, so these figures cover both generations together.
  way->storedBytes = stats.storedBytes;
  way->logicalBytes = stats.logicalBytes;
  way->dedupRatio = stats.DedupRatio();

  const auto restoreStart = std::chrono::steady_clock::now();
  // Both generations are restored to this one path and removed after the comparison, so the
  // scratch folder needs room for one restored file at a time.
  const std::string restored = scratch + "/restored.vmdk";
  for (const GuestDisk& generation : generations) {
    const std::string name = StoredName(generation);
    uint64_t bytes = 0;
    if (!grainmere_host::RestoreFile(store, name, restored, way->filter, options.modulePath, {},
                                     &bytes, error)) {
      *error = FormatMessage(kMsgDemoStep, way->label.c_str(), error->c_str());
      return false;
    }
    // SameBytes already puts the file's name and the way into its messages, so its error is passed
    // on without the wrapping used above.
    if (!SameBytes(restored, generation.vmdk, name, way->label, error)) return false;
    std::error_code ignored;
    fs::remove(restored, ignored);
  }
  // The second duration includes the comparison with the VMDK as well as the restore itself.
  std::fprintf(out, kMsgDemoBackedUp, way->label.c_str(), backupSeconds,
               SecondsSince(restoreStart));
  return true;
}

// Tells how many times smaller the figure is with the filter: 800 without and 200 with it give
// 4.0, and a value below 1 means the filter cost space. A zero divisor yields 0.0 instead of
// infinity.
double Gain(uint64_t without, uint64_t with) {
  return with == 0 ? 0.0 : static_cast<double>(without) / static_cast<double>(with);
}

void PrintTable(const DemoResult& result, std::FILE* out) {
  std::fprintf(out, kMsgDemoTableHead, "way", "gen 1 stored", "gen 2 added", "total stored",
               "overall");
  for (const DemoWay& way : result.ways) {
    std::fprintf(out, kMsgDemoTableRow, way.label.c_str(),
                 static_cast<double>(way.firstStored) / kMiB,
                 static_cast<double>(way.secondAdded) / kMiB,
                 static_cast<double>(way.storedBytes) / kMiB, way.dedupRatio);
  }
  // The indexes below pair each chunker's plain way with its filtered one, 0 with 1 and 2 with 3.
  // Changing the order of the list in Demonstrate would compare the wrong ways without any error.
  const DemoWay* w = result.ways.data();  // fixed plain, fixed filter, cdc plain, cdc filter
  std::fprintf(out, kMsgDemoGain, Gain(w[0].storedBytes, w[1].storedBytes),
               Gain(w[2].storedBytes, w[3].storedBytes),
               Gain(w[0].secondAdded, w[1].secondAdded),
               Gain(w[2].secondAdded, w[3].secondAdded));
}

bool Demonstrate(const DemoOptions& options, std::FILE* out, DemoResult* result,
                 std::string* error) {
  const auto start = std::chrono::steady_clock::now();
  ScratchFolder scratch(options.scratchParent, options.keep);
  // An empty path is the sign that the folder could not be made. errno is read at once, before
  // another library call can overwrite it.
  if (scratch.Path().empty()) {
    *error = FormatMessage(kMsgDemoCannotCreate, "a scratch folder", std::strerror(errno));
    return false;
  }
  std::fprintf(out, kMsgDemoScratch, scratch.Path().c_str());

  const GuestPlan plan = PlanGuest(
      options.seed, options.guest == GuestKind::kNtfs ? GuestStyle::kWindows : GuestStyle::kLinux);
  std::fprintf(out, kMsgDemoGuest, plan.first.size(), GuestBytes(plan.first) / kMiB,
               static_cast<unsigned long long>(plan.changed),
               static_cast<unsigned long long>(plan.added),
               static_cast<unsigned long long>(plan.deleted), plan.second.size(),
               GuestBytes(plan.second) / kMiB);
  std::vector<GuestDisk> generations(2);
  // The numbers matter beyond display: RunWay builds the stored names from them and treats number
  // 1 as the store's first content.
  generations[0].number = 1;
  generations[0].files = plan.first;
  generations[1].number = 2;
  generations[1].files = plan.second;
  if (plan.resaved > 0) {
    std::fprintf(out, kMsgDemoResaved, static_cast<unsigned long long>(plan.resaved));
  }
  const char* kind = "ext4";
  const char* tools = "mke2fs -d";
  if (options.guest == GuestKind::kNtfs) {
    kind = "NTFS (Windows GPT layout)";
    tools = "mkntfs, ntfs-3g";
    std::fprintf(out, "%s", kMsgDemoCompacted);
    // This maker takes both generations at once because it derives the second disk from the first
    // one's volume. The ext4 branch below makes each disk by itself.
    if (!MakeNtfsGuestDisks(scratch.Path(), &generations, error)) return false;
  } else if (options.guest == GuestKind::kExt4OnLvm) {
    kind = "ext4 on LVM2";
    tools = "lvcreate, mke2fs -d";
    if (!MakeLvmGuestDisks(scratch.Path(), &generations, error)) return false;
  } else {
    for (GuestDisk& generation : generations) {
      if (!MakeGuestDisk(scratch.Path(), &generation, error)) return false;
    }
  }
  for (const GuestDisk& generation : generations) {
    std::fprintf(out, kMsgDemoDisk, generation.number, kind,
                 static_cast<unsigned long long>(kGuestDiskMiB), tools,
                 static_cast<double>(generation.vmdkBytes) / kMiB,
                 static_cast<unsigned long long>(generation.summary.records),
                 static_cast<unsigned long long>(generation.summary.files));
  }
  if (!CountMovedFiles(generations[0], generations[1], result, error)) return false;
  std::fprintf(out, kMsgDemoMoved, static_cast<unsigned long long>(result->movedFiles),
               static_cast<unsigned long long>(result->unchangedFiles));
  // Flushed before the long backups start, so that a reader of a buffered stream sees the progress
  // so far.
  std::fflush(out);

  // The values are label, fixedChunker and filter; the figures start at zero and RunWay fills them
  // in place.
  result->ways = {{"fixed, no filter", true, false},
                  {"fixed, with filter", true, true},
                  {"cdc, no filter", false, false},
                  {"cdc, with filter", false, true}};
  for (DemoWay& way : result->ways) {
    if (!RunWay(&way, generations, scratch.Path(), options, out, error)) return false;
    std::fflush(out);
  }
  PrintTable(*result, out);
  // Set only when each step has succeeded, so after a failure it keeps the zero from RunDemo's
  // reset.
  result->seconds = SecondsSince(start);
  const std::string kept =
      options.keep ? FormatMessage(kMsgDemoKept, scratch.Path().c_str()) : std::string();
  std::fprintf(out, kMsgDemoDone, result->seconds, kept.c_str());
  std::fflush(out);
  return true;
}

}  // namespace

// The reset keeps figures of an earlier run out of a reused result. After a failure *result may be
// partly filled, so callers should go by the return value.
bool RunDemo(const DemoOptions& options, std::FILE* out, DemoResult* result,
             std::string* error) {
  *result = DemoResult{};
  // An exception unwinds Demonstrate first, which destroys its scratch folder object before a
  // handler runs. bad_alloc is caught ahead of its base class to get its own message.
  try {
    return Demonstrate(options, out, result, error);
  } catch (const std::bad_alloc&) {
    *error = kMsgDemoOutOfMemory;
    return false;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

}  // namespace demo
}  // namespace grainmere
