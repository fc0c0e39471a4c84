// Where a store is, as the command's --store names it: a folder path,
// "rados:POOL/NAMESPACE" or "s3://BUCKET/PREFIX", and opening the backend
// that holds it. Text that starts like another kind of address
// ("http://...", "s3:bucket") is refused rather than taken for a folder;
// a folder whose name starts so is named "./rados:x".
#ifndef GRAINMERE_LOCATOR_STORE_LOCATOR_H_
#define GRAINMERE_LOCATOR_STORE_LOCATOR_H_

#include <cstdint>
#include <memory>
#include <string>

#include "backends/backend.h"

namespace grainmere_locator {

// The kinds of place a store can be.
enum class StoreKind {
  kFolder,  // a local folder
  kRados,   // a namespace of a Ceph RADOS pool
  kS3,      // a prefix of an S3 bucket
};

// A parsed --store.
struct StoreLocator {
  StoreKind kind = StoreKind::kFolder;
  std::string path;       // kFolder: the folder as given
  std::string pool;       // kRados
  std::string nameSpace;  // kRados
  std::string bucket;     // kS3
  std::string prefix;     // kS3: without a trailing "/"; may be empty (the bucket's top)
};

// Parses `text` into *locator. True on success; false with *why (a line
// for a person, naming the form expected) for an empty text, a RADOS or
// S3 address with a missing or unusable part, or an address of a kind
// this command does not know; *locator is then a default one.
bool ParseStoreLocator(const std::string& text, StoreLocator* locator, std::string* why);

// The locator as --store takes it ("rados:pool/ns", "s3://bucket/prefix",
// or the folder's path). Never fails.
std::string LocatorText(const StoreLocator& locator);

// How to reach an engine. Empty fields are taken from the environment as
// the engines' backends say (CEPH_CONF, AWS_ENDPOINT_URL, AWS_REGION,
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY).
struct EngineSettings {
  std::string cephConf;            // --ceph-conf
  std::string cephId = "admin";    // --ceph-id, the cephx client without "client."
  std::string s3Endpoint;          // --s3-endpoint
  bool createBucket = false;       // init: make a missing bucket
  uint32_t timeoutSeconds = 10;    // the longest wait for any daemon or request
};

// Opens the backend of a RADOS or S3 locator. True with *backend set;
// false with *error otherwise, as the engine's backend reports it, and
// kNotSupported when this build has no backend for that engine. Errors
// never carry a secret. A folder locator answers kInvalid: folders are
// opened by the store itself, with the lock and read-only rules it keeps.
bool OpenEngineBackend(const StoreLocator& locator, const EngineSettings& settings,
                       std::unique_ptr<grainmere_backends::Backend>* backend,
                       grainmere_backends::BackendError* error);

}  // namespace grainmere_locator

#endif  // GRAINMERE_LOCATOR_STORE_LOCATOR_H_
