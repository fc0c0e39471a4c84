// Create: the decision, file by file, whether an opened file is a VMDK that
// the filter virtualises.
#ifndef GRAINMERE_VMDK_OPEN_INTERCEPTION_H_
#define GRAINMERE_VMDK_OPEN_INTERCEPTION_H_

#include <cstdint>

#include "extents/association_maps.h"
#include "logging/log_sink.h"
#include "protocol/protocol_manager.h"
#include "vmdk/context_access.h"

namespace grainmere {

// The Create slot. A name registered in `registrations` opens in write
// mode; an unregistered name ending in ".vmdk", opened in mode 1, whose
// header side file exists opens in read mode; every other Create goes to
// inner's Create unchanged. Intercepted opens hand the caller the header
// side file's handle and record a context for it in `contexts`. 0, or the
// failing inner result (the open failures logged to `log` at level 1); 14
// when memory runs out, 6 when the inner manager hands out a handle that
// has a context already. A failed interception leaves no handle open and
// no context behind. Never throws.
uint32_t VmdkCreate(IProtocolManager* inner, const LogSink& log,
                    const AssociationMaps& registrations, const HandleContexts& contexts,
                    const WideChar* name, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                    uint32_t p5, uint32_t p6, uint32_t p7, void* securityDescriptor,
                    uint32_t* handle, void* extra, FileInfoRecord* record);

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_OPEN_INTERCEPTION_H_
