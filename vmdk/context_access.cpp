// Lookup and removal of handle contexts, and the on-demand image open.
#include "vmdk/context_access.h"

#include <utility>

namespace grainmere {

VmdkHandleContext* FindHandleContext(Grainmere* filter, uint32_t handle) {
  CAutoCriticalSection hold(&filter->mapLock);
  HandleContextMapType::const_iterator found = filter->HandleContextMap.find(handle);
  return found == filter->HandleContextMap.end() ? nullptr : found->second.get();
}

std::unique_ptr<VmdkHandleContext> TakeHandleContext(Grainmere* filter, uint32_t handle) {
  CAutoCriticalSection hold(&filter->mapLock);
  HandleContextMapType::iterator found = filter->HandleContextMap.find(handle);
  if (found == filter->HandleContextMap.end()) return nullptr;
  std::unique_ptr<VmdkHandleContext> context = std::move(found->second);
  filter->HandleContextMap.erase(found);
  return context;
}

uint32_t OpenContextImageSideFile(Grainmere* filter, VmdkHandleContext* context, uint32_t mode) {
  // The open's own outputs beyond the handle are not wanted here: the
  // record and the further argument point at scratch values of this call.
  uint32_t opened = 0;
  FileInfoRecord scratchRecord = {};
  unsigned char scratchExtra[64] = {};
  const uint32_t* args = context->createArgs;
  const uint32_t result = filter->OpenImageSideFile(
      context->vmdkName, args[0], args[1], args[2], args[3], mode, args[5],
      static_cast<uint32_t>(context->createArg7), context->securityDescriptor, &opened,
      scratchExtra, &scratchRecord);
  context->imageHandle = result == gm_result::kSuccess ? opened : 0;
  return result;
}

}  // namespace grainmere
