/*
 * Turns a parsed locator and the engine settings into the options of the S3 backend, whose own
 * opener then does the work and reports errors. The bucket and prefix come from the locator,
 * everything else from the settings.
 */
#include "backends/s3/s3_backend.h"
#include "locator/engine_openers.h"

namespace grainmere_locator {

bool OpenS3Store(const StoreLocator& locator, const EngineSettings& settings,
                 std::unique_ptr<grainmere_backends::Backend>* backend,
                 grainmere_backends::BackendError* error) {
  grainmere_backends::S3Options options;
  options.endpoint = settings.s3Endpoint;
  options.bucket = locator.bucket;
  options.prefix = locator.prefix;
  options.createBucket = settings.createBucket;
  options.timeoutSeconds = settings.timeoutSeconds;
  return grainmere_backends::OpenS3Backend(options, backend, error);
}

}  // namespace grainmere_locator
