/*
 * Serves generated disks as one flat read-only directory through libfuse's high-level API.
 * MountGeneratedDisks fills the callback table and gives fuse_main a pointer to its local Served,
 * which the callbacks get back from the FUSE context. Open turns a path into an index and leaves
 * it in the file handle, from which Read takes it without searching the names. The callbacks run
 * on several threads and take no lock, as they only read the list.
 */
#include "bench/generated_disk/generated_disk_mount.h"

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace grainmere_bench {
namespace {

// What the callbacks serve; set before fuse_main and read-only after.
struct Served {
  std::vector<MountedDisk> disks;
};

// Works only inside a callback, where libfuse has a current context.
const Served& TheServed() { return *static_cast<const Served*>(fuse_get_context()->private_data); }

// The index of the file `path` names ("/NAME"), or -1.
int FileIndex(const char* path) {
  const Served& served = TheServed();
  if (path[0] != '/') return -1;
  // The name is compared with everything after the slash, so "/a/b" finds no slash-free name, and
  // the first of two equal names wins.
  for (size_t i = 0; i < served.disks.size(); ++i)
    if (served.disks[i].name == path + 1) return static_cast<int>(i);
  return -1;
}

void* Init(fuse_conn_info* conn, fuse_config* config) {
  // Reads go straight to the generator: nothing of a disk of terabytes is
  // kept in the page cache, and the attributes never change.
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->attr_timeout = 3600;
  config->entry_timeout = 3600;
  conn->max_readahead = 0;
  // libfuse wants this to agree with the mount option; 1u << 20 is the 1048576 in optionList.
  conn->max_read = 1u << 20;
  // What init returns becomes the private_data of later callbacks, so null here would break
  // TheServed.
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  const Served& served = TheServed();
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  const int i = FileIndex(path);
  if (i < 0) return -ENOENT;
  st->st_mtime = st->st_ctime = st->st_atime = served.disks[i].mtime;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(served.disks[i].disk->vmdkBytes());
  st->st_blksize = 1 << 20;
  st->st_blocks = st->st_size / 512;
  st->st_ino = static_cast<ino_t>(i + 2);
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  // Offset 0 tells libfuse that the whole listing comes in one call, which is why the incoming
  // offset is ignored.
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const MountedDisk& d : TheServed().disks)
    fill(buffer, d.name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int Open(const char* path, fuse_file_info* info) {
  const int i = FileIndex(path);
  if (i < 0) return -ENOENT;
  if ((info->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  info->fh = static_cast<uint64_t>(i);
  info->direct_io = 1;
  return 0;
}

int Read(const char*, char* out, size_t size, off_t offset, fuse_file_info* info) {
  const GeneratedDisk& disk = *TheServed().disks[info->fh].disk;
  const uint64_t end = disk.vmdkBytes();
  if (offset < 0) return -EINVAL;
  const uint64_t from = static_cast<uint64_t>(offset);
  // This must come before the subtraction, which would wrap for a start past the end. With end
  // 10000, a 4096-byte read at 8192 is cut to 1808.
  if (from >= end) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, end - from));
  disk.ReadVmdk(from, reinterpret_cast<uint8_t*>(out), n);
  return static_cast<int>(n);
}

}  // namespace

bool CanMountGeneratedDisks() { return true; }

int MountGeneratedDisks(const std::string& mountPoint, std::vector<MountedDisk> disks,
                        std::string* error) {
  Served served;
  served.disks = std::move(disks);
  fuse_operations ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  // In the foreground, several threads, read-only.
  std::string program = "grainmere_generated_disk";
  std::string foreground = "-f";
  std::string options = "-o";
  std::string optionList = "ro,fsname=grainmere-generated,max_read=1048576,max_threads=16";
  std::string point = mountPoint;
  char* argv[] = {&program[0], &foreground[0], &options[0], &optionList[0], &point[0], nullptr};
  // Blocks until the mount ends because of -f, so `served` and the argument strings outlive the
  // callbacks.
  const int status = fuse_main(5, argv, &ops, &served);
  if (status != 0) *error = "the mount at " + mountPoint + " failed (" + std::to_string(status) + ")";
  return status;
}

}  // namespace grainmere_bench
