// Why a catch-up or a commit failed.
#ifndef GRAINMERE_LEDGER_LEDGER_ERROR_H_
#define GRAINMERE_LEDGER_LEDGER_ERROR_H_

#include <string>

#include "backends/backend.h"

namespace grainmere_ledger {

// The kinds of failure a job reports differently.
enum class LedgerErrorKind {
  kNone = 0,
  kBackend,       // the backend failed (see `backend`); nothing committed
  kDamaged,       // a record or checkpoint in the store does not read or apply
  kEpochChanged,  // a prune committed since the job began; nothing committed
  kLeaseLost,     // the job's lease lapsed or was broken; nothing committed
  kRefused,       // the change no longer applies (its builder said why); nothing committed
  kUnknown,       // the record's put failed and reading it back failed too:
                  // whether it was committed is not known (the next job sees)
};

// A failure, with one line for a person to read.
struct LedgerError {
  LedgerErrorKind kind = LedgerErrorKind::kNone;
  grainmere_backends::BackendError backend;  // set for kBackend, kLeaseLost and kUnknown
  std::string text;
};

}  // namespace grainmere_ledger

#endif  // GRAINMERE_LEDGER_LEDGER_ERROR_H_
