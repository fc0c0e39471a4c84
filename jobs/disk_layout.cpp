/*
 * Works out which files make up a disk and checks each before the layout is handed on. The first
 * bytes of the given file decide between a lone sparse file, a descriptor and a raw image; a
 * descriptor leads on to its extents, whose places on the disk are summed up in the order listed.
 * The grain table check is a separate, later pass that takes a filled layout and opens the sparse
 * files again. A layout whose reading failed may be partly filled and must not be used.
 */
#include "jobs/disk_layout.h"

#include <algorithm>
#include <vector>

#include "platform/host/host_file.h"
#include "jobs/vmdk_descriptor.h"
#include "jobs/vmdk_probe.h"

namespace grainmere_host {
namespace {

constexpr uint64_t kSectorBytes = 512;

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Keeps the trailing slash so that a file name can be appended directly: "/a/b.vmdk" gives "/a/".
// A path without a slash gives an empty string, which leaves the extent names relative to the
// current folder too.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string StreamOptimizedText(const std::string& path) {
  return path +
         " is a stream-optimized VMDK (compressed grains), which cannot be backed up as it "
         "is; convert it first: qemu-img convert -O vmdk -o subformat=monolithicSparse " +
         path + " OUT.vmdk";
}

// Opens `path` (a regular file) and reads up to `want` bytes of its start.
bool ReadStart(const std::string& path, size_t want, HostFile* file, uint64_t* size,
               std::vector<uint8_t>* start, std::string* error) {
  // Opening a pipe for reading waits for a writer, which may never come; a
  // pipe, a socket or a device is no disk to back up.
  if (StatPath(path) == PathKind::kOther) {
    *error = path + " is not a regular file";
    return false;
  }
  // The file is left open in *file on success, so a caller can go on reading from it, as the grain
  // table check does.
  IoError ioError;
  if (!HostFile::Open(path, HostFile::Mode::kRead, file, &ioError) ||
      !file->Size(size, &ioError)) {
    *error = ioError.text;
    return false;
  }
  // A file shorter than `want` is no error: the buffer shrinks to the file's size, and callers
  // must go by start->size(). The read below must then fill it completely.
  start->assign(static_cast<size_t>(std::min<uint64_t>(want, *size)), 0);
  size_t got = 0;
  if (!file->ReadAt(0, start->data(), start->size(), &got, &ioError) || got != start->size()) {
    *error = ioError.text.empty() ? "cannot read " + path : ioError.text;
    return false;
  }
  return true;
}

// Probes the header of the hosted-sparse VMDK `path`, of `size` bytes,
// from `start` (its first bytes).
bool CheckSparse(const std::string& path, uint64_t size, const std::vector<uint8_t>& start,
                 VmdkFacts* facts, std::string* error) {
  // Zero-filled, so a file shorter than 512 bytes is probed with zeros after its last byte, while
  // the real size is passed along with it.
  uint8_t header[512] = {};
  std::copy(start.begin(), start.begin() + std::min<size_t>(start.size(), sizeof header), header);
  std::string why;
  if (!ProbeHostedSparseVmdk(header, size, facts, &why)) {
    *error = facts->compressed ? StreamOptimizedText(path)
                               : path + " is not a hosted-sparse VMDK: " + why;
    return false;
  }
  return true;
}

// The files of the disk whose descriptor is `path`, after the descriptor.
bool ReadExtents(const std::string& path, const VmdkDescriptor& descriptor, DiskLayout* layout,
                 std::string* error) {
  // Running sum of the extents so far. Extents of 100 and 50 sectors start at 0 and 51200, and the
  // sum ends at 76800, the disk's capacity.
  uint64_t diskStart = 0;
  for (const DescriptorExtent& extent : descriptor.extents) {
    const std::string& name = extent.fileName;
    // Checked before the name is joined to the folder, so that a descriptor cannot lead the
    // reading out of its own folder.
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name == "." || name == "..") {
      *error = path + " names an extent \"" + name +
               "\" that is not a file beside it; only extents in the descriptor's folder "
               "can be backed up";
      return false;
    }
    DiskFile file;
    file.path = FolderOf(path) + name;
    file.extentName = name;
    file.diskStart = diskStart;
    file.diskBytes = extent.sectors * kSectorBytes;
    if (extent.type == "SPARSE") {
      file.kind = DiskFileKind::kSparse;
    } else if (extent.type == "FLAT" || extent.type == "VMFS") {
      file.kind = DiskFileKind::kFlat;
      file.offsetBytes = extent.offsetSectors * kSectorBytes;
    } else {
      *error = path + " has an extent of type " + extent.type + " (" + name +
               "); only SPARSE, FLAT and VMFS extents can be backed up";
      return false;
    }
    HostFile opened;
    std::vector<uint8_t> start;
    if (!ReadStart(file.path, 512, &opened, &file.fileBytes, &start, error)) return false;
    // A sparse file's length does not tell how much disk it covers, so its header's capacity must
    // equal the descriptor's sector count; a flat file must be long enough instead. There the
    // offset is compared first so the subtraction cannot wrap: with offset 512 and 1024 disk
    // bytes, the file needs at least 1536 bytes.
    if (file.kind == DiskFileKind::kSparse) {
      VmdkFacts facts;
      if (!CheckSparse(file.path, file.fileBytes, start, &facts, error)) return false;
      if (facts.capacitySectors != extent.sectors) {
        *error = file.path + " holds " + std::to_string(facts.capacitySectors) +
                 " sectors, but " + path + " says " + std::to_string(extent.sectors);
        return false;
      }
    } else if (file.fileBytes < file.offsetBytes ||
               file.fileBytes - file.offsetBytes < file.diskBytes) {
      *error = file.path + " is shorter (" + std::to_string(file.fileBytes) + " bytes) than " +
               path + " says (" + std::to_string(file.offsetBytes + file.diskBytes) +
               " bytes); nothing was stored";
      return false;
    }
    // Extent names become part of the names in the store, so they must differ. The descriptor's
    // own entry has an empty extentName and cannot match, since empty names were refused above.
    for (const DiskFile& earlier : layout->files) {
      if (earlier.extentName == name) {
        *error = path + " names the extent " + name + " twice";
        return false;
      }
    }
    diskStart += file.diskBytes;
    layout->files.push_back(file);
  }
  layout->capacityBytes = diskStart;
  return true;
}

}  // namespace

// Clears *layout first, then tries the forms in a fixed order: sparse magic, descriptor, raw
// image. Raw comes last because nothing in its bytes identifies it.
bool ReadDiskLayout(const std::string& path, DiskLayout* layout, std::string* error) {
  *layout = DiskLayout();
  HostFile file;
  uint64_t size = 0;
  std::vector<uint8_t> start;
  // One read serves both the magic test and the parsing of the descriptor, hence the descriptor's
  // size limit rather than one sector.
  if (!ReadStart(path, static_cast<size_t>(kMaxDescriptorBytes), &file, &size, &start, error))
    return false;
  DiskFile whole;
  whole.path = path;
  whole.fileBytes = size;
  const bool descriptor = LooksLikeVmdkDescriptor(start.data(), start.size());
  // A .vmdk file under 512 bytes that is no descriptor also goes to the header probe, so its error
  // text comes from there.
  if (HasSparseMagic(start.data(), start.size()) ||
      (!descriptor && EndsWith(path, ".vmdk") && size < 512)) {
    VmdkFacts facts;
    if (!CheckSparse(path, size, start, &facts, error)) return false;
    layout->layout = "monolithicSparse";
    layout->capacityBytes = facts.capacitySectors * kSectorBytes;
    whole.kind = DiskFileKind::kSparse;
    whole.diskBytes = layout->capacityBytes;
    layout->files.push_back(whole);
    return true;
  }
  if (descriptor) {
    VmdkDescriptor descriptor;
    std::string why;
    // `start` holds at most kMaxDescriptorBytes, so a larger file would be parsed as a text cut
    // off in the middle.
    if (size > kMaxDescriptorBytes) {
      *error = path + " is not a VMDK descriptor: it is larger than 64 KiB";
      return false;
    }
    if (!ParseVmdkDescriptor(reinterpret_cast<const char*>(start.data()), start.size(),
                             &descriptor, &why)) {
      *error = path + " is not a VMDK descriptor that can be read: " + why;
      return false;
    }
    // This and the parent test come before the extents are opened, so the user is told how to
    // convert the disk rather than what is wrong with one extent.
    if (descriptor.createType == "streamOptimized") {
      *error = StreamOptimizedText(path);
      return false;
    }
    if (descriptor.hasParent) {
      *error = path + " is a delta of a parent disk (its parentCID names one); back up the " +
               "disk it belongs to, consolidated (qemu-img convert makes one file of it)";
      return false;
    }
    // The descriptor goes in ahead of its extents, with diskBytes left at 0 because it holds none
    // of the disk.
    layout->layout = descriptor.createType;
    whole.kind = DiskFileKind::kDescriptor;
    layout->files.push_back(whole);
    return ReadExtents(path, descriptor, layout, error);
  }
  // Without this, a .vmdk file of neither form would be stored as a raw image, its bytes taken for
  // the disk's contents.
  if (EndsWith(path, ".vmdk")) {
    *error = path +
             " is not a hosted-sparse VMDK: it does not begin with the hosted-sparse magic KDMV, "
             "nor as a VMDK descriptor";
    return false;
  }
  if (size == 0) {
    *error = path + " is empty: there is no disk to back up";
    return false;
  }
  layout->layout = "raw";
  layout->capacityBytes = size;
  whole.kind = DiskFileKind::kFlat;
  whole.diskBytes = size;
  layout->files.push_back(whole);
  return true;
}

// Opens and probes each sparse file anew, because the layout keeps neither open files nor header
// facts. The size is taken afresh as well, so the tables are judged against the file's present
// length, not the recorded fileBytes. A layout without sparse files passes without any file being
// opened.
bool CheckDiskGrainTables(const DiskLayout& layout, std::string* error) {
  for (const DiskFile& disk : layout.files) {
    if (disk.kind != DiskFileKind::kSparse) continue;
    HostFile file;
    uint64_t size = 0;
    std::vector<uint8_t> start;
    VmdkFacts facts;
    std::string why;
    if (!ReadStart(disk.path, 512, &file, &size, &start, error) ||
        !CheckSparse(disk.path, size, start, &facts, error))
      return false;
    if (!CheckGrainTables(file, size, facts, &why)) {
      *error = disk.path + " is damaged or cut short: " + why + "; nothing was stored";
      return false;
    }
  }
  return true;
}

}  // namespace grainmere_host
