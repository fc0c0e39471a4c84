// The read-only libext2fs I/O manager over a window of a DiskSource.
#include "scan/disk_io_manager.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace grainmere {
namespace scan {
namespace {

// One registered window: where channel offset 0 lies and how far it goes.
struct WindowInfo {
  // Channels copy this pointer, so the source must outlive them as well as the window.
  DiskSource* source;  // not owned
  uint64_t start;      // disk offset of channel offset 0
  uint64_t size;       // bytes readable through the channel
  std::string* lastError;  // the DiskWindow's; receives read failures
};

// Windows by name. Channels copy their window at open, so a window may go
// away while none of its channels is still in use.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}
// Hold RegistryLock() for as long as the returned map, or an iterator into it, is in use.
std::map<std::string, WindowInfo>& Registry() {
  static std::map<std::string, WindowInfo> windows;
  return windows;
}
// Only ever counted up, so the name of a destroyed window doesn't come to mean a newer one.
uint64_t nextWindowId = 0;  // guarded by RegistryLock()

WindowInfo* ChannelWindow(io_channel channel) {
  return static_cast<WindowInfo*>(channel->private_data);
}

// Drops one reference; the last one frees the three allocations made by OpenChannel. With refcount
// 2 the first close only lowers it to 1.
errcode_t CloseChannel(io_channel channel) {
  if (channel == nullptr || channel->magic != EXT2_ET_MAGIC_IO_CHANNEL) {
    return EXT2_ET_MAGIC_IO_CHANNEL;
  }
  if (--channel->refcount > 0) return 0;
  delete ChannelWindow(channel);
  delete[] channel->name;
  delete channel;
  return 0;
}

errcode_t OpenChannel(const char* name, int flags, io_channel* channelOut) {
  if (name == nullptr || channelOut == nullptr) return EXT2_ET_BAD_DEVICE_NAME;
  if ((flags & IO_FLAG_RW) != 0) return EXT2_ET_OP_NOT_SUPPORTED;
  WindowInfo window{};
  {
    // The lock covers just the lookup and the copy; later reads use the channel's own copy and
    // never touch the registry.
    std::lock_guard<std::mutex> hold(RegistryLock());
    const auto found = Registry().find(name);
    if (found == Registry().end()) return EXT2_ET_BAD_DEVICE_NAME;
    window = found->second;
  }
  // The nothrow forms turn a failed allocation into an error code, as the C library calling this
  // expects, and the braces zero the fields not set below.
  io_channel channel = new (std::nothrow) struct_io_channel{};
  WindowInfo* info = new (std::nothrow) WindowInfo(window);
  const size_t nameLength = std::strlen(name);
  char* nameCopy = new (std::nothrow) char[nameLength + 1];
  // Deleting null does nothing, so one branch cleans up whichever allocations succeeded.
  if (channel == nullptr || info == nullptr || nameCopy == nullptr) {
    delete channel;
    delete info;
    delete[] nameCopy;
    return EXT2_ET_NO_MEMORY;
  }
  std::memcpy(nameCopy, name, nameLength + 1);
  channel->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  channel->manager = DiskIoManager();
  channel->name = nameCopy;
  channel->block_size = 1024;
  channel->refcount = 1;
  channel->private_data = info;
  *channelOut = channel;
  return 0;
}

// Changes what block numbers mean from the next read on: block 8 is byte 8192 at size 1024 but
// byte 32768 at 4096.
errcode_t SetBlockSize(io_channel channel, int blockSize) {
  if (blockSize <= 0) return EXT2_ET_INVALID_ARGUMENT;
  channel->block_size = blockSize;
  return 0;
}

// count > 0 reads that many blocks, count < 0 reads -count bytes.
errcode_t ReadBlocks64(io_channel channel, unsigned long long block, int count,
                       void* data) {
  const WindowInfo& window = *ChannelWindow(channel);
  const uint64_t blockSize = static_cast<uint64_t>(channel->block_size);
  // Widened before negating, because the lowest int has no positive counterpart. At block size
  // 4096, count 3 gives 12288 bytes and count -100 gives 100.
  const uint64_t length = count < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(count))
                                    : static_cast<uint64_t>(count) * blockSize;
  // out[0, length) receives the bytes; whatever lies past the window is zero.
  char* out = static_cast<char*>(data);
  std::memset(out, 0, length);
  // Compared in blocks before multiplying, so block * blockSize can't overflow: past this line it
  // is at most window.size.
  if (block > window.size / blockSize) return EXT2_ET_SHORT_READ;
  const uint64_t offset = block * blockSize;
  // For a window of 10240 bytes and 4096-byte blocks, reading block 2 gives offset 8192 and 2048
  // readable bytes; the other 2048 stay zero and the result is a short read.
  const uint64_t readable =
      offset >= window.size ? 0 : std::min(length, window.size - offset);
  if (readable > 0) {
    if (!window.source->ReadAt(window.start + offset, out,
                               static_cast<size_t>(readable),
                               window.lastError)) {
      return EIO;
    }
  }
  return readable == length ? 0 : EXT2_ET_SHORT_READ;
}

errcode_t ReadBlocks(io_channel channel, unsigned long block, int count,
                     void* data) {
  return ReadBlocks64(channel, block, count, data);
}

// Serves both write_blk and write_byte, whose signatures are the same.
errcode_t RefuseWrite(io_channel, unsigned long, int, const void*) {
  return EXT2_ET_OP_NOT_SUPPORTED;
}
errcode_t RefuseWrite64(io_channel, unsigned long long, int, const void*) {
  return EXT2_ET_OP_NOT_SUPPORTED;
}
errcode_t Flush(io_channel) { return 0; }
errcode_t SetOption(io_channel, const char*, const char*) {
  return EXT2_ET_INVALID_ARGUMENT;
}

// Callbacks not assigned here stay null from the braces.
struct_io_manager MakeManager() {
  struct_io_manager manager{};
  manager.magic = EXT2_ET_MAGIC_IO_MANAGER;
  manager.name = "grainmere disk window";
  manager.open = OpenChannel;
  manager.close = CloseChannel;
  manager.set_blksize = SetBlockSize;
  manager.read_blk = ReadBlocks;
  manager.write_blk = RefuseWrite;
  manager.flush = Flush;
  manager.write_byte = RefuseWrite;
  manager.set_option = SetOption;
  manager.read_blk64 = ReadBlocks64;
  manager.write_blk64 = RefuseWrite64;
  return manager;
}

}  // namespace

io_manager DiskIoManager() {
  static struct_io_manager manager = MakeManager();
  return &manager;
}

// The registry keeps the address of lastError_, so this object must stay where it was built.
DiskWindow::DiskWindow(DiskSource& source, uint64_t start, uint64_t size) {
  std::lock_guard<std::mutex> hold(RegistryLock());
  name_ = "grainmere-disk-window-" + std::to_string(nextWindowId++);
  Registry().emplace(name_, WindowInfo{&source, start, size, &lastError_});
}

// Later opens by this name fail with EXT2_ET_BAD_DEVICE_NAME. Channels already open still point at
// lastError_, so they must not read after this.
DiskWindow::~DiskWindow() {
  std::lock_guard<std::mutex> hold(RegistryLock());
  Registry().erase(name_);
}

}  // namespace scan
}  // namespace grainmere
