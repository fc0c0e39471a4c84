// A backend's failure in the store's own terms.
#ifndef GRAINMERE_STORE_BACKEND_ERRORS_H_
#define GRAINMERE_STORE_BACKEND_ERRORS_H_

#include <cerrno>

#include "backends/backend.h"
#include "platform/host/host_file.h"

namespace grainmere_host {

// `error` as the store reports I/O failures: its words, and its system
// error number, or for a full engine that gave none ENOSPC, so that the
// store answers "disk full" for it (IoError::DiskFull).
inline IoError IoErrorOf(const grainmere_backends::BackendError& error) {
  IoError io;
  io.number = error.number;
  if (io.number == 0 && error.kind == grainmere_backends::BackendErrorKind::kFull) io.number = ENOSPC;
  io.text = error.text;
  return io;
}

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_BACKEND_ERRORS_H_
