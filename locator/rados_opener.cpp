/*
 * Turns a parsed locator and the engine settings into the options of the RADOS backend, then
 * leaves the opening and its error reporting to that backend. The locator says which store, the
 * settings how to reach it.
 */
#include "backends/rados/rados_backend.h"
#include "locator/engine_openers.h"

namespace grainmere_locator {

bool OpenRadosStore(const StoreLocator& locator, const EngineSettings& settings,
                    std::unique_ptr<grainmere_backends::Backend>* backend,
                    grainmere_backends::BackendError* error) {
  grainmere_backends::RadosOptions options;
  options.pool = locator.pool;
  options.nameSpace = locator.nameSpace;
  options.confPath = settings.cephConf;
  options.clientId = settings.cephId;
  options.timeoutSeconds = settings.timeoutSeconds;
  return grainmere_backends::OpenRadosBackend(options, backend, error);
}

}  // namespace grainmere_locator
