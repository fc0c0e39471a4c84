// The stand-in for OpenS3Store in a build without libcurl and expat (libcurl4-openssl-dev, libexpat1-dev).
#include "locator/engine_openers.h"

namespace grainmere_locator {

bool OpenS3Store(const StoreLocator& locator, const EngineSettings&,
                 std::unique_ptr<grainmere_backends::Backend>* backend,
                 grainmere_backends::BackendError* error) {
  return EngineNotBuilt(locator, "libcurl and expat (libcurl4-openssl-dev, libexpat1-dev)", backend, error);
}

}  // namespace grainmere_locator
