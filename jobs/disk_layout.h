// The files a disk to back up is made of: a hosted-sparse VMDK alone, a
// VMDK descriptor with the extent files it names (split sparse, flat), or
// a raw image. Each file is checked here, before anything is stored.
#ifndef GRAINMERE_JOBS_DISK_LAYOUT_H_
#define GRAINMERE_JOBS_DISK_LAYOUT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace grainmere_host {

// How a file of a disk holds the disk's bytes.
enum class DiskFileKind {
  kDescriptor,  // the descriptor text; no disk bytes
  kSparse,      // a hosted-sparse VMDK: grain tables place its grains
  kFlat,        // the disk's bytes as they are, from offsetBytes on
};

// One file of a disk.
struct DiskFile {
  std::string path;        // on the local file system
  std::string extentName;  // its name in the descriptor; empty for the file given
  DiskFileKind kind = DiskFileKind::kFlat;
  uint64_t fileBytes = 0;    // its size
  uint64_t diskStart = 0;    // the disk offset of the first byte it holds
  uint64_t diskBytes = 0;    // the disk bytes it holds
  uint64_t offsetBytes = 0;  // a flat file: where the disk's bytes begin in it
};

// A disk: its layout and its files, the descriptor first, then the
// extents in disk order.
struct DiskLayout {
  // "monolithicSparse" for a hosted-sparse VMDK alone, "raw" for a raw
  // image, else the descriptor's createType.
  std::string layout;
  uint64_t capacityBytes = 0;
  std::vector<DiskFile> files;
  // True when the disk is one hosted-sparse VMDK alone.
  bool SingleSparse() const { return files.size() == 1 && files[0].kind == DiskFileKind::kSparse; }
};

// Reads what `path` is and checks every file of it. A file that begins
// with the hosted-sparse magic is a hosted-sparse VMDK; one that begins as
// a VMDK descriptor names its extents (SPARSE, FLAT or VMFS, each a plain
// file name in the descriptor's folder); any other file is a raw image,
// unless its name ends in .vmdk. Reads the first bytes of each file only.
// False with one line in *error (naming the file and what to do where
// there is something to do) for a missing or unreadable file, a
// stream-optimized VMDK, a delta of another disk, an extent of another
// kind or in another folder, an extent file missing or shorter than the
// descriptor says, a hosted-sparse header out of range, and a .vmdk file
// that is neither.
bool ReadDiskLayout(const std::string& path, DiskLayout* layout, std::string* error);

// Reads the grain directory and tables of every hosted-sparse file of
// `layout`: true when each lies inside its file and names only grains
// inside it. False with one line in *error naming the file and the first
// grain, grain table or directory that lies outside (a cut copy), or the
// read that failed.
bool CheckDiskGrainTables(const DiskLayout& layout, std::string* error);

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_DISK_LAYOUT_H_
