// The stand-in for OpenRadosStore in a build without librados (librados-dev, libradospp-dev).
#include "locator/engine_openers.h"

namespace grainmere_locator {

bool OpenRadosStore(const StoreLocator& locator, const EngineSettings&,
                    std::unique_ptr<grainmere_backends::Backend>* backend,
                    grainmere_backends::BackendError* error) {
  return EngineNotBuilt(locator, "librados (librados-dev, libradospp-dev)", backend, error);
}

}  // namespace grainmere_locator
