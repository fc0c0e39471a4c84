// Where a job's store is, as the command names it: a folder, or a store on
// a storage engine (rados:POOL/NAMESPACE, s3://BUCKET/PREFIX) with the
// host's cache folder for it and how to reach the engine. Every job takes
// one and opens its store through OpenStoreAt, so every job works on
// every kind of store.
#ifndef GRAINMERE_JOBS_STORE_ADDRESS_H_
#define GRAINMERE_JOBS_STORE_ADDRESS_H_

#include <memory>
#include <string>

#include "locator/store_locator.h"
#include "store/store.h"

namespace grainmere_host {

// A store as a job is given it. Made from a folder path alone (so a path
// converts to one), or with the engine options of the command filled in.
struct StoreAddress {
  StoreAddress() = default;
  StoreAddress(const std::string& place) : text(place) {}  // NOLINT: a folder path is an address
  StoreAddress(const char* place) : text(place) {}         // NOLINT

  std::string text;      // --store: a folder, rados:POOL/NAMESPACE or s3://BUCKET/PREFIX
  std::string cacheDir;  // --cache: an engine store's cache folder; empty: the default one
  grainmere_locator::EngineSettings engine;  // --ceph-conf, --ceph-id, --s3-endpoint
};

// `text` (an engine's message) without the store's address it begins
// with, which the job's own line names already; other text as it is.
std::string StripAddress(const std::string& text, const std::string& address);

// Parses address.text. True with *locator; false with *error, one line
// saying which forms a store takes.
bool LocateStore(const StoreAddress& address, grainmere_locator::StoreLocator* locator,
                 std::string* error);

// What a job checks before it looks at anything else: the address parses
// and, for a folder, the folder holds a store (see RequireStoreFolder).
// An engine address is checked when the store is opened. False with
// *error.
bool CheckStoreAddress(const StoreAddress& address, std::string* error);

// True when address.text names a local folder (also when it cannot be
// parsed: the job then fails opening it, saying why).
bool IsFolderAddress(const StoreAddress& address);

// The backend holding the store, for a person: "folder DIR", "RADOS pool
// P, namespace N (client C, configuration F)", "S3 bucket B, prefix P at
// ENDPOINT (region R)". Names no credential. The text of an address that
// cannot be parsed is given as it is.
std::string DescribeBackend(const StoreAddress& address);

// Opens the store at `address` for one job with `options`. A folder goes
// to Store::Open after RequireStoreFolder (a missing folder or one that is
// no store says so); an engine address opens the engine's backend and the
// store on it, with its cache. Null with *error (one line, never a
// secret) and *busy (if not null) as Store::Open sets it.
std::unique_ptr<Store> OpenStoreAt(const StoreAddress& address, StoreOptions options,
                                   std::string* error, bool* busy = nullptr);

// Makes a new, empty store at an engine address (S3: the bucket too when
// it is missing). False with *error when the address is a folder (see
// CreateStoreFolder), the engine cannot be reached or refuses, or a store
// exists there already (then nothing changed).
bool CreateStoreAtEngine(const StoreAddress& address, ChunkerKind chunker, std::string* error,
                         uint32_t minSegment, const Compression& compression);

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_STORE_ADDRESS_H_
