// A backend on a Ceph RADOS pool, through librados: one store a namespace
// of a pool, objects under their keys, a sorted index of the keys in one
// object's omap (RADOS itself lists a namespace in hash order), locks as
// cls_lock leases kept by the OSDs. Every call waits at most the configured
// time for the cluster and then fails with kTimedOut: nothing hangs on a
// stopped OSD or monitor.
#ifndef GRAINMERE_BACKENDS_RADOS_RADOS_BACKEND_H_
#define GRAINMERE_BACKENDS_RADOS_RADOS_BACKEND_H_

#include <cstdint>
#include <memory>
#include <string>

#include "backends/backend.h"

namespace grainmere_backends {

// Where a RADOS store is and how to reach it.
struct RadosOptions {
  std::string pool;          // an existing pool
  std::string nameSpace;     // the store's namespace in it (may be empty)
  std::string confPath;      // Ceph configuration; empty: $CEPH_CONF, then Ceph's defaults
  std::string clientId = "admin";  // the cephx client, without "client."
  uint32_t timeoutSeconds = 10;    // the longest wait for a monitor or an OSD
};

// The largest object the backend stores: it is written in one operation,
// well below the OSDs' limits on one write (about 90 MB) and on an object
// (128 MiB). Larger puts and writers fail with kInvalid.
constexpr uint64_t kRadosMaxObjectBytes = 64ull << 20;

// The largest object CompareAndSwap takes (kInvalid past it).
constexpr uint64_t kRadosMaxSwapBytes = 64ull << 10;

// Connects to the cluster and opens the pool and namespace. True with
// *backend set; false with *error otherwise: kNotFound for a missing
// configuration file or pool, kDenied for a refused credential, kTimedOut
// when no monitor answers within the timeout, kIo for anything else.
bool OpenRadosBackend(const RadosOptions& options, std::unique_ptr<Backend>* backend,
                      BackendError* error);

}  // namespace grainmere_backends

#endif  // GRAINMERE_BACKENDS_RADOS_RADOS_BACKEND_H_
