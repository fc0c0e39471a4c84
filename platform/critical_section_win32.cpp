#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <new>

#include "platform/critical_section.h"

namespace grainmere {

static_assert(sizeof(CRITICAL_SECTION) <= 64, "CRITICAL_SECTION fits the holder's storage");

namespace {
CRITICAL_SECTION* Section(unsigned char* storage) {
  return reinterpret_cast<CRITICAL_SECTION*>(storage);
}
}  // namespace

CCriticalSectionHolder::CCriticalSectionHolder() {
  // The spin-count form reports the lack of memory as FALSE instead of
  // raising status 0xC0000017; both become std::bad_alloc here.
  if (!InitializeCriticalSectionAndSpinCount(Section(storage_), 0)) throw std::bad_alloc();
}

CCriticalSectionHolder::~CCriticalSectionHolder() { DeleteCriticalSection(Section(storage_)); }

void CCriticalSectionHolder::Enter() { EnterCriticalSection(Section(storage_)); }

void CCriticalSectionHolder::Leave() { LeaveCriticalSection(Section(storage_)); }

}  // namespace grainmere
