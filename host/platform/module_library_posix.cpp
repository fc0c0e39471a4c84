#include <dlfcn.h>

#include "host/platform/module_library.h"

namespace grainmere_host {

void* LoadModuleSymbol(const std::string& path, const char* symbol, std::string* error) {
  // Never closed: the module's filters keep running until the process ends.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    *error = "cannot load module " + path + ": " + (why != nullptr ? why : "unknown reason");
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(module, symbol);
  if (address == nullptr) {
    *error = "module " + path + " does not export " + symbol;
    return nullptr;
  }
  return address;
}

}  // namespace grainmere_host
