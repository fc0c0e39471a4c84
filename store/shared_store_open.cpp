// Opening and making stores that live on a backend of their own.
#include "store/store.h"

namespace grainmere_host {

bool CreateSharedStore(const SharedStoreLocation& location, ChunkerKind, std::string* error, uint32_t,
                       const Compression&) {
  *error = "cannot make a store at " + location.address + ": stores on storage engines are not available yet";
  return false;
}

std::unique_ptr<Store> Store::OpenShared(const SharedStoreLocation& location, const StoreOptions&,
                                         std::string* error, bool*) {
  *error = "cannot open the store at " + location.address + ": stores on storage engines are not available yet";
  return nullptr;
}

std::string Store::Address() const { return dir_; }

}  // namespace grainmere_host
