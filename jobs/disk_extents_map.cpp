/*
 * Loads an extents map file whole, checks its records against the disk's capacity, and cuts out
 * the part that falls in one file of the disk. Records go from the reader to the slicer as a plain
 * vector, so one read can serve several slices. The slicer does no bounds check of its own: it
 * counts on records that have already passed the reader's check.
 */
#include "jobs/disk_extents_map.h"

#include <algorithm>

#include "platform/host/host_file.h"

namespace grainmere_host {

bool ReadDiskExtentsMap(const std::string& path, uint64_t capacityBytes,
                        std::vector<grainmere::ExtentRecord>* records, std::string* error) {
  records->clear();
  uint64_t size = 0;
  IoError ioError;
  const PathKind kind = StatPath(path);
  // The size is asked for only when the path is a regular file, so ioError has a text only in the
  // last case of the message.
  if (kind != PathKind::kFile || !FileSizeAt(path, &size, &ioError)) {
    *error = "cannot read the extents map " + path + ": " +
             (kind == PathKind::kMissing     ? std::string("no such file")
              : kind == PathKind::kDirectory ? std::string("it is a folder")
              : kind == PathKind::kOther     ? std::string("it is not a regular file")
                                             : ioError.text);
    return false;
  }
  if (size == 0 || size % grainmere::kExtentRecordSize != 0) {
    *error = path + " is not an extents map: its size " + std::to_string(size) +
             " is not a positive multiple of 24 bytes";
    return false;
  }
  HostFile map;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t got = 0;
  // A short read counts as a failure; otherwise the zeros left in the buffer would be taken for
  // records.
  if (!HostFile::Open(path, HostFile::Mode::kRead, &map, &ioError) ||
      !map.ReadAt(0, bytes.data(), bytes.size(), &got, &ioError) || got != bytes.size()) {
    *error = ioError.text.empty() ? "cannot read the extents map " + path : ioError.text;
    return false;
  }
  for (size_t at = 0; at < bytes.size(); at += grainmere::kExtentRecordSize) {
    grainmere::ExtentRecord record = grainmere::ReadExtentRecord(bytes.data() + at);
    records->push_back(record);
    // Skipped after being stored, so the vector keeps the file's record count and order.
    if (record.length == 0 || record.start == 0) continue;
    // The start is tested first so the subtraction cannot wrap. With a capacity of 1000, a record
    // at 900 may be 100 long but not 101.
    if (record.start >= capacityBytes || record.length > capacityBytes - record.start) {
      *error = path + " is not the extents map of this disk: its record " +
               std::to_string(at / grainmere::kExtentRecordSize) + " (" +
               std::to_string(record.start) + " + " + std::to_string(record.length) +
               " bytes) reaches past the disk's end (" + std::to_string(capacityBytes) +
               " bytes)";
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> SliceExtentsMap(const std::vector<grainmere::ExtentRecord>& records,
                                     uint64_t start, uint64_t bytes) {
  std::vector<uint8_t> out;
  for (const grainmere::ExtentRecord& record : records) {
    if (record.length == 0 || record.start == 0) continue;
    // Checked against the disk's size, so neither end wraps.
    const uint64_t first = std::max(record.start, start);
    const uint64_t end = std::min(record.start + record.length, start + bytes);
    // For the range 1000 to 1500, a record at 1200 of length 600 gives first 1200 and end 1500,
    // written as start 200, length 300.
    if (first >= end) continue;
    grainmere::ExtentRecord cut{first - start, end - first, record.tag};
    out.resize(out.size() + grainmere::kExtentRecordSize);
    grainmere::WriteExtentRecord(cut, out.data() + out.size() - grainmere::kExtentRecordSize);
  }
  return out;
}

}  // namespace grainmere_host
