#include "store/snapshot_names.h"

#include <cstdio>

namespace grainmere_host {
namespace {

constexpr const char* kVmdkSuffix = ".vmdk";
constexpr size_t kVmdkSuffixBytes = 5;
constexpr size_t kSideSuffixBytes = 4;  // ".hdr" or ".img"

bool EndsWith(const std::string& text, const char* suffix, size_t length) {
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

}  // namespace

bool IsSideFileName(const std::string& fileName) {
  if (!EndsWith(fileName, ".hdr", kSideSuffixBytes) &&
      !EndsWith(fileName, ".img", kSideSuffixBytes))
    return false;
  std::string base = fileName.substr(0, fileName.size() - kSideSuffixBytes);
  return base.size() > kVmdkSuffixBytes && EndsWith(base, kVmdkSuffix, kVmdkSuffixBytes);
}

namespace {

// Splits "<x>.vmdk:<extent>" (x and extent not empty) into its parts at
// the first ':' that follows ".vmdk". No name of a disk holds such a
// ':' (backups refuse it), so either part may hold other colons.
bool SplitExtentName(const std::string& name, std::string* disk, std::string* extent) {
  for (size_t colon = name.find(':'); colon != std::string::npos;
       colon = name.find(':', colon + 1)) {
    std::string before = name.substr(0, colon);
    if (colon + 1 == name.size() || before.size() <= kVmdkSuffixBytes ||
        !EndsWith(before, kVmdkSuffix, kVmdkSuffixBytes))
      continue;
    *disk = before;
    *extent = name.substr(colon + 1);
    return true;
  }
  return false;
}

}  // namespace

std::string SnapshotNameOf(const std::string& fileName) {
  std::string file =
      IsSideFileName(fileName) ? fileName.substr(0, fileName.size() - kSideSuffixBytes) : fileName;
  std::string disk, extent;
  return SplitExtentName(file, &disk, &extent) ? disk : file;
}

std::string ExtentNameOf(const std::string& fileName) {
  std::string file =
      IsSideFileName(fileName) ? fileName.substr(0, fileName.size() - kSideSuffixBytes) : fileName;
  std::string disk, extent;
  return SplitExtentName(file, &disk, &extent) ? extent : std::string();
}

std::string SideFileNameRefusal(const std::string& name, const char* action) {
  const std::string disk = SnapshotNameOf(name);
  if (disk == name) return std::string();
  // An extent of a VMDK of several files shares its disk's snapshots too.
  const char* what = IsSideFileName(name) ? " is a side file of " : " is a file of ";
  return name + what + disk + ": name " + disk + " to " + action + " the disk";
}

std::string SiblingSideFile(const std::string& fileName) {
  if (!IsSideFileName(fileName)) return std::string();
  std::string base = fileName.substr(0, fileName.size() - kSideSuffixBytes);
  return EndsWith(fileName, ".hdr", kSideSuffixBytes) ? base + ".img" : base + ".hdr";
}

std::string FormatUtcTime(int64_t seconds) {
  // Days since the epoch to a civil date (proleptic Gregorian), counted in
  // 400-year eras that start on 1 March.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t secondOfDay = seconds - days * 86400;
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t dayOfEra = z - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t mp = (5 * dayOfYear + 2) / 153;
  int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(secondOfDay / 3600),
                static_cast<long long>(secondOfDay / 60 % 60),
                static_cast<long long>(secondOfDay % 60));
  return text;
}

}  // namespace grainmere_host
