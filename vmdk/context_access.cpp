// Lookup, insertion and removal of handle contexts, and the on-demand image
// open.
#include "vmdk/context_access.h"

#include <utility>

#include "vmdk/side_files.h"

namespace grainmere {

VmdkHandleContext* FindHandleContext(const HandleContexts& contexts, uint32_t handle) {
  CAutoCriticalSection hold(&contexts.lock);
  HandleContextMapType::const_iterator found = contexts.map.find(handle);
  return found == contexts.map.end() ? nullptr : found->second.get();
}

bool RecordHandleContext(const HandleContexts& contexts, uint32_t handle,
                         std::unique_ptr<VmdkHandleContext>* context) {
  CAutoCriticalSection hold(&contexts.lock);
  // try_emplace leaves *context untouched when it does not insert.
  return contexts.map.try_emplace(handle, std::move(*context)).second;
}

std::unique_ptr<VmdkHandleContext> TakeHandleContext(const HandleContexts& contexts,
                                                     uint32_t handle) {
  CAutoCriticalSection hold(&contexts.lock);
  HandleContextMapType::iterator found = contexts.map.find(handle);
  if (found == contexts.map.end()) return nullptr;
  std::unique_ptr<VmdkHandleContext> context = std::move(found->second);
  contexts.map.erase(found);
  return context;
}

uint32_t OpenContextImageSideFile(IProtocolManager* inner, const LogSink& log,
                                  VmdkHandleContext* context, uint32_t mode) {
  // The open's own outputs beyond the handle are not wanted here: the
  // record and the further argument point at scratch values of this call.
  uint32_t opened = 0;
  FileInfoRecord scratchRecord = {};
  unsigned char scratchExtra[64] = {};
  const uint32_t* args = context->createArgs;
  const uint32_t result = OpenImageSideFile(
      inner, log, context->vmdkName, args[0], args[1], args[2], args[3], mode, args[5],
      static_cast<uint32_t>(context->createArg7), context->securityDescriptor, &opened,
      scratchExtra, &scratchRecord);
  context->imageHandle = result == gm_result::kSuccess ? opened : 0;
  return result;
}

}  // namespace grainmere
