// A backend on an S3 bucket (tested against Ceph's radosgw): one store a
// prefix of a bucket, each object under prefix + "/" + key, written whole
// with one conditional PUT (If-None-Match: *), read with ranged GETs,
// listed with ListObjectsV2. Locks are lease objects beside the store's,
// changed only by conditional PUTs and timed by the service's clock (its
// Date header), so that hosts whose clocks disagree still agree on expiry.
// Every request is bounded by timeouts and a few retries: nothing hangs on
// a stopped service.
#ifndef GRAINMERE_BACKENDS_S3_S3_BACKEND_H_
#define GRAINMERE_BACKENDS_S3_S3_BACKEND_H_

#include <cstdint>
#include <memory>
#include <string>

#include "backends/backend.h"

namespace grainmere_backends {

// Where an S3 store is and how to reach it. Empty fields are taken from
// the environment as named; the secret is never put in a message.
struct S3Options {
  std::string endpoint;   // "http://host:port"; empty: $AWS_ENDPOINT_URL
  std::string bucket;
  std::string prefix;     // the store's folder in the bucket; may be empty
  std::string accessKey;  // empty: $AWS_ACCESS_KEY_ID
  std::string secretKey;  // empty: $AWS_SECRET_ACCESS_KEY
  std::string region;     // empty: $AWS_REGION, else "us-east-1"
  bool createBucket = false;     // make the bucket when it is missing
  uint32_t timeoutSeconds = 10;  // to connect, and the longest stall of a transfer
  uint32_t attempts = 3;         // tries of a request that failed in a way that may pass
};

// The largest object the backend stores (one PUT; kInvalid past it).
constexpr uint64_t kS3MaxObjectBytes = 64ull << 20;

// Checks that the bucket answers (making it with createBucket). True with
// *backend set; false with *error otherwise: kInvalid for a missing
// endpoint, bucket or credential or a prefix that is not a key, kNotFound
// for a missing bucket, kDenied for a refused credential, kTimedOut or
// kIo when the service does not answer.
bool OpenS3Backend(const S3Options& options, std::unique_ptr<Backend>* backend,
                   BackendError* error);

}  // namespace grainmere_backends

#endif  // GRAINMERE_BACKENDS_S3_S3_BACKEND_H_
