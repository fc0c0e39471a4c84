// The stand-in for OpenS3Store in a build without libcurl and expat (libcurl4-openssl-dev, libexpat1-dev).
#include "locator/engine_openers.h"

namespace grainmere_locator {

bool OpenS3Store(const StoreLocator& locator, const EngineSettings&,
                 std::unique_ptr<grainmere_backends::Backend>* backend,
                 grainmere_backends::BackendError* error) {
  backend->reset();
  error->kind = grainmere_backends::BackendErrorKind::kNotSupported;
  error->number = 0;
  error->text =
      LocatorText(locator) + ": this grainmere was built without libcurl and expat (libcurl4-openssl-dev, libexpat1-dev)";
  return false;
}

}  // namespace grainmere_locator
