// The per-handle state of a virtualised VMDK.
#ifndef GRAINMERE_VMDK_HANDLE_CONTEXT_H_
#define GRAINMERE_VMDK_HANDLE_CONTEXT_H_

#include <cstdint>
#include <map>
#include <memory>

#include "protocol/protocol_manager.h"

namespace grainmere {

// Filled in by the VMDK subsystem.
struct VmdkHandleContext {
  WideString vmdkName;
};

// Header side file handle -> its context; an entry owns its context.
typedef std::map<uint32_t, std::unique_ptr<VmdkHandleContext>> HandleContextMapType;

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_HANDLE_CONTEXT_H_
