// Opening the header and image side files of a VMDK through the inner
// manager.
#include "vmdk/side_files.h"

#include "logging/message_format.h"
#include "vmdk/side_file_names.h"
#include "vmdk/vmdk_messages.h"

namespace grainmere {

namespace {

// Open parameter 3 carries the access pattern of the image side file: the
// first bit for a plain read, the second for everything else.
constexpr uint32_t kImageReadBit = 0x04000000;
constexpr uint32_t kImageOtherBit = 0x08000000;
// Bits of open parameter 6 that make a mode-1 open count as "other".
constexpr uint32_t kParam6NotPlainRead = 0x26;
constexpr uint32_t kReadMode = kOpenModeRead;

// Gives the caller's record the VMDK's name in place of the header side
// file's. A name too long for the record's field (more than 260 units) is
// not written at all: the record keeps the name the inner manager wrote, cut
// before its ".hdr" suffix when it ends in one, which is the inner manager's
// own form of the VMDK's name. Nothing is written past the field.
void NameRecordAfterVmdk(FileInfoRecord* record, const WideString& vmdkName) {
  if (record->SetName(vmdkName.data(), vmdkName.size())) return;
  size_t n = record->NameLength();
  if (n == FileInfoRecord::kNameUnits || n <= kSideFileSuffixUnits) return;
  for (size_t i = 0; i < kSideFileSuffixUnits; ++i)
    if (record->NameUnit(n - kSideFileSuffixUnits + i) != kHeaderSuffix[i]) return;
  record->SetNameUnit(n - kSideFileSuffixUnits, 0);
}

}  // namespace

uint32_t OpenHeaderSideFile(IProtocolManager* inner, const WideChar* name, uint32_t p1,
                            uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6,
                            uint32_t p7, void* securityDescriptor, uint32_t* handle, void* extra,
                            FileInfoRecord* record, VmdkHandleContext* context) {
  const WideString vmdkName(name);
  const WideString headerName = HeaderSideFileName(vmdkName);
  uint32_t result = inner->Create(headerName.c_str(), p1, p2, p3, p4, p5, p6, p7,
                                  securityDescriptor, handle, extra, record);
  if (result != gm_result::kSuccess) return result;
  if (record != nullptr) NameRecordAfterVmdk(record, vmdkName);
  if (p5 != kReadMode) return gm_result::kSuccess;
  // A header side file shorter than 512 bytes delivers fewer bytes; the rest
  // of the header keeps its zeros. The count is not looked at.
  uint32_t delivered = 0;
  result = inner->Read(*handle, 0, 0, static_cast<uint32_t>(kHeaderSize), context->header,
                       &delivered);
  if (result != gm_result::kSuccess) {
    // The open fails as a whole: the handle the caller would never learn
    // of is released rather than left open.
    inner->Release(*handle);
    *handle = 0;
  }
  return result;
}

uint32_t OpenImageSideFile(IProtocolManager* inner, const LogSink& log, const WideString& name,
                           uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t mode,
                           uint32_t p6, uint32_t p7, void* securityDescriptor, uint32_t* handle,
                           void* extra, FileInfoRecord* record) {
  const WideString imageName = ImageSideFileName(name);
  uint32_t accessBit =
      (mode == kReadMode && (p6 & kParam6NotPlainRead) == 0) ? kImageReadBit : kImageOtherBit;
  uint32_t result = inner->Create(imageName.c_str(), p1, p2, p3 | accessBit, p4, mode, p6, p7,
                                  securityDescriptor, handle, extra, record);
  if (result != gm_result::kSuccess)
    LogWideMessage(log, kLogError, kMsgImageOpenFailed, {name, result});
  return result;
}

}  // namespace grainmere
