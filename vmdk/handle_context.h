// The per-handle state of a virtualised VMDK and its staging records.
#ifndef GRAINMERE_VMDK_HANDLE_CONTEXT_H_
#define GRAINMERE_VMDK_HANDLE_CONTEXT_H_

#include <cstdint>
#include <map>
#include <memory>

#include "protocol/protocol_manager.h"

namespace grainmere {

class ExtentsMapFile;

// Size of each staging area of the write path.
constexpr uint32_t kWriteBufferSize = 1048576;
// Size of the grain-table window.
constexpr uint32_t kGrainWindowSize = 131072;
// Size of the VMDK header copy.
constexpr size_t kHeaderSize = 512;

// One staging buffer of image side-file data.
// data[0, byteCount) holds the staged stretch that begins at image offset
// startOffset. Always byteCount <= bufferSize. An empty buffer keeps its
// last startOffset.
struct WriteBuffer {
  unsigned char* data = nullptr;  // kWriteBufferSize bytes, or null
  uint32_t byteCount = 0;         // staged bytes; 0 = empty
  uint32_t bufferSize = 0;        // kWriteBufferSize, or 0 without an area
  uint64_t startOffset = 0;       // image side-file offset of data[0]

  // Copies bytes[0, length) to image offset `offset`; returns whether they
  // were taken. Refused, changing nothing, when the buffer has no area or
  // offset < startOffset. When offset is at or past the end of the stretch
  // (always so for an empty buffer), the buffer starts afresh: the bytes
  // become the whole stretch at `offset`, refused if length > bufferSize.
  // When offset lies inside the stretch, the bytes overwrite it from there
  // and may extend it, refused if they would run past the end of the area.
  // Allocates nothing; each byte is copied once.
  bool Append(const void* bytes, uint32_t length, uint64_t offset);
};

// One window of grain-table entries.
// windowData[0, windowLength) mirrors VMDK bytes [windowStart,
// windowStart + windowLength).
struct GrainTableCache {
  uint64_t windowStart = 0;             // VMDK offset of the window; 0 until loaded
  uint32_t windowLength = 0;            // 0 until loaded, then kGrainWindowSize
  unsigned char* windowData = nullptr;  // kGrainWindowSize bytes, or null
  bool loaded = false;                  // set by LoadGrainWindow
  ~GrainTableCache();
};

// The state of one virtualised open handle. Owned by its HandleContextMap
// entry; used by one operation at a time.
struct VmdkHandleContext {
  // Sets every member to its starting value: both buffer areas obtained
  // (throws std::bad_alloc when either cannot be), activeBuffer = &bufferB,
  // pendingBuffer = &bufferA, minSegmentSize read from the setting.
  VmdkHandleContext();
  // Releases grainCache (window first), bufferB's area, bufferA's area,
  // the name, securityDescriptor. extentsMap and imageHandle are released
  // before destruction by Close/Release.
  ~VmdkHandleContext();
  VmdkHandleContext(const VmdkHandleContext&) = delete;
  VmdkHandleContext& operator=(const VmdkHandleContext&) = delete;

  unsigned char header[kHeaderSize] = {};  // the VMDK's first 512 bytes
  WideString vmdkName;                     // the name given to Create
  uint32_t createArgs[6] = {};             // open parameters 1 to 6 (5: the mode)
  uint16_t createArg7 = 0;                 // low 16 bits of open parameter 7
  void* securityDescriptor = nullptr;      // own self-relative copy, or null
  WriteBuffer bufferA;                     // first staging buffer
  WriteBuffer bufferB;                     // second staging buffer
  WriteBuffer* activeBuffer;               // the buffer being gathered
  WriteBuffer* pendingBuffer;              // the older staged stretch
  uint64_t extentDistance = 0;             // from the last extent lookup
  ExtentsMapFile* extentsMap = nullptr;    // owned; write mode only
  uint32_t imageHandle = 0;                // image side file; 0 = not open
  GrainTableCache* grainCache = nullptr;   // owned; made at header capture
  uint64_t extentTag = 0;                  // tag of the last mapped data
  uint64_t bytesSinceBoundary = 0;         // image bytes since the last boundary
  uint64_t lastSegmentBytes = 0;           // bytesSinceBoundary at the last boundary
  uint32_t grainTableCount = 0;            // whole grain tables of the disk
  uint64_t grainSearchIndex = 0;           // entry of the last successful search
  uint32_t firstGrainTableOffset = 0;      // VMDK byte offset of grain table 0
  uint32_t minSegmentSize = 16384;         // least bytes between boundaries
  bool mappingFailed = false;              // mapping is no longer tried
  bool segmentEndsFailed = false;          // an EndSegment failed; no more are asked
  bool readOnly = false;                   // a read-mode open: writes never change it
  uint64_t headerBytesEnd = 0;             // header side file bytes held; ~0 = unknown
  uint32_t lostResult = 0;                 // first failed write of staged data; 0 = none

  // B: the header region's size, overHead x 512, from the header copy.
  uint64_t HeaderBoundary() const;
};

// Header side file handle -> its context; an entry owns its context.
typedef std::map<uint32_t, std::unique_ptr<VmdkHandleContext>> HandleContextMapType;

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_HANDLE_CONTEXT_H_
