// The stand-in for OpenRadosStore in a build without librados (librados-dev, libradospp-dev).
#include "locator/engine_openers.h"

namespace grainmere_locator {

bool OpenRadosStore(const StoreLocator& locator, const EngineSettings&,
                    std::unique_ptr<grainmere_backends::Backend>* backend,
                    grainmere_backends::BackendError* error) {
  backend->reset();
  error->kind = grainmere_backends::BackendErrorKind::kNotSupported;
  error->number = 0;
  error->text =
      LocatorText(locator) + ": this grainmere was built without librados (librados-dev, libradospp-dev)";
  return false;
}

}  // namespace grainmere_locator
