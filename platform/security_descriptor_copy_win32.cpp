#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <aclapi.h>

#include "platform/security_descriptor_copy.h"

namespace grainmere {

void* CloneSecurityDescriptor(const void* descriptor) noexcept {
  if (descriptor == nullptr) return nullptr;
  ULONG size = 0;
  PSECURITY_DESCRIPTOR copy = nullptr;
  // The call only reads the old descriptor; its parameter is not const.
  DWORD result = BuildSecurityDescriptorW(nullptr, nullptr, 0, nullptr, 0, nullptr,
                                          const_cast<void*>(descriptor), &size, &copy);
  if (result != ERROR_SUCCESS) return nullptr;
  return copy;
}

void FreeSecurityDescriptorClone(void* copy) noexcept {
  // BuildSecurityDescriptorW allocates its result with LocalAlloc.
  if (copy != nullptr) LocalFree(copy);
}

}  // namespace grainmere
