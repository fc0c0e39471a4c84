// Write: header-region writes and the staged image data path with its
// segment boundaries.
//
// Image data reaches the image side file one stretch late: the newer stretch
// is gathered in activeBuffer while the older one waits in pendingBuffer, so
// that a rewrite of either is still taken in memory. When a write begins at
// or past the end of the newer stretch, the older one is written out in
// pieces that end where the disk's extents change, and the dedup segment is
// ended there when the minimum segment size allows.
#include "vmdk/write_path.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "extents/extents_map_file.h"
#include "logging/message_format.h"
#include "vmdk/context_access.h"
#include "vmdk/grain_table.h"
#include "vmdk/header_padding.h"
#include "vmdk/sparse_header.h"
#include "vmdk/vmdk_messages.h"
#include "vmdk/write_path_messages.h"

namespace grainmere {

namespace {

uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t High32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// The result of a sequence of calls: the first failure, once there is one.
class FirstFailure {
 public:
  void Keep(uint32_t result) {
    if (result_ == gm_result::kSuccess) result_ = result;
  }
  bool Ok() const { return result_ == gm_result::kSuccess; }
  uint32_t Result() const { return result_; }

 private:
  uint32_t result_ = gm_result::kSuccess;
};

// Whether a boundary may be made now: never two short segments in a row.
bool SegmentRuleAllows(const VmdkHandleContext& context) {
  const uint64_t minimum = context.minSegmentSize;
  return context.bytesSinceBoundary >= minimum || context.lastSegmentBytes >= minimum;
}

// The place of `offset` inside its grain of `grainBytes` (not 0): a mask for
// the usual power-of-two grains, a division otherwise.
uint64_t InGrain(uint64_t offset, uint32_t grainBytes) {
  return (grainBytes & (grainBytes - 1)) == 0 ? offset & (grainBytes - 1) : offset % grainBytes;
}

// How far a piece that begins at VMDK offset `x`, logical offset `logical`,
// runs before `limit` when it crosses grain ends: it ends at the end of a
// grain whose next grain in the file does not hold the next logical grain
// (the VMDK skipped grains there), since from there on the distances of
// this piece's extent no longer apply, and *nextLogical then holds the
// mapping of the byte after it. Returns `limit` when every grain crossed is
// followed by the next logical grain. One mapping per grain crossed,
// searching forward only.
uint64_t RunToSkippedGrain(IProtocolManager* inner, const LogSink& log,
                           VmdkHandleContext* context, uint32_t handle, uint64_t x,
                           uint64_t logical, uint32_t grainBytes, uint64_t limit,
                           uint64_t* nextLogical) {
  uint64_t run = grainBytes - InGrain(logical, grainBytes);  // to the end of this grain
  uint64_t expected = logical + run;                 // the next grain's, if consecutive
  while (run < limit) {
    const uint64_t next = RealToLogicalOffset(inner, log, context, handle, x + run);
    if (next != expected) {
      *nextLogical = next;
      return run;
    }
    run += grainBytes;
    expected += grainBytes;
  }
  return limit;
}

}  // namespace

uint32_t EndSegment(IProtocolManager* inner, uint32_t imageHandle) {
  return inner->Control(imageHandle, kControlEndSegment, 0);
}

uint32_t VmdkWrite(IProtocolManager* inner, const LogSink& log, const HandleContexts& contexts,
                   uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                   const void* buffer, uint32_t* count) {
  try {
    VmdkHandleContext* context = FindHandleContext(contexts, handle);
    if (context == nullptr) return inner->Write(handle, offsetLow, offsetHigh, length, buffer, count);

    const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    const int64_t signedOffset = static_cast<int64_t>(offset);
    if (context->readOnly) return WriteReadOnly(inner, context, offset, length, buffer, count, handle);

    if (offset == 0) CaptureHeader(context, buffer, length);
    const GrainTableCache* cache = context->grainCache;
    if (cache != nullptr && cache->loaded && offset < cache->windowStart + cache->windowLength &&
        offset + length > cache->windowStart) {
      CopyIntoGrainWindow(context, buffer, offset, length);
    }

    // Judged by the header as it is now, so that a write at offset 0 is
    // placed by the header that it has just supplied.
    const uint64_t boundary = context->HeaderBoundary();
    if (signedOffset >= static_cast<int64_t>(boundary)) {
      return WriteData(inner, log, context, offset, length, buffer, count, handle);
    }
    if (signedOffset < 0 || boundary - offset >= length) {
      const uint32_t result = inner->Write(handle, offsetLow, offsetHigh, length, buffer, count);
      if (result == gm_result::kSuccess && signedOffset >= 0 && length != 0)
        context->headerBytesEnd = std::max(context->headerBytesEnd, offset + length);
      return result;
    }

    // The write straddles the boundary. The header side file takes exactly
    // the bytes below it, so that it holds the header region and nothing
    // more; the rest is image data from image offset 0 on. The count is the
    // whole length only when both parts are taken.
    const uint32_t headerPart = static_cast<uint32_t>(boundary - offset);
    uint32_t headerCount = 0;
    const uint32_t headerResult =
        inner->Write(handle, offsetLow, offsetHigh, headerPart, buffer, &headerCount);
    *count = headerCount;
    if (headerResult != gm_result::kSuccess) return headerResult;
    context->headerBytesEnd = std::max(context->headerBytesEnd, boundary);
    uint32_t dataCount = 0;
    const uint32_t dataResult =
        WriteData(inner, log, context, boundary, length - headerPart,
                  static_cast<const unsigned char*>(buffer) + headerPart, &dataCount, handle);
    if (dataCount != 0) *count = headerCount + dataCount;
    return dataResult;
  } catch (const std::bad_alloc&) {
    return gm_result::kOutOfMemory;
  } catch (...) {
    // Nothing here throws but allocation failures (the map lock, the image
    // side file's name).
    return gm_result::kOutOfMemory;
  }
}

uint32_t WriteReadOnly(IProtocolManager* inner, VmdkHandleContext* context, uint64_t offset,
                       uint32_t length, const void* data, uint32_t* count, uint32_t handle) {
  // The image side file of a stored backup is never written through a
  // handle opened for reading, and nothing is staged for it.
  if (static_cast<int64_t>(offset) >= static_cast<int64_t>(context->HeaderBoundary()))
    return gm_result::kAccessDenied;
  // Below B the caller's own handle decides, as for any file opened for
  // reading; the header copy follows the file only when the file changed.
  const uint32_t result = inner->Write(handle, static_cast<uint32_t>(offset),
                                       static_cast<uint32_t>(offset >> 32), length, data, count);
  if (result == gm_result::kSuccess && offset == 0) CaptureHeader(context, data, length);
  return result;
}

uint32_t WriteData(IProtocolManager* inner, const LogSink& log, VmdkHandleContext* context,
                   uint64_t offset, uint32_t length, const void* data, uint32_t* count,
                   uint32_t handle) {
  // Once staged bytes were lost, no later write may report success.
  if (context->lostResult != gm_result::kSuccess) return context->lostResult;
  // The full 64-bit boundary, so that a header region of 4 GiB or more
  // still places every byte at its own image offset.
  const uint64_t boundary = context->HeaderBoundary();
  const uint64_t imageOffset = offset - boundary;

  if (context->imageHandle == 0) {
    const uint32_t opened = OpenContextImageSideFile(inner, log, context, kOpenModeWrite);
    if (opened != gm_result::kSuccess) return opened;
    if (context->imageHandle == 0) return gm_result::kOutOfMemory;
  }
  // A write of no bytes changes nothing on the data path: a buffer that it
  // rotated would restart at its offset and refuse the next in-order write.
  if (length == 0) {
    *count = 0;
    return gm_result::kSuccess;
  }
  // The data region has begun: the header side file must hold all of the
  // header region, also the zeros a sparse copy skipped.
  if (context->headerBytesEnd < boundary) {
    const uint32_t padded = PadHeaderSideFile(inner, context, handle);
    if (padded != gm_result::kSuccess) return padded;
  }

  uint32_t result = gm_result::kSuccess;
  const WriteBuffer& active = *context->activeBuffer;
  if (active.byteCount != 0 && imageOffset >= active.startOffset + active.byteCount) {
    // The write moves past the newer stretch: the older one goes out now.
    // A failure to write it is kept (lostResult) and reported from here on.
    if (context->pendingBuffer->byteCount != 0) {
      result = FlushPendingBuffer(inner, log, context, handle);
      context->pendingBuffer->byteCount = 0;
    }
    std::swap(context->activeBuffer, context->pendingBuffer);
  }

  if (!StageWrite(log, context, data, length, imageOffset)) return gm_result::kInvalidData;
  *count = length;
  return result;
}

bool StageWrite(const LogSink& log, VmdkHandleContext* context, const void* data,
                uint32_t length, uint64_t imageOffset) {
  WriteBuffer& pending = *context->pendingBuffer;
  WriteBuffer& active = *context->activeBuffer;
  if (imageOffset < pending.startOffset) {
    log.Wide(kLogError, kMsgWriteBeforeStagedData.text);
    return false;
  }
  const uint64_t pendingEnd = pending.startOffset + pending.byteCount;
  if (imageOffset >= pendingEnd) return active.Append(data, length, imageOffset);

  // The write begins inside the older stretch: the part up to its end is
  // copied there, the rest continues in the newer one.
  const uint32_t inPending = imageOffset + length <= pendingEnd
                                 ? length
                                 : static_cast<uint32_t>(pendingEnd - imageOffset);
  if (!pending.Append(data, inPending, imageOffset)) return false;
  const uint32_t rest = length - inPending;
  if (rest == 0) return true;
  return active.Append(static_cast<const unsigned char*>(data) + inPending, rest,
                       imageOffset + inPending);
}

uint32_t FlushPendingBuffer(IProtocolManager* inner, const LogSink& log,
                            VmdkHandleContext* context, uint32_t handle) {
  const WriteBuffer& pending = *context->pendingBuffer;
  // Only a failed image write loses bytes, and only it is the result: the
  // grain tables and the segment ends cost deduplication when they fail,
  // never data.
  FirstFailure result;

  // One piece of the stretch, [pos, pos + size) of the image side file from
  // pending.data + done; the count it reports is not looked at.
  auto writePiece = [&](uint64_t pos, uint64_t size, uint64_t done) {
    uint32_t written = 0;
    result.Keep(inner->Write(context->imageHandle, Low32(pos), High32(pos),
                             static_cast<uint32_t>(size), pending.data + done, &written));
    context->bytesSinceBoundary += size;
  };
  auto makeBoundary = [&]() {
    if (context->segmentEndsFailed) return;
    const uint32_t ended = EndSegment(inner, context->imageHandle);
    context->lastSegmentBytes = context->bytesSinceBoundary;
    context->bytesSinceBoundary = 0;
    if (ended != gm_result::kSuccess) {
      // The rest of the disk is written without segment ends (and without
      // the mapping that would place them).
      context->segmentEndsFailed = true;
      context->mappingFailed = true;
      LogNarrowMessage(log, kLogWarning, kMsgEndSegmentFailed, {ended, context->vmdkName});
    }
  };
  auto finish = [&]() {
    if (!result.Ok() && context->lostResult == gm_result::kSuccess)
      context->lostResult = result.Result();
    return result.Result();
  };

  const uint64_t boundary = context->HeaderBoundary();
  // Without a captured header (no cache, B still 0) there is no way to map
  // offsets, and without an extents map nothing to map them to: the stretch
  // is stored whole, with no segment boundary. A header whose cache could
  // not be made at capture is mapped all the same: the window load below
  // makes the cache.
  if ((context->grainCache == nullptr && boundary == 0) || context->extentsMap == nullptr) {
    writePiece(pending.startOffset, pending.byteCount, 0);
    return finish();
  }

  if (context->grainCache == nullptr || !context->grainCache->loaded) {
    const uint32_t loaded = LoadGrainWindow(inner, context, handle);
    if (loaded != gm_result::kSuccess && !context->mappingFailed) {
      context->mappingFailed = true;
      LogNarrowMessage(log, kLogWarning, kMsgGrainWindowFailed, {loaded, context->vmdkName});
    }
  }

  // The extent of the logical offset `logical`: the distance to the next
  // extent change (0 when the extents map cannot be loaded) and the tag.
  auto lookUp = [&](uint64_t logical, uint64_t* tag) {
    *tag = 0;
    const uint64_t distance = context->extentsMap->LookupExtent(logical, *tag);
    context->extentDistance = distance;
    return distance;
  };
  const uint32_t grainBytes = HeaderGrainBytes(context->header);

  uint64_t tag = 0;
  uint64_t logical = RealToLogicalOffset(inner, log, context, handle, pending.startOffset + boundary);
  uint64_t distance = lookUp(logical, &tag);
  if (context->extentTag != 0 && tag != context->extentTag && context->bytesSinceBoundary != 0 &&
      SegmentRuleAllows(*context)) {
    makeBoundary();
  }
  context->extentTag = tag;

  uint64_t done = 0;
  uint64_t rest = pending.byteCount;
  uint64_t pos = pending.startOffset;
  while (result.Ok() && rest != 0) {
    // With no extent information the rest is stored as one piece.
    const uint64_t limit = distance == 0 ? rest : std::min(rest, distance);
    // A piece that crosses a grain end may have to end there (the VMDK
    // skipped grains); one that stays inside its grain never does. The byte
    // keeps its place inside the grain when mapped, so the logical offset
    // tells how far the grain reaches.
    bool jumped = false;
    uint64_t nextLogical = kNoValue;
    uint64_t piece = limit;
    if (!context->mappingFailed && logical != kNoValue && grainBytes != 0 &&
        grainBytes - InGrain(logical, grainBytes) < limit) {
      piece = RunToSkippedGrain(inner, log, context, handle, pos + boundary, logical, grainBytes,
                                limit, &nextLogical);
      jumped = piece < limit;
    }
    writePiece(pos, piece, done);
    done += piece;
    rest -= piece;
    pos += piece;
    if (jumped) {
      // A grain end, not an extent end (bytes always follow it): a
      // boundary only where the next grain's extent carries another tag.
      logical = nextLogical;
      distance = lookUp(logical, &tag);
      if (result.Ok() && tag != context->extentTag &&
          context->bytesSinceBoundary != 0 && SegmentRuleAllows(*context)) {
        makeBoundary();
      }
      context->extentTag = tag;
      continue;
    }
    // The piece ran to an extent end (a boundary there, whatever comes
    // next) or to the end of the stretch.
    if (piece == distance && SegmentRuleAllows(*context)) makeBoundary();
    if (rest == 0) break;
    logical = RealToLogicalOffset(inner, log, context, handle, pos + boundary);
    distance = lookUp(logical, &tag);
    context->extentTag = tag;
  }
  return finish();
}

}  // namespace grainmere
