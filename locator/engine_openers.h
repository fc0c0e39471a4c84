// Opening each engine's backend, one file an engine, each with a stand-in
// for builds without that engine's client libraries (chosen by the build).
#ifndef GRAINMERE_LOCATOR_ENGINE_OPENERS_H_
#define GRAINMERE_LOCATOR_ENGINE_OPENERS_H_

#include <memory>

#include "backends/backend.h"
#include "locator/store_locator.h"

namespace grainmere_locator {

// Opens the RADOS store `locator` names. True with *backend set; false
// with *error (kNotSupported in a build without librados).
bool OpenRadosStore(const StoreLocator& locator, const EngineSettings& settings,
                    std::unique_ptr<grainmere_backends::Backend>* backend,
                    grainmere_backends::BackendError* error);

// Opens the S3 store `locator` names. True with *backend set; false with
// *error (kNotSupported in a build without libcurl and expat).
bool OpenS3Store(const StoreLocator& locator, const EngineSettings& settings,
                 std::unique_ptr<grainmere_backends::Backend>* backend,
                 grainmere_backends::BackendError* error);

// What the stand-in of an engine this build lacks answers: false with
// kNotSupported, naming the store and the client `libraries` it needs.
bool EngineNotBuilt(const StoreLocator& locator, const char* libraries,
                    std::unique_ptr<grainmere_backends::Backend>* backend,
                    grainmere_backends::BackendError* error);

}  // namespace grainmere_locator

#endif  // GRAINMERE_LOCATOR_ENGINE_OPENERS_H_
