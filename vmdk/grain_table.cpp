// Header capture and the grain-table search.
#include "vmdk/grain_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "extents/extents_map_file.h"
#include "logging/message_format.h"
#include "protocol/little_endian.h"
#include "vmdk/sparse_header.h"
#include "vmdk/vmdk_messages.h"

namespace grainmere {

namespace {

constexpr uint32_t kGrainEntryBytes = 4;

// grainSize x numGTEsPerGT in unsigned 64-bit arithmetic: sectors per grain
// table.
uint64_t SectorsPerGrainTable(const unsigned char* header) {
  return HeaderGrainSize(header) * HeaderNumGTEsPerGT(header);
}

// Reads `length` bytes at the 64-bit `offset` through the inner manager;
// the count delivered is not looked at.
uint32_t ReadAt(IProtocolManager* inner, uint32_t handle, uint64_t offset, uint32_t length,
                unsigned char* into) {
  uint32_t delivered = 0;
  return inner->Read(handle, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                     length, into, &delivered);
}

// Reads a whole window of entries into the cleared area, so that bytes a
// short read does not deliver are zero and never left over from an earlier
// window, where they could match a later grain by chance.
uint32_t ReadWindow(IProtocolManager* inner, uint32_t handle, GrainTableCache* cache,
                    uint64_t offset, uint32_t* delivered = nullptr) {
  std::memset(cache->windowData, 0, kGrainWindowSize);
  uint32_t count = 0;
  uint32_t result = inner->Read(handle, static_cast<uint32_t>(offset),
                                static_cast<uint32_t>(offset >> 32), kGrainWindowSize,
                                cache->windowData, &count);
  if (delivered != nullptr) *delivered = count;
  return result;
}

}  // namespace

void CaptureHeader(VmdkHandleContext* context, const void* data, uint32_t length) {
  // Only the bytes the write holds are taken; a write shorter than the
  // header leaves the rest of the copy as it was. A write of no bytes may
  // come without a buffer and takes nothing.
  if (length != 0) std::memcpy(context->header, data, std::min<size_t>(length, kHeaderSize));
  const uint64_t perTable = SectorsPerGrainTable(context->header);
  // Whole grain tables only; the low 32 bits of the quotient. Without a
  // grain-table size there are none (mapping then fails, see
  // RealToLogicalOffset).
  context->grainTableCount =
      perTable == 0 ? 0 : static_cast<uint32_t>(HeaderCapacity(context->header) / perTable);
  if (context->grainCache == nullptr) context->grainCache = new (std::nothrow) GrainTableCache();
}

uint32_t LoadGrainWindow(IProtocolManager* inner, VmdkHandleContext* context, uint32_t handle) {
  if (context->grainCache == nullptr) context->grainCache = new (std::nothrow) GrainTableCache();
  GrainTableCache* cache = context->grainCache;
  if (cache == nullptr) return gm_result::kOutOfMemory;
  if (!cache->loaded) {
    // Obtained zeroed, so that bytes no read delivered never match an entry.
    if (cache->windowData == nullptr)
      cache->windowData = new (std::nothrow) unsigned char[kGrainWindowSize]();
    if (cache->windowData == nullptr) return gm_result::kOutOfMemory;
    // Set before the reads: a load whose reads fail is not tried again.
    cache->loaded = true;
    cache->windowLength = kGrainWindowSize;
  }
  // Entry 0 of the grain directory gives the sector of grain table 0.
  uint32_t result = ReadAt(inner, handle, HeaderGdOffset(context->header) * kSectorSize,
                           kGrainEntryBytes, cache->windowData);
  if (result != gm_result::kSuccess) return result;
  // In 32 bits: grain table 0 must begin below 4 GiB.
  context->firstGrainTableOffset =
      ReadUint32LE(cache->windowData) * static_cast<uint32_t>(kSectorSize);
  result = ReadWindow(inner, handle, cache, context->firstGrainTableOffset);
  if (result != gm_result::kSuccess) return result;
  cache->windowStart = context->firstGrainTableOffset;
  return gm_result::kSuccess;
}

void CopyIntoGrainWindow(VmdkHandleContext* context, const void* data, uint64_t offset,
                         uint32_t length) {
  GrainTableCache* cache = context->grainCache;
  if (cache == nullptr || !cache->loaded || cache->windowData == nullptr) return;
  // A write of no bytes overlaps nothing, and may come without a buffer.
  if (length == 0) return;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  const uint64_t start = cache->windowStart;
  const uint32_t windowLength = cache->windowLength;
  // Differences only, so that no sum can wrap past 2^64.
  if (offset >= start) {
    const uint64_t into = offset - start;
    if (into >= windowLength) return;
    const uint64_t n = std::min<uint64_t>(length, windowLength - into);
    std::memcpy(cache->windowData + into, bytes, static_cast<size_t>(n));
  } else {
    const uint64_t skip = start - offset;
    if (skip >= length) return;
    const uint64_t n = std::min<uint64_t>(length - skip, windowLength);
    std::memcpy(cache->windowData, bytes + skip, static_cast<size_t>(n));
  }
}

uint64_t RealToLogicalOffset(IProtocolManager* inner, const LogSink& log,
                             VmdkHandleContext* context, uint32_t handle, uint64_t offset) {
  if (context->mappingFailed) return kNoValue;
  const uint32_t grainBytes = HeaderGrainBytes(context->header);
  GrainTableCache* cache = context->grainCache;
  // A header without a grain size or grain-table size gives nothing to
  // divide by, and a context without a window nothing to search: mapping
  // fails for good, as after a failed window read, without a message.
  if (grainBytes == 0 || SectorsPerGrainTable(context->header) == 0 || cache == nullptr ||
      !cache->loaded || cache->windowData == nullptr) {
    context->mappingFailed = true;
    return kNoValue;
  }
  const uint64_t remainder = offset % grainBytes;
  // The sector at which the grain holding `offset` begins, low 32 bits, as
  // the entries hold it.
  const uint32_t sector = static_cast<uint32_t>((offset - remainder) / kSectorSize);
  // Entries past the last whole grain table, counted in 32 bits.
  const uint32_t entryLimit = context->grainTableCount * HeaderNumGTEsPerGT(context->header);

  uint64_t first = (cache->windowStart - context->firstGrainTableOffset) / kGrainEntryBytes;
  uint64_t end = first + cache->windowLength / kGrainEntryBytes;
  uint64_t i = std::max(context->grainSearchIndex, first);
  for (;;) {
    for (; i < end; ++i) {
      if (ReadUint32LE(cache->windowData + kGrainEntryBytes * (i - first)) == sector) {
        context->grainSearchIndex = i;
        return i * grainBytes + remainder;
      }
    }
    // The bound is tested only where a window ends, so the last window is
    // scanned to its own end.
    if (i >= entryLimit) break;
    uint32_t delivered = 0;
    if (ReadWindow(inner, handle, cache, cache->windowStart + cache->windowLength, &delivered) !=
        gm_result::kSuccess) {
      context->mappingFailed = true;
      return kNoValue;
    }
    // The grain tables lie in the header side file: once a window read finds
    // nothing left of it, no later window can hold the grain, however many
    // tables the header claims. Without this a garbled header claiming
    // billions of entries would stall the backup reading past the file's end.
    if (delivered == 0) break;
    cache->windowStart += kGrainWindowSize;
    first = (cache->windowStart - context->firstGrainTableOffset) / kGrainEntryBytes;
    end = first + cache->windowLength / kGrainEntryBytes;
  }
  context->mappingFailed = true;
  // Narrow text, the name in UTF-8, handed to the own Log unconverted.
  LogNarrowMessage(log, kLogWarning, kMsgOffsetNotFound, {context->vmdkName});
  return kNoValue;
}

}  // namespace grainmere
