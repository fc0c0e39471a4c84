// Create: decides whether an opened file is a virtualised VMDK, and if so
// opens its header side file and records a context for the handle.
#include "vmdk/open_interception.h"

#include <cstring>
#include <memory>
#include <new>

#include "extents/extents_map_file.h"
#include "extents/registered_name_lookup.h"
#include "logging/message_format.h"
#include "platform/security_descriptor_copy.h"
#include "vmdk/side_files.h"
#include "vmdk/side_file_names.h"
#include "vmdk/sparse_header.h"
#include "vmdk/vmdk_messages.h"

namespace grainmere {

namespace {

constexpr uint32_t kReadMode = kOpenModeRead;

// Releases the header side file's handle through the inner manager unless
// dismissed: a Create that fails after the inner manager opened the file
// leaves no handle behind that the caller would never learn of.
class OpenedHeaderHandle final {
 public:
  OpenedHeaderHandle(IProtocolManager* inner, uint32_t* handle) : inner_(inner), handle_(handle) {}
  ~OpenedHeaderHandle() {
    if (handle_ == nullptr) return;
    inner_->Release(*handle_);
    *handle_ = 0;
  }
  OpenedHeaderHandle(const OpenedHeaderHandle&) = delete;
  OpenedHeaderHandle& operator=(const OpenedHeaderHandle&) = delete;

  // The handle now belongs to the caller.
  void Dismiss() { handle_ = nullptr; }

 private:
  IProtocolManager* const inner_;
  uint32_t* handle_;  // null once dismissed
};

// Keeps the open parameters for opening the image side file later.
void KeepCreateArgs(VmdkHandleContext* context, uint32_t p1, uint32_t p2, uint32_t p3,
                    uint32_t p4, uint32_t mode, uint32_t p6, uint32_t p7) {
  const uint32_t args[6] = {p1, p2, p3, p4, mode, p6};
  std::memcpy(context->createArgs, args, sizeof(args));
  context->createArg7 = static_cast<uint16_t>(p7);  // the low 16 bits only
}

// True for a name that may be a stored VMDK: longer than ".vmdk" and ending
// in exactly ".vmdk" (a.VMDK does not qualify).
bool NamesStoredVmdk(const WideChar* name) {
  return EndsWithExactly(name, std::char_traits<WideChar>::length(name), kVmdkSuffix,
                         kVmdkSuffixUnits);
}

}  // namespace

uint32_t VmdkCreate(IProtocolManager* inner, const LogSink& log,
                    const AssociationMaps& registrations, const HandleContexts& contexts,
                    const WideChar* name, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                    uint32_t p5, uint32_t p6, uint32_t p7, void* securityDescriptor,
                    uint32_t* handle, void* extra, FileInfoRecord* record) {
  try {
    // Without a name there is nothing to decide; without a handle pointer
    // nothing to record a context under.
    if (name == nullptr) {
      return inner->Create(name, p1, p2, p3, p4, p5, p6, p7, securityDescriptor, handle, extra,
                           record);
    }
    WideString extentsMapPath;
    const bool registered = LookupRegisteredName(registrations, name, &extentsMapPath);
    if (!registered) {
      if (p5 != kReadMode || !NamesStoredVmdk(name)) {
        return inner->Create(name, p1, p2, p3, p4, p5, p6, p7, securityDescriptor, handle,
                             extra, record);
      }
      FileInfoRecord probe;
      std::memset(probe.bytes, 0, sizeof(probe.bytes));
      if (inner->QueryInfo(HeaderSideFileName(name).c_str(), &probe) != gm_result::kSuccess) {
        return inner->Create(name, p1, p2, p3, p4, p5, p6, p7, securityDescriptor, handle,
                             extra, record);
      }
    }
    if (handle == nullptr) return gm_result::kInvalidParameter;

    const WideString vmdkName(name);
    // Declared in this order so that a failure destroys the context before
    // its extents-map reader, and releases the header handle first of all.
    std::unique_ptr<ExtentsMapFile> extentsMap;
    if (registered) extentsMap.reset(new ExtentsMapFile(extentsMapPath));
    std::unique_ptr<VmdkHandleContext> context(new VmdkHandleContext());
    context->extentsMap = extentsMap.get();

    // Write mode keeps the caller's open mode, so that mode 1 also reads the
    // header; read mode opens for reading.
    const uint32_t mode = registered ? p5 : kReadMode;
    uint32_t result = OpenHeaderSideFile(inner, name, p1, p2, p3, p4, mode, p6, p7, securityDescriptor,
                                         handle, extra, record, context.get());
    if (result != gm_result::kSuccess) {
      context.reset();
      extentsMap.reset();
      LogWideMessage(log, kLogError, registered ? kMsgWriteModeOpenFailed : kMsgReadModeOpenFailed,
                     {vmdkName, result});
      return result;
    }
    OpenedHeaderHandle opened(inner, handle);

    if (!registered) {
      // The header boundary must match the header side file: its size,
      // rounded down to whole sectors. Without a record the size comes from
      // a query of its own.
      uint64_t headerFileSize = 0;
      if (record != nullptr) {
        headerFileSize = record->Size();
      } else {
        FileInfoRecord own;
        std::memset(own.bytes, 0, sizeof(own.bytes));
        result = inner->QueryInfo(HeaderSideFileName(vmdkName).c_str(), &own);
        if (result != gm_result::kSuccess) return result;
        headerFileSize = own.Size();
      }
      const uint64_t boundary = context->HeaderBoundary();
      if (boundary != headerFileSize) {
        LogNarrowMessage(log, kLogInfo, kMsgHeaderCorrected,
                         {headerFileSize, static_cast<uint32_t>(boundary)});
        SetHeaderOverHead(context->header, headerFileSize / kSectorSize);
      }
    }
    // A read-mode context only joins stored side files: writes never change
    // them. In write mode the header side file may already hold bytes (an
    // earlier handle's, or a file kept by the open): they count as written,
    // so that padding never overwrites them. Their extent is the size in the
    // caller's record or, without one, the size a query of the filter's own
    // reports (a host that shows a file only once it is closed answers 2:
    // the file it just made holds nothing yet); when that query fails
    // otherwise, or after an open in mode 1 (the header was read from a file
    // already there), the extent is not known and nothing is padded.
    context->readOnly = !registered;
    context->headerBytesEnd = kNoValue;
    if (registered && mode != kReadMode) {
      if (record != nullptr) {
        context->headerBytesEnd = record->Size();
      } else {
        FileInfoRecord own;
        std::memset(own.bytes, 0, sizeof(own.bytes));
        const uint32_t queried = inner->QueryInfo(HeaderSideFileName(vmdkName).c_str(), &own);
        if (queried == gm_result::kSuccess) {
          context->headerBytesEnd = own.Size();
        } else if (queried == gm_result::kFileNotFound) {
          context->headerBytesEnd = 0;
        } else {
          LogWideMessage(log, kLogWarning, kMsgHeaderSizeUnknown, {vmdkName, queried});
        }
      }
    }
    context->vmdkName = vmdkName;
    KeepCreateArgs(context.get(), p1, p2, p3, p4, mode, p6, p7);

    if (!registered) {
      FileInfoRecord image;
      std::memset(image.bytes, 0, sizeof(image.bytes));
      result = inner->QueryInfo(ImageSideFileName(vmdkName).c_str(), &image);
      if (result == gm_result::kFileNotFound) {
        // No image side file: the caller keeps the header side file as a
        // plain file, with no context behind its handle.
        opened.Dismiss();
        return gm_result::kSuccess;
      }
      if (result != gm_result::kSuccess) return result;
      if (record != nullptr) record->SetSize(record->Size() + image.Size());
    }

    // A copy that cannot be made leaves the context without one; that is
    // not reported.
    context->securityDescriptor =
        securityDescriptor != nullptr ? CloneSecurityDescriptor(securityDescriptor) : nullptr;

    const bool recorded = RecordHandleContext(contexts, *handle, &context);
    if (!recorded) {
      // A successful inner Create never hands out a handle that is still
      // open here; if it does, that handle belongs to another context and
      // is not released. The open is refused rather than two files confused.
      opened.Dismiss();
      return gm_result::kInvalidHandle;
    }
    extentsMap.release();  // owned by the context now; Close/Release frees it
    opened.Dismiss();
    return gm_result::kSuccess;
  } catch (const std::bad_alloc&) {
    return gm_result::kOutOfMemory;
  } catch (...) {
    // Nothing above raises anything but std::bad_alloc; should anything
    // else arrive it is reported the same way rather than cross the
    // interface.
    return gm_result::kOutOfMemory;
  }
}

}  // namespace grainmere
