// A store's identity on an object engine: the `config` object that `init`
// writes once, put-if-absent, naming the store by a random id (which names
// each host's cache folder of it) and keeping the settings it was made
// with.
#ifndef GRAINMERE_LEDGER_STORE_IDENTITY_H_
#define GRAINMERE_LEDGER_STORE_IDENTITY_H_

#include <string>

#include "backends/backend.h"
#include "ledger/ledger_error.h"

namespace grainmere_ledger {

// What `config` holds.
struct StoreIdentity {
  std::string id;           // 32 lower-case hex digits, random
  std::string chunker;      // the chunker's name ("cdc", "fixed")
  std::string compression;  // the compression setting's name ("zstd:3", "none")
  std::string minSegment;   // the filter's minimum segment size, decimal; empty when not recorded
};

// The key of the identity object.
extern const char kIdentityKey[];

// Makes a new store in `backend`: a fresh id into identity->id, written
// with identity's settings. True on success; false with *error otherwise:
// kRefused ("a store exists there already") when `config` is taken, and
// then nothing changed; kBackend when the write failed.
bool CreateStoreIdentity(grainmere_backends::Backend* backend, StoreIdentity* identity, LedgerError* error);

// Reads the store's identity into *identity. True on success; false with
// *error otherwise: kRefused ("no store there") when `config` is missing,
// kDamaged when it is not one of ours, kBackend when the read failed.
bool ReadStoreIdentity(grainmere_backends::Backend* backend, StoreIdentity* identity, LedgerError* error);

}  // namespace grainmere_ledger

#endif  // GRAINMERE_LEDGER_STORE_IDENTITY_H_
