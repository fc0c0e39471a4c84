// The module's one export, as a host declares it.
#ifndef GRAINMERE_PROTOCOL_PROTOCOL_FILTER_H_
#define GRAINMERE_PROTOCOL_PROTOCOL_FILTER_H_

#include "protocol/protocol_manager.h"

#if defined(_WIN32)
#define GM_EXPORT __declspec(dllexport)
#else
#define GM_EXPORT __attribute__((visibility("default")))
#endif

// Returns the one filter for `inner`, made and announced through inner's Log
// on the first call, the same object on every later call; null when `inner`
// is null or no filter could be made. Safe to call from any thread. The
// filter lives until the process ends; the caller never destroys it.
extern "C" GM_EXPORT IProtocolManager* GM_CALL GetProtocolFilter(IProtocolManager* inner);

// The type of GetProtocolFilter, for hosts that look it up by name.
typedef IProtocolManager* (GM_CALL* GetProtocolFilterFn)(IProtocolManager* inner);

#endif  // GRAINMERE_PROTOCOL_PROTOCOL_FILTER_H_
