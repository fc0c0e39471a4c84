// Opening the header and image side files of a VMDK through the inner
// manager.
#ifndef GRAINMERE_VMDK_SIDE_FILES_H_
#define GRAINMERE_VMDK_SIDE_FILES_H_

#include <cstdint>

#include "logging/log_sink.h"
#include "protocol/protocol_manager.h"
#include "vmdk/handle_context.h"

namespace grainmere {

// Opens N + ".hdr" through `inner` with the caller's arguments; names the
// record N (a name longer than the record's field is not written: the
// record keeps the inner manager's name, cut before a final ".hdr"); in open
// mode 1 reads the 512-byte header into context->header. 0, or the failing
// inner result; when the header read fails the new handle is released and
// *handle set to 0. Logs nothing. Throws std::bad_alloc before any inner
// call.
uint32_t OpenHeaderSideFile(IProtocolManager* inner, const WideChar* name, uint32_t p1,
                            uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6,
                            uint32_t p7, void* securityDescriptor, uint32_t* handle, void* extra,
                            FileInfoRecord* record, VmdkHandleContext* context);

// Opens N + ".img" through `inner` with `mode` in place of parameter 5 and
// the access bit set in parameter 3 (0x04000000 for mode 1 when p6 has
// none of 0x26, else 0x08000000); logs a failure to `log` at level 1. The
// inner result. Throws std::bad_alloc before any inner call.
uint32_t OpenImageSideFile(IProtocolManager* inner, const LogSink& log, const WideString& name,
                           uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t mode,
                           uint32_t p6, uint32_t p7, void* securityDescriptor, uint32_t* handle,
                           void* extra, FileInfoRecord* record);

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_SIDE_FILES_H_
