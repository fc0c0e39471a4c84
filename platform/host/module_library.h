// A loadable module opened the way a host opens one, kept loaded until the
// process ends (the filters it hands out live that long).
#ifndef GRAINMERE_PLATFORM_HOST_MODULE_LIBRARY_H_
#define GRAINMERE_PLATFORM_HOST_MODULE_LIBRARY_H_

#include <string>

namespace grainmere_host {

// Loads the module at `path` (once per path per process; later calls find
// it loaded) and looks up the exported function `symbol`. `path` is always
// a file's path: one without a folder names a file in the current folder,
// never a library on the loader's search path. The address, or null with
// the loader's reason in *error.
void* LoadModuleSymbol(const std::string& path, const char* symbol, std::string* error);

// The build id the linker gave the loaded module that holds `address` (a
// symbol from LoadModuleSymbol), in hexadecimal: it names that exact build.
// Empty when the address is in no loaded module or the module has none.
std::string LoadedModuleBuildId(const void* address);

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_MODULE_LIBRARY_H_
