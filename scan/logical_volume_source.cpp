// Reads and extents of a logical volume mapped onto its disk's pieces.
#include "scan/logical_volume_source.h"

#include <algorithm>

#include "scan/scan_messages.h"

namespace grainmere {
namespace scan {
namespace {

// The piece holding volume offset `at` (pieces sorted by volumeOffset,
// without gaps), or pieces.end().
std::vector<VolumePiece>::const_iterator PieceAt(const std::vector<VolumePiece>& pieces,
                                                 uint64_t at) {
  // upper_bound finds the first piece that starts beyond `at`, so the piece before it is the only
  // one that can hold `at`. With pieces [0, 100) and [100, 150), offset 120 gives end(), and the
  // step back lands on the second piece.
  auto after = std::upper_bound(
      pieces.begin(), pieces.end(), at,
      [](uint64_t offset, const VolumePiece& piece) { return offset < piece.volumeOffset; });
  // Taken for an empty list or an offset before the first piece; std::prev must not step back from
  // begin().
  if (after == pieces.begin()) return pieces.end();
  auto piece = std::prev(after);
  // Offset 150 in the example gives 50 < 50, so an offset just past the last piece finds none.
  return at - piece->volumeOffset < piece->length ? piece : pieces.end();
}

class LogicalVolumeSource final : public DiskSource {
 public:
  LogicalVolumeSource(DiskSource* disk, std::vector<VolumePiece> pieces)
      : disk_(disk), pieces_(std::move(pieces)) {
    // Sums the member, because the parameter has already been moved from.
    for (const VolumePiece& piece : pieces_) size_ += piece.length;
  }
  LogicalVolumeSource(const LogicalVolumeSource&) = delete;
  LogicalVolumeSource& operator=(const LogicalVolumeSource&) = delete;

  uint64_t Size() const override { return size_; }
  int Descriptor() const override { return -1; }
  const char* KindName() const override { return "logical volume"; }

  bool ReadAt(uint64_t offset, void* data, size_t length, std::string* error) override {
    // Comparing with size_ - offset cannot wrap, as offset + length could. A read past the end is
    // refused whole before a byte is copied: size 150, offset 140, length 20 fails.
    if (offset > size_ || length > size_ - offset) {
      *error = FormatMessage(kMsgDiskShortRead, length, static_cast<unsigned long long>(offset),
                             "a logical volume", static_cast<unsigned long long>(size_));
      return false;
    }
    // out[0, done) holds the bytes read so far.
    char* out = static_cast<char*>(data);
    size_t done = 0;
    while (done < length) {
      const uint64_t at = offset + done;
      const auto piece = PieceAt(pieces_, at);
      if (piece == pieces_.end()) {  // pieces without gaps never get here
        *error = FormatMessage(kMsgDiskShortRead, length, static_cast<unsigned long long>(offset),
                               "a logical volume", static_cast<unsigned long long>(size_));
        return false;
      }
      const uint64_t inside = at - piece->volumeOffset;
      // Cut at the piece's end, so 40 bytes at offset 80 become two disk reads of 20 when the
      // first piece ends at 100. A piece that was found has inside < length, so part is at least 1
      // and the loop advances.
      const size_t part =
          static_cast<size_t>(std::min<uint64_t>(length - done, piece->length - inside));
      if (!disk_->ReadAt(piece->diskOffset + inside, out + done, part, error)) return false;
      done += part;
    }
    return true;
  }

 private:
  DiskSource* const disk_;
  const std::vector<VolumePiece> pieces_;  // by volumeOffset, no gaps
  uint64_t size_ = 0;
};

}  // namespace

std::unique_ptr<DiskSource> NewLogicalVolumeSource(DiskSource* disk,
                                                   std::vector<VolumePiece> pieces) {
  return std::make_unique<LogicalVolumeSource>(disk, std::move(pieces));
}

void VolumeExtentsToDisk(const std::vector<DiskExtent>& extents,
                         const std::vector<VolumePiece>& pieces, std::vector<DiskExtent>* out) {
  for (const DiskExtent& extent : extents) {
    uint64_t at = extent.start;
    uint64_t left = extent.length;
    while (left > 0) {
      const auto piece = PieceAt(pieces, at);
      // Drops the rest of this extent only; the following extents are still mapped.
      if (piece == pieces.end()) break;
      const uint64_t inside = at - piece->volumeOffset;
      const uint64_t part = std::min(left, piece->length - inside);
      // Each part keeps the extent's tag. Parts follow volume order, which need not be ascending
      // disk order.
      out->push_back(DiskExtent{piece->diskOffset + inside, part, extent.tag});
      at += part;
      left -= part;
    }
  }
}

}  // namespace scan
}  // namespace grainmere
