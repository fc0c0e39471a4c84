// Fuzzes the search for the volumes of a guest disk (partition tables,
// LVM2 labels, metadata areas and metadata, linear logical volumes), which
// the scanner runs on disk images it is given. The input is the disk:
// either its bytes as they are, or, when it starts with "GMSPARSE", a
// larger disk described by its size, a read to fail and the pieces that
// are not zero (see MakeDisk), so that tables can lie far apart.
//
// A search either fails with one line and an empty layout, or gives a
// layout that holds what its contract promises: the partitions that are
// not physical volumes (or the whole disk), by start and inside the disk,
// then logical volumes whose pieces follow one another from offset 0, lie
// inside a physical volume's partition, add up to the volume's size, read
// the disk bytes they name and take volume extents to those bytes. No one
// reads outside the disk, and a failed disk read fails the search. The
// partitions found through the copy of the table regions are those found
// through a descriptor of the whole disk. GM_FUZZ_TRACE=1 prints each
// layout.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "scan/disk_extent.h"
#include "scan/disk_source.h"
#include "scan/guest_volumes.h"
#include "scan/logical_volume_source.h"
#include "scan/partition_table.h"

namespace grainmere {
namespace {

using scan::DiskPartition;
using scan::DiskSource;
using scan::GuestLayout;
using scan::GuestVolume;
using scan::PartitionLayout;
using scan::VolumePiece;

constexpr char kSparseTag[] = "GMSPARSE";
constexpr size_t kSparseTagBytes = sizeof kSparseTag - 1;
// Sparse disks are at most this large, so that a run copying a whole
// extended container stays short.
constexpr uint64_t kMaxSparseBytes = 64ull << 20;

// A disk in memory: zeros, with pieces of the input laid over them, later
// pieces over earlier ones. A read outside the disk is a fault of the
// caller, counted and refused. One read, counted from the first, can be
// made to fail. Not thread-safe.
class FuzzDisk final : public DiskSource {
 public:
  struct Piece {
    uint64_t offset;
    const uint8_t* data;  // data[0, length) are the disk bytes from offset
    size_t length;
  };

  FuzzDisk(uint64_t size, std::vector<Piece> pieces, uint32_t failRead)
      : size_(size), pieces_(std::move(pieces)), failRead_(failRead) {}
  FuzzDisk(const FuzzDisk&) = delete;
  FuzzDisk& operator=(const FuzzDisk&) = delete;

  uint64_t Size() const override { return size_; }
  int Descriptor() const override { return -1; }
  const char* KindName() const override { return "fuzz"; }

  bool ReadAt(uint64_t offset, void* data, size_t length, std::string* error) override {
    if (offset > size_ || length > size_ - offset) {
      ++outsideReads_;
      *error = "read outside the disk";
      return false;
    }
    if (++reads_ == failRead_) {
      failed_ = true;
      *error = "injected read failure";
      return false;
    }
    unsigned char* out = static_cast<unsigned char*>(data);
    std::memset(out, 0, length);
    const uint64_t end = offset + length;
    for (const Piece& piece : pieces_) {
      const uint64_t from = std::max(offset, piece.offset);
      const uint64_t to = std::min(end, piece.offset + piece.length);
      if (from < to) {
        std::memcpy(out + (from - offset), piece.data + (from - piece.offset),
                    static_cast<size_t>(to - from));
      }
    }
    return true;
  }

  // A descriptor of a file in memory holding the disk's bytes, or -1 when
  // it cannot be made. The caller closes it.
  int CopyToMemoryFile() const {
    const int fd = ::memfd_create("guest-volumes-fuzz", MFD_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size_)) == 0;
    for (const Piece& piece : pieces_) {
      ok = ok && ::pwrite(fd, piece.data, piece.length, static_cast<off_t>(piece.offset)) ==
                     static_cast<ssize_t>(piece.length);
    }
    if (!ok) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Reads outside the disk so far.
  int outsideReads() const { return outsideReads_; }
  // Whether the read chosen to fail has failed.
  bool failed() const { return failed_; }
  // Stops failing reads, for the checks after the search.
  void StopFailing() { failRead_ = 0; }

 private:
  const uint64_t size_;
  const std::vector<Piece> pieces_;  // each lies inside [0, size_)
  uint32_t failRead_;                // 1 for the first read; 0 for none
  uint32_t reads_ = 0;
  int outsideReads_ = 0;
  bool failed_ = false;
};

// The same disk as a raw image with a descriptor, which partition probing
// reads directly. Not thread-safe.
class DescriptorDisk final : public DiskSource {
 public:
  DescriptorDisk(FuzzDisk& disk, int fd) : disk_(disk), fd_(fd) {}
  ~DescriptorDisk() override { ::close(fd_); }
  DescriptorDisk(const DescriptorDisk&) = delete;
  DescriptorDisk& operator=(const DescriptorDisk&) = delete;

  uint64_t Size() const override { return disk_.Size(); }
  int Descriptor() const override { return fd_; }
  const char* KindName() const override { return "raw"; }
  bool ReadAt(uint64_t offset, void* data, size_t length, std::string* error) override {
    return disk_.ReadAt(offset, data, length, error);
  }

 private:
  FuzzDisk& disk_;
  const int fd_;
};

// The disk an input describes. A sparse disk is "GMSPARSE", its size (u32,
// at most kMaxSparseBytes), the number of the read to fail (u16, 0 for
// none), then pieces: offset (u32), length (u16) and that many bytes; a
// piece is cut at the disk's end.
FuzzDisk MakeDisk(const uint8_t* data, size_t size) {
  if (size < kSparseTagBytes || std::memcmp(data, kSparseTag, kSparseTagBytes) != 0) {
    return FuzzDisk(size, {{0, data, size}}, 0);
  }
  fuzzing::FuzzInput in(data + kSparseTagBytes, size - kSparseTagBytes);
  const uint64_t diskSize = in.U32() % (kMaxSparseBytes + 1);
  const uint32_t failRead = in.U16();
  std::vector<FuzzDisk::Piece> pieces;
  while (!in.empty()) {
    const uint64_t offset = in.U32();
    const size_t asked = in.U16();
    const size_t length = std::min(asked, in.remaining());
    const uint8_t* bytes = data + (size - in.remaining());
    in.Bytes(length);
    if (offset >= diskSize) continue;
    pieces.push_back(
        {offset, bytes, static_cast<size_t>(std::min<uint64_t>(length, diskSize - offset))});
  }
  return FuzzDisk(diskSize, std::move(pieces), failRead);
}

bool OneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == std::string::npos;
}

bool Inside(uint64_t start, uint64_t length, uint64_t areaStart, uint64_t areaLength) {
  return start >= areaStart && start - areaStart <= areaLength &&
         length <= areaLength - (start - areaStart);
}

// The volume bytes [offset, offset + length) read through its source match
// the disk bytes its pieces name.
void CheckVolumeRead(DiskSource& disk, const GuestVolume& volume, uint64_t offset, size_t length) {
  std::vector<unsigned char> through(length);
  std::string error;
  GM_FUZZ_CHECK(volume.volumeSource->ReadAt(offset, through.data(), length, &error));
  size_t done = 0;
  for (const VolumePiece& piece : volume.pieces) {
    while (done < length && offset + done >= piece.volumeOffset &&
           offset + done - piece.volumeOffset < piece.length) {
      const uint64_t inside = offset + done - piece.volumeOffset;
      const size_t part =
          static_cast<size_t>(std::min<uint64_t>(length - done, piece.length - inside));
      std::vector<unsigned char> direct(part);
      GM_FUZZ_CHECK(disk.ReadAt(piece.diskOffset + inside, direct.data(), part, &error));
      GM_FUZZ_CHECK(std::memcmp(direct.data(), through.data() + done, part) == 0);
      done += part;
    }
  }
  GM_FUZZ_CHECK(done == length);
}

void CheckLogicalVolume(FuzzDisk& disk, const GuestVolume& volume,
                        const std::vector<DiskPartition>& physicalVolumes) {
  GM_FUZZ_CHECK(volume.name.rfind("logical volume ", 0) == 0);
  GM_FUZZ_CHECK(volume.partitionNumber == 0 && volume.start == 0);
  GM_FUZZ_CHECK(volume.volumeSource != nullptr && !volume.pieces.empty());
  GM_FUZZ_CHECK(volume.volumeSource->Descriptor() == -1);
  uint64_t next = 0;
  for (const VolumePiece& piece : volume.pieces) {
    GM_FUZZ_CHECK(piece.volumeOffset == next && piece.length > 0);
    GM_FUZZ_CHECK(Inside(piece.diskOffset, piece.length, 0, disk.Size()));
    const bool onPhysicalVolume =
        std::any_of(physicalVolumes.begin(), physicalVolumes.end(), [&](const DiskPartition& pv) {
          return Inside(piece.diskOffset, piece.length, pv.start, pv.size);
        });
    GM_FUZZ_CHECK(onPhysicalVolume);
    GM_FUZZ_CHECK(piece.length <= UINT64_MAX - next);
    next += piece.length;
  }
  GM_FUZZ_CHECK(next == volume.size && volume.volumeSource->Size() == volume.size);

  // The whole volume, and a stretch reaching past its end, in disk
  // offsets: the pieces themselves, and the last byte.
  std::vector<scan::DiskExtent> onDisk;
  scan::VolumeExtentsToDisk({{0, volume.size, 7}, {volume.size - 1, 100, 8}}, volume.pieces,
                            &onDisk);
  GM_FUZZ_CHECK(onDisk.size() == volume.pieces.size() + 1);
  for (size_t i = 0; i < volume.pieces.size(); ++i) {
    GM_FUZZ_CHECK(onDisk[i].start == volume.pieces[i].diskOffset &&
                  onDisk[i].length == volume.pieces[i].length && onDisk[i].tag == 7);
  }
  const VolumePiece& last = volume.pieces.back();
  GM_FUZZ_CHECK(onDisk.back().start == last.diskOffset + last.length - 1 &&
                onDisk.back().length == 1 && onDisk.back().tag == 8);

  // A few bytes at each join and at the end read what the pieces name; a
  // read past the end is refused by the volume, not passed on.
  constexpr uint64_t kProbe = 16;
  for (const VolumePiece& piece : volume.pieces) {
    const uint64_t from = piece.volumeOffset > kProbe ? piece.volumeOffset - kProbe : 0;
    CheckVolumeRead(disk, volume, from,
                    static_cast<size_t>(std::min(2 * kProbe, volume.size - from)));
  }
  const uint64_t tail = std::min(kProbe, volume.size);
  CheckVolumeRead(disk, volume, volume.size - tail, static_cast<size_t>(tail));
  unsigned char byte;
  std::string error;
  GM_FUZZ_CHECK(!volume.volumeSource->ReadAt(volume.size, &byte, 1, &error));
  GM_FUZZ_CHECK(!error.empty());
}

// Probing the disk's copy of the table regions finds what probing the
// whole disk through a descriptor finds. Where the first and last MiB are
// the whole disk, any table; on larger disks, MBR tables and their
// extended chains, which the copy follows link by link (a GPT's entries
// may lie anywhere, outside the regions copied). Gives what the copy
// found; false when that failed.
bool CheckedPartitions(FuzzDisk& disk, PartitionLayout* copied) {
  static const std::vector<DiskPartition> kNoPartitions;
  constexpr uint64_t kWholeCopy = 2ull << 20;
  std::string error;
  const bool found = scan::FindPartitions(disk, "fuzz disk", copied, &error);
  GM_FUZZ_CHECK(found ? !copied->tableType.empty() || copied->partitions.empty() : OneLine(error));
  uint64_t lastStart = 0;
  for (const DiskPartition& partition : found ? copied->partitions : kNoPartitions) {
    GM_FUZZ_CHECK(Inside(partition.start, partition.size, 0, disk.Size()));
    GM_FUZZ_CHECK(partition.start >= lastStart);
    lastStart = partition.start;
  }
  const int fd = disk.CopyToMemoryFile();
  if (fd < 0) return found;
  DescriptorDisk raw(disk, fd);
  PartitionLayout direct;
  const bool foundDirect = scan::FindPartitions(raw, "fuzz disk", &direct, &error);
  if (disk.Size() > kWholeCopy && (!foundDirect || direct.tableType != "dos")) return found;
  GM_FUZZ_CHECK(found == foundDirect);
  GM_FUZZ_CHECK(direct.tableType == copied->tableType);
  GM_FUZZ_CHECK(direct.partitions.size() == copied->partitions.size());
  for (size_t i = 0; i < direct.partitions.size(); ++i) {
    GM_FUZZ_CHECK(direct.partitions[i].number == copied->partitions[i].number &&
                  direct.partitions[i].start == copied->partitions[i].start &&
                  direct.partitions[i].size == copied->partitions[i].size);
  }
  return found;
}

// The partitions are those the search started from.
void CheckLayout(FuzzDisk& disk, const GuestLayout& layout, PartitionLayout partitions) {
  for (const std::string& note : layout.notes) GM_FUZZ_CHECK(OneLine(note));
  GM_FUZZ_CHECK(partitions.tableType == layout.tableType);
  // Those partitions it does not list are the physical volumes.
  if (partitions.tableType.empty()) {
    partitions.partitions.push_back(DiskPartition{0, 0, disk.Size()});
  }
  std::vector<DiskPartition> physicalVolumes;
  size_t listed = 0;
  for (const DiskPartition& partition : partitions.partitions) {
    const bool isNext = listed < layout.volumes.size() && !layout.volumes[listed].volumeSource &&
                        layout.volumes[listed].partitionNumber == partition.number &&
                        layout.volumes[listed].start == partition.start &&
                        layout.volumes[listed].size == partition.size;
    if (isNext) {
      ++listed;
    } else {
      physicalVolumes.push_back(partition);
    }
  }
  GM_FUZZ_CHECK(layout.hasPhysicalVolumes == !physicalVolumes.empty());

  uint64_t lastStart = 0;
  for (size_t i = 0; i < layout.volumes.size(); ++i) {
    const GuestVolume& volume = layout.volumes[i];
    GM_FUZZ_CHECK(!volume.name.empty());
    if (i < listed) {
      GM_FUZZ_CHECK(volume.pieces.empty() && volume.start >= lastStart);
      GM_FUZZ_CHECK(volume.name == (volume.partitionNumber == 0
                                        ? std::string("the disk")
                                        : "partition " + std::to_string(volume.partitionNumber)));
      lastStart = volume.start;
    } else {
      // Partitions first, each one once; logical volumes only with
      // physical volumes to lie on.
      GM_FUZZ_CHECK(volume.volumeSource != nullptr && layout.hasPhysicalVolumes);
      CheckLogicalVolume(disk, volume, physicalVolumes);
    }
  }
}

// With GM_FUZZ_TRACE set, prints what the search gave, for a look at one
// input.
void Trace(bool found, const GuestLayout& layout, const std::string& error) {
  if (std::getenv("GM_FUZZ_TRACE") == nullptr) return;
  if (!found) {
    std::fprintf(stderr, "failed: %s\n", error.c_str());
    return;
  }
  std::fprintf(stderr, "table \"%s\"%s\n", layout.tableType.c_str(),
               layout.hasPhysicalVolumes ? ", physical volumes" : "");
  for (const GuestVolume& volume : layout.volumes) {
    std::fprintf(stderr, "  %s: start %llu, %llu bytes, %zu pieces\n", volume.name.c_str(),
                 static_cast<unsigned long long>(volume.start),
                 static_cast<unsigned long long>(volume.size), volume.pieces.size());
  }
  for (const std::string& note : layout.notes) std::fprintf(stderr, "  note: %s\n", note.c_str());
}

}  // namespace
}  // namespace grainmere

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace grainmere;
  FuzzDisk disk = MakeDisk(data, size);
  GuestLayout layout;
  std::string error;
  const bool found = scan::FindGuestVolumes(disk, "fuzz disk", &layout, &error);
  Trace(found, layout, error);
  GM_FUZZ_CHECK(disk.outsideReads() == 0);
  if (!found || disk.failed()) {
    GM_FUZZ_CHECK(!found);
    GM_FUZZ_CHECK(OneLine(error));
    GM_FUZZ_CHECK(layout.tableType.empty() && !layout.hasPhysicalVolumes &&
                  layout.volumes.empty() && layout.notes.empty());
  }
  disk.StopFailing();
  PartitionLayout partitions;
  const bool partitioned = CheckedPartitions(disk, &partitions);
  if (found) {
    GM_FUZZ_CHECK(partitioned);
    CheckLayout(disk, layout, std::move(partitions));
  }
  GM_FUZZ_CHECK(disk.outsideReads() == 0);
  return 0;
}
