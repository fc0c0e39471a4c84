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

namespace {
// The high bit of the spin count has the section's wait event made here, at
// initialisation, on the systems that would otherwise make it on the first
// contended Enter and raise status 0xC0000017 there when memory runs out.
// Later systems ignore the bit: they never allocate on Enter. So entering
// never fails, and the one failure left, no memory at initialisation,
// becomes std::bad_alloc below.
constexpr DWORD kPreallocateWaitEvent = 0x80000000;
}  // namespace

CCriticalSectionHolder::CCriticalSectionHolder() {
  // The spin-count form reports the lack of memory as FALSE instead of
  // raising status 0xC0000017.
  if (!InitializeCriticalSectionAndSpinCount(Section(storage_), kPreallocateWaitEvent))
    throw std::bad_alloc();
}

CCriticalSectionHolder::~CCriticalSectionHolder() { DeleteCriticalSection(Section(storage_)); }

// Cannot raise for lack of memory: the wait event exists from initialisation.
void CCriticalSectionHolder::Enter() { EnterCriticalSection(Section(storage_)); }

void CCriticalSectionHolder::Leave() { LeaveCriticalSection(Section(storage_)); }

}  // namespace grainmere
