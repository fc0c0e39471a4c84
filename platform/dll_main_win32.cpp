// The module's load and unload entry point. The globals are built and torn
// down by the runtime around it; it does nothing itself.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
