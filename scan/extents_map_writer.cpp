// Encoding and writing of extents-map records.
#include "scan/extents_map_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "scan/scan_messages.h"

namespace grainmere {
namespace scan {
namespace {

// Shifting out one byte at a time, lowest first, gives the same bytes whatever the host's byte
// order: 0x0102 is stored as 02 01 and then six zeros.
void StoreUint64LE(uint64_t value, uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Records written per fwrite call.
constexpr size_t kRecordsPerWrite = 4096;

}  // namespace

// Fills out[0, 24), which the caller must provide.
void EncodeExtentRecord(const DiskExtent& extent, uint8_t* out) {
  StoreUint64LE(extent.start, out);
  StoreUint64LE(extent.length, out + 8);
  StoreUint64LE(extent.tag, out + 16);
}

// WriteExtentsMapFile keeps the order it is given and drops nothing, so trimming and sorting have
// to happen before it.
void PrepareMapRecords(std::vector<DiskExtent>* extents,
                       std::vector<std::string>* notes) {
  for (DiskExtent& extent : *extents) {
    if (extent.start != 0) continue;
    notes->push_back(FormatMessage(
        kMsgExtentAtDiskStart, static_cast<unsigned long long>(extent.tag)));
    // Gives up the disk's first byte and keeps the end in place: start 0, length 4096 becomes
    // start 1, length 4095.
    extent.start = 1;
    extent.length = extent.length > 0 ? extent.length - 1 : 0;
  }
  // Runs after the trimming, which leaves length 0 for an extent that held only byte 0.
  extents->erase(std::remove_if(extents->begin(), extents->end(),
                                [](const DiskExtent& extent) {
                                  return extent.length == 0;
                                }),
                 extents->end());
  std::sort(extents->begin(), extents->end(),
            [](const DiskExtent& a, const DiskExtent& b) {
              // The tag breaks ties, so extents with equal starts have a fixed order.
              return a.start != b.start ? a.start < b.start : a.tag < b.tag;
            });
}

bool WriteExtentsMapFile(const std::string& path,
                         const std::vector<DiskExtent>& extents,
                         std::string* error) {
  // Records go to a sibling file that is renamed over path only once complete, so a failed write
  // leaves an existing map as it was.
  const std::string partial = path + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  if (file == nullptr) {
    *error = FormatMessage(kMsgMapWriteFailed, path.c_str(),
                           ErrorNumberText(errno).c_str());
    return false;
  }
  // buffer[0, used) holds encoded records not yet handed to fwrite.
  std::vector<uint8_t> buffer(kRecordsPerWrite * kExtentRecordBytes);
  size_t used = 0;
  bool ok = true;
  for (size_t i = 0; i < extents.size() && ok; ++i) {
    EncodeExtentRecord(extents[i], buffer.data() + used);
    used += kExtentRecordBytes;
    // 4097 extents take two writes, of 4096 records and then 1; an empty list takes none and
    // yields an empty file.
    if (used == buffer.size() || i + 1 == extents.size()) {
      ok = std::fwrite(buffer.data(), 1, used, file) == used;
      used = 0;
    }
  }
  // Saved at once, since the fclose and remove below may overwrite errno.
  int savedErrno = ok ? 0 : errno;
  if (ok && std::fflush(file) != 0) {
    ok = false;
    savedErrno = errno;
  }
  // Closes the file even after a failure, but keeps the first error.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && std::rename(partial.c_str(), path.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    std::remove(partial.c_str());
    *error = FormatMessage(kMsgMapWriteFailed, path.c_str(),
                           ErrorNumberText(savedErrno != 0 ? savedErrno : EIO).c_str());
  }
  return ok;
}

}  // namespace scan
}  // namespace grainmere
