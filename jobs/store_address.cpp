/*
 * Turns the address a job was given into a parsed locator, and from that into an open store, a new
 * store on an engine, or a line of text for a person. The address is parsed afresh on each call
 * and nothing is kept in between. A folder is opened by its path alone, while an engine address
 * first gets its backend, which travels with the cache folder and the address text in one
 * SharedStoreLocation. Error texts are trimmed on the way out, since several layers put the
 * address in front of their own message.
 */
#include "jobs/store_address.h"

#include "jobs/job_support.h"
#include "platform/host/environment.h"

namespace grainmere_host {
namespace {

using grainmere_locator::StoreKind;
using grainmere_locator::StoreLocator;

// An engine setting as the engine's backend will take it: the option when
// given, else the environment variable, else `fallback`.
std::string Effective(const std::string& given, const char* variable, const char* fallback) {
  if (!given.empty()) return given;
  // An environment variable set to nothing counts as not set, so the fallback applies then too.
  std::string value = EnvironmentValue(variable);
  return value.empty() ? std::string(fallback) : value;
}

// The engine's backend for `locator`, shared with the store; null with
// *error naming the address and the engine's reason.
std::shared_ptr<grainmere_backends::Backend> OpenBackend(const StoreLocator& locator,
                                                         const grainmere_locator::EngineSettings& settings,
                                                         const char* what, std::string* error) {
  std::unique_ptr<grainmere_backends::Backend> backend;
  grainmere_backends::BackendError backendError;
  if (!grainmere_locator::OpenEngineBackend(locator, settings, &backend, &backendError)) {
    *error = std::string(what) + " " + grainmere_locator::LocatorText(locator) + ": " +
             StripAddress(backendError.text, grainmere_locator::LocatorText(locator));
    return nullptr;
  }
  return std::shared_ptr<grainmere_backends::Backend>(std::move(backend));
}

// `text` with "ADDRESS: ADDRESS: " said once: the store's line names its
// address, and the engine's reason within it names it again.
std::string NamedOnce(std::string text, const std::string& address) {
  const std::string once = address + ": ";
  const size_t at = text.find(once + once);
  if (at != std::string::npos) text.erase(at, once.size());
  return text;
}

}  // namespace

std::string StripAddress(const std::string& text, const std::string& address) {
  // The engines' messages begin with the store's address, which the
  // command's own line names already.
  for (const std::string& lead : {address + "/: ", address + ": "}) {
    // The whole lead must match, colon and space included, so an address that is merely the
    // beginning of a longer one is left alone. A text shorter than the lead simply compares
    // unequal.
    if (text.compare(0, lead.size(), lead) == 0) return text.substr(lead.size());
  }
  return text;
}

bool LocateStore(const StoreAddress& address, StoreLocator* locator, std::string* error) {
  return grainmere_locator::ParseStoreLocator(address.text, locator, error);
}

bool CheckStoreAddress(const StoreAddress& address, std::string* error) {
  StoreLocator locator;
  if (!LocateStore(address, &locator, error)) return false;
  // For an engine address the parse is the whole check: nothing is contacted here.
  return locator.kind != StoreKind::kFolder || RequireStoreFolder(locator.path, error);
}

bool IsFolderAddress(const StoreAddress& address) {
  StoreLocator locator;
  std::string ignored;
  // The kind is looked at only after a successful parse; a failed one answers true before the
  // locator is read.
  return !grainmere_locator::ParseStoreLocator(address.text, &locator, &ignored) ||
         locator.kind == StoreKind::kFolder;
}

std::string DescribeBackend(const StoreAddress& address) {
  StoreLocator locator;
  std::string ignored;
  if (!grainmere_locator::ParseStoreLocator(address.text, &locator, &ignored)) return address.text;
  switch (locator.kind) {
    case StoreKind::kRados:
      return "RADOS pool " + locator.pool + ", namespace " + locator.nameSpace + " (client " +
             (address.engine.cephId.empty() ? std::string("admin") : address.engine.cephId) +
             ", configuration " + Effective(address.engine.cephConf, "CEPH_CONF", "Ceph's default") +
             ")";
    case StoreKind::kS3:
      return "S3 bucket " + locator.bucket + ", prefix " +
             (locator.prefix.empty() ? std::string("(none)") : locator.prefix) + " at " +
             Effective(address.engine.s3Endpoint, "AWS_ENDPOINT_URL", "(no endpoint)") + " (region " +
             Effective(std::string(), "AWS_REGION", "us-east-1") + ")";
    case StoreKind::kFolder:
      // Leaves the switch for the folder line below it, which also serves as the return for the
      // whole function.
      break;
  }
  return "folder " + locator.path;
}

std::unique_ptr<Store> OpenStoreAt(const StoreAddress& address, StoreOptions options,
                                   std::string* error, bool* busy) {
  // Cleared before the first early return, so a caller never reads a stale value after a bad
  // address or a backend that did not open.
  if (busy != nullptr) *busy = false;
  StoreLocator locator;
  if (!LocateStore(address, &locator, error)) return nullptr;
  if (locator.kind == StoreKind::kFolder) {
    if (!RequireStoreFolder(locator.path, error)) return nullptr;
    return Store::Open(locator.path, options, error, busy);
  }
  SharedStoreLocation location;
  location.backend = OpenBackend(locator, address.engine, "cannot open the store at", error);
  if (!location.backend) return nullptr;
  location.cacheDir = address.cacheDir;
  location.address = grainmere_locator::LocatorText(locator);
  std::unique_ptr<Store> store = Store::OpenShared(location, options, error, busy);
  // The error is rewritten only when opening failed.
  if (!store) *error = NamedOnce(*error, location.address);
  return store;
}

bool CreateStoreAtEngine(const StoreAddress& address, ChunkerKind chunker, std::string* error,
                         uint32_t minSegment, const Compression& compression) {
  StoreLocator locator;
  if (!LocateStore(address, &locator, error)) return false;
  // Refused before any backend is opened, so a folder address has no effect on an engine.
  if (locator.kind == StoreKind::kFolder) {
    *error = locator.path + " is a folder, not a store on a storage engine";
    return false;
  }
  // A copy, because the address is const: the request to make a bucket holds for this call alone,
  // and OpenStoreAt passes the job's settings as they are.
  grainmere_locator::EngineSettings settings = address.engine;
  settings.createBucket = true;
  SharedStoreLocation location;
  location.backend = OpenBackend(locator, settings, "cannot make a store at", error);
  if (!location.backend) return false;
  location.cacheDir = address.cacheDir;
  location.address = grainmere_locator::LocatorText(locator);
  if (CreateSharedStore(location, chunker, error, minSegment, compression)) return true;
  *error = NamedOnce(*error, location.address);
  return false;
}

}  // namespace grainmere_host
