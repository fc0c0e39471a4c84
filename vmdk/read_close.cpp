// Read, Close, Release, SetInfo and Flush across the two side files.
//
// Byte o of the joined file is byte o of the header side file (the caller's
// handle) when o < B, and byte o - B of the image side file otherwise. Every
// operation here acts on the image side file before the caller's handle.
#include "vmdk/read_close.h"

#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

#include "extents/extents_map_file.h"
#include "vmdk/context_access.h"
#include "vmdk/header_padding.h"

namespace grainmere {

namespace {

uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t High32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// How the image side file is let go of at the end of a context.
enum class Ending { kClose, kRelease };

// Writes what is still staged (the older stretch first, so the image side
// file receives its last bytes in ascending order), then closes or releases
// the image side file; then destroys the extents-map reader and the context.
// No mapping and no segment boundaries for these last stretches. When the
// data region was begun, a header side file still short of B is first
// brought up to it through the caller's `handle`. Returns the first
// failure: staged bytes lost earlier, then those inner calls; 0 when all
// succeeded or the image side file was never opened.
uint32_t EndContext(IProtocolManager* inner, std::unique_ptr<VmdkHandleContext> context,
                    Ending ending, uint32_t handle, uint32_t arg) {
  uint32_t first = context->lostResult;
  auto keep = [&first](uint32_t result) {
    if (first == gm_result::kSuccess) first = result;
  };
  const uint32_t image = context->imageHandle;
  if (image != 0) {
    keep(PadHeaderSideFile(inner, context.get(), handle));
    for (const WriteBuffer* staged : {context->pendingBuffer, context->activeBuffer}) {
      if (staged->byteCount == 0) continue;
      uint32_t written = 0;
      keep(inner->Write(image, Low32(staged->startOffset), High32(staged->startOffset),
                        staged->byteCount, staged->data, &written));
    }
    keep(ending == Ending::kClose ? inner->Close(image, arg) : inner->Release(image));
    context->imageHandle = 0;
  }
  delete context->extentsMap;
  context->extentsMap = nullptr;
  context.reset();
  return first;
}

// The caller's own result decides; when it is a success, a failure on the
// image side file (lost staged data among them) is reported instead.
uint32_t CallerFirst(uint32_t callerResult, uint32_t imageResult) {
  return callerResult != gm_result::kSuccess ? callerResult : imageResult;
}

}  // namespace

uint32_t VmdkRead(IProtocolManager* inner, const LogSink& log, const HandleContexts& contexts,
                  uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                  void* buffer, uint32_t* count) {
  *count = 0;
  try {
    VmdkHandleContext* context = FindHandleContext(contexts, handle);
    if (context == nullptr) return inner->Read(handle, offsetLow, offsetHigh, length, buffer, count);

    const int64_t boundary = static_cast<int64_t>(context->HeaderBoundary());
    uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    uint32_t remaining = length;
    unsigned char* into = static_cast<unsigned char*>(buffer);
    uint32_t result = gm_result::kSuccess;

    if (static_cast<int64_t>(offset) < boundary) {
      // The whole length is asked of the header side file: it ends where the
      // header region ends, and the read goes on from wherever it stopped.
      result = inner->Read(handle, offsetLow, offsetHigh, remaining, into, count);
      const uint32_t got = *count;
      if (got < remaining) {
        offset += got;
        into += got;
        remaining -= got;
      }
    }
    // Served whole by the header side file, or that file ends before B: the
    // read does not skip ahead to the image side file.
    if (static_cast<int64_t>(offset) < boundary) return result;

    offset -= static_cast<uint64_t>(boundary);
    if (context->imageHandle == 0) {
      const uint32_t opened = OpenContextImageSideFile(inner, log, context, context->createArgs[4]);
      if (opened != gm_result::kSuccess) return opened;
      if (context->imageHandle == 0) return gm_result::kOutOfMemory;
    }
    uint32_t imageCount = 0;
    result = inner->Read(context->imageHandle, Low32(offset), High32(offset), remaining, into,
                         &imageCount);
    *count += imageCount;
    return result;
  } catch (const std::bad_alloc&) {
    return gm_result::kOutOfMemory;
  } catch (...) {
    // Nothing here throws but allocation failures.
    return gm_result::kOutOfMemory;
  }
}

uint32_t VmdkClose(IProtocolManager* inner, const HandleContexts& contexts, uint32_t handle,
                   uint32_t arg) {
  try {
    std::unique_ptr<VmdkHandleContext> context = TakeHandleContext(contexts, handle);
    if (!context) return inner->Close(handle, arg);
    const uint32_t imageResult = EndContext(inner, std::move(context), Ending::kClose, handle, arg);
    return CallerFirst(inner->Close(handle, arg), imageResult);
  } catch (const std::bad_alloc&) {
    return gm_result::kOutOfMemory;
  } catch (...) {
    return gm_result::kOutOfMemory;
  }
}

uint32_t VmdkRelease(IProtocolManager* inner, const HandleContexts& contexts, uint32_t handle) {
  try {
    std::unique_ptr<VmdkHandleContext> context = TakeHandleContext(contexts, handle);
    if (!context) return inner->Release(handle);
    const uint32_t imageResult = EndContext(inner, std::move(context), Ending::kRelease, handle, 0);
    return CallerFirst(inner->Release(handle), imageResult);
  } catch (const std::bad_alloc&) {
    return gm_result::kOutOfMemory;
  } catch (...) {
    return gm_result::kOutOfMemory;
  }
}

uint32_t VmdkSetInfo(IProtocolManager* inner, const HandleContexts& contexts, uint32_t handle,
                     uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                     uint32_t a7, uint32_t a8, uint32_t a9) {
  try {
    VmdkHandleContext* context = FindHandleContext(contexts, handle);
    // The image side file is not opened for this; its result is not
    // reported.
    if (context != nullptr && context->imageHandle != 0) {
      inner->SetInfo(context->imageHandle, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    }
    return inner->SetInfo(handle, a1, a2, a3, a4, a5, a6, a7, a8, a9);
  } catch (const std::bad_alloc&) {
    return gm_result::kOutOfMemory;
  } catch (...) {
    return gm_result::kOutOfMemory;
  }
}

uint32_t VmdkFlush(IProtocolManager* inner, const LogSink& log, const HandleContexts& contexts,
                   uint32_t handle, uint32_t arg) {
  try {
    VmdkHandleContext* context = FindHandleContext(contexts, handle);
    if (context == nullptr) return inner->Flush(handle, arg);
    if (context->imageHandle == 0) {
      const uint32_t opened = OpenContextImageSideFile(inner, log, context, context->createArgs[4]);
      if (opened != gm_result::kSuccess) return opened;
    }
    // Staged data is not written here (up to two stretches stay in memory
    // until Close or Release); only the write path and the end of the
    // handle write it. Bytes lost by an earlier flush are reported first.
    uint32_t imageResult = context->lostResult;
    if (context->imageHandle != 0) {
      const uint32_t flushed = inner->Flush(context->imageHandle, arg);
      if (imageResult == gm_result::kSuccess) imageResult = flushed;
    }
    return CallerFirst(inner->Flush(handle, arg), imageResult);
  } catch (const std::bad_alloc&) {
    return gm_result::kOutOfMemory;
  } catch (...) {
    return gm_result::kOutOfMemory;
  }
}

}  // namespace grainmere
