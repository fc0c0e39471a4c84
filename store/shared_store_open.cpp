// Opening and making stores that live on a backend of their own: the
// store's identity in `config`, the host's cache of its index caught up
// with the store's records, the store lock as a lease on the engine, and
// packs written whole through WholePackBackend.
#include <cstdlib>
#include <new>

#include "backends/local_backend.h"
#include "ledger/cache_folder.h"
#include "ledger/store_identity.h"
#include "platform/host/cpu_count.h"
#include "platform/host/environment.h"
#include "platform/host/host_file.h"
#include "store/log_messages.h"
#include "store/store.h"
#include "store/whole_pack_backend.h"

namespace grainmere_host {
namespace {

// The lock a cache folder is held with while a job uses it.
constexpr const char* kCacheLockName = "cache";
// Cache folders one host keeps of one store for jobs that run at once.
constexpr int kCacheFolders = 16;
// Packs of a shared store are ended before this size (see the figures in
// docs/distributed-store.md).
constexpr uint64_t kWholePackBytes = 16ull << 20;

// Makes `path` and the folders above it that are missing.
bool MakeFolders(const std::string& path, std::string* error) {
  if (path.empty() || StatPath(path) == PathKind::kDirectory) return true;
  const std::string parent = ParentPath(path);
  if (parent != path && !MakeFolders(parent, error)) return false;
  IoError ioError;
  if (!MakeDirectory(path, &ioError)) {
    *error = ioError.text;
    return false;
  }
  return true;
}

// The settings `identity` records, or false with *why naming the one this
// program does not know.
bool ReadSettings(const grainmere_ledger::StoreIdentity& identity, ChunkerKind* chunker,
                  Compression* compression, uint32_t* minSegment, std::string* why) {
  if (!ParseChunkerName(identity.chunker, chunker)) {
    *why = "the store names no chunker this grainmere knows (" + identity.chunker + ")";
    return false;
  }
  std::string ignored;
  if (!ParseCompression(identity.compression, compression, &ignored)) {
    *why = "the store names no compression this grainmere knows (" + identity.compression + ")";
    return false;
  }
  *minSegment = kDefaultMinSegment;
  const std::string& text = identity.minSegment;
  if (!text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos &&
      std::stoull(text) <= UINT32_MAX) {
    *minSegment = static_cast<uint32_t>(std::stoull(text));
  }
  return true;
}

// The highest pack number claimed above `highest` (the highest the index
// names) into *claimed, so that new packs begin above those of jobs that
// run or died; `highest` itself when none is. False with *error.
bool HighestClaim(grainmere_backends::Backend* engine, uint32_t highest, uint32_t* claimed,
                  std::string* error) {
  *claimed = highest;
  const std::string prefix = std::string(kClaimPrefix) + "packs/";
  std::string after = kClaimPrefix + PackStore::PackKey(highest);
  for (bool more = true; more;) {
    std::vector<grainmere_backends::ObjectEntry> entries;
    grainmere_backends::BackendError failed;
    if (!engine->List(prefix, after, 0, &entries, &more, &failed)) {
      *error = failed.text;
      return false;
    }
    if (entries.empty()) break;
    for (const grainmere_backends::ObjectEntry& entry : entries) {
      const std::string name = entry.key.substr(prefix.size());
      const unsigned long number = std::strtoul(name.c_str(), nullptr, 10);
      if (number > *claimed && number <= UINT32_MAX) *claimed = static_cast<uint32_t>(number);
    }
    after = entries.back().key;
  }
  return true;
}

// The pack the pack store begins after pack `key` unless another job
// took its number: the next number up; empty past the last number.
std::string NextPackKey(const std::string& key) {
  const size_t slash = key.rfind('/');
  const std::string digits = key.substr(slash == std::string::npos ? 0 : slash + 1);
  const unsigned long number = std::strtoul(digits.c_str(), nullptr, 10);
  if (number == 0 || number >= UINT32_MAX || PackStore::PackKey(static_cast<uint32_t>(number)) != key) return "";
  return PackStore::PackKey(static_cast<uint32_t>(number + 1));
}

// Takes the first cache folder of `folder`, `folder`-2, ... up to
// kCacheFolders that no other job holds: its name into *taken and its lock
// into *lease. False with *why when every one is held or a folder cannot
// be made or locked.
bool LockCache(const std::string& folder, std::string* taken,
               std::unique_ptr<grainmere_backends::Lease>* lease, std::string* why) {
  for (int i = 1; i <= kCacheFolders; ++i) {
    const std::string candidate = i == 1 ? folder : folder + "-" + std::to_string(i);
    if (!MakeFolders(candidate, why)) return false;
    grainmere_backends::LocalBackend locks(candidate, false);
    grainmere_backends::BackendError failed;
    if (locks.Lock(kCacheLockName, grainmere_backends::LockMode::kExclusive, kLeaseSeconds, lease,
                   &failed)) {
      *taken = candidate;
      return true;
    }
    if (failed.kind != grainmere_backends::BackendErrorKind::kBusy) {
      *why = "cannot lock the cache " + candidate + ": " + failed.text;
      return false;
    }
  }
  *why = "the caches " + folder + " to " + folder + "-" + std::to_string(kCacheFolders) +
         " are all in use by other grainmere jobs";
  return false;
}

}  // namespace

bool CreateSharedStore(const SharedStoreLocation& location, ChunkerKind chunker, std::string* error,
                       uint32_t minSegment, const Compression& compression) {
  if (location.backend == nullptr) {
    *error = "cannot make a store at " + location.address + ": no backend";
    return false;
  }
  grainmere_ledger::StoreIdentity identity;
  identity.chunker = ChunkerName(chunker);
  identity.compression = CompressionName(compression);
  identity.minSegment = std::to_string(minSegment);
  grainmere_ledger::LedgerError failed;
  if (!grainmere_ledger::CreateStoreIdentity(location.backend.get(), &identity, &failed)) {
    *error = "cannot make a store at " + location.address + ": " +
             (failed.kind == grainmere_ledger::LedgerErrorKind::kRefused &&
                      failed.backend.kind == grainmere_backends::BackendErrorKind::kExists
                  ? std::string("a store exists there already")
                  : failed.text);
    return false;
  }
  return true;
}

std::unique_ptr<Store> Store::OpenShared(const SharedStoreLocation& location, const StoreOptions& options,
                                         std::string* error, bool* busy) {
  if (busy != nullptr) *busy = false;
  const std::string& address = location.address;
  try {
    if (location.backend == nullptr) {
      *error = "cannot open the store at " + address + ": no backend";
      return nullptr;
    }
    grainmere_backends::Backend* engine = location.backend.get();
    grainmere_ledger::StoreIdentity identity;
    grainmere_ledger::LedgerError identityError;
    if (!grainmere_ledger::ReadStoreIdentity(engine, &identity, &identityError)) {
      *error = identityError.kind == grainmere_ledger::LedgerErrorKind::kRefused
                   ? address + " is not a store"
                   : "cannot open the store at " + address + ": " + identityError.text;
      return nullptr;
    }
    ChunkerKind chunker;
    Compression compression;
    uint32_t minSegment = 0;
    std::string why;
    if (!ReadSettings(identity, &chunker, &compression, &minSegment, &why)) {
      *error = address + ": " + why;
      return nullptr;
    }
    std::string folder;
    if (!grainmere_ledger::CacheFolder(location.cacheDir, identity.id, std::getenv("XDG_CACHE_HOME"),
                                       std::getenv("HOME"), &folder, &why) ||
        !MakeFolders(folder, &why)) {
      *error = "no cache folder for the store at " + address + ": " + why;
      return nullptr;
    }

    auto packs = std::make_shared<WholePackBackend>(location.backend, SealedPackOptions(), NextPackKey);
    std::unique_ptr<LeaseKeeper> keeper(new LeaseKeeper(kRenewEvery));
    // The store lock first, so that a prune catches up only once no other
    // job can commit.
    const auto mode = options.access == StoreAccess::kExclusive ? grainmere_backends::LockMode::kExclusive
                                                                : grainmere_backends::LockMode::kShared;
    std::unique_ptr<grainmere_backends::Lease> lease;
    grainmere_backends::BackendError lockError;
    if (!packs->Lock(kStoreLockName, mode, kLeaseSeconds, &lease, &lockError)) {
      if (lockError.kind == grainmere_backends::BackendErrorKind::kBusy) {
        if (busy != nullptr) *busy = true;
        *error = options.access == StoreAccess::kExclusive
                     ? address +
                           " is in use by another grainmere job (a backup, restore, check or"
                           " a program serving it); try again when it has finished"
                     : address + " is being pruned; try again when the prune has finished";
        return nullptr;
      }
      *error = "cannot open the store at " + address + ": " + lockError.text;
      return nullptr;
    }
    // One job at a time works on a cache, whose position is the file's; a
    // job that finds it taken works on the next one beside it.
    std::unique_ptr<grainmere_backends::Lease> cacheLease;
    if (!LockCache(folder, &folder, &cacheLease, &why)) {
      *error = "no cache for the store at " + address + ": " + why;
      return nullptr;
    }
    std::unique_ptr<SharedIndex> shared;
    if (!SharedIndex::Open(engine, identity.id, folder + "/" + kCacheFileName,
                           StoreIndex::CacheSchema(chunker, minSegment, compression), MachineName(), &shared,
                           &why)) {
      *error = "cannot open the store at " + address + ": " + why;
      return nullptr;
    }

    std::unique_ptr<Store> store(new Store(folder, chunker, options));
    store->address_ = address;
    store->keeper_ = std::move(keeper);
    store->backend_ = packs;
    store->storeLock_ = KeptLease(std::move(lease), store->keeper_.get());
    store->cacheLock_ = KeptLease(std::move(cacheLease), store->keeper_.get());
    store->exclusive_ = options.access == StoreAccess::kExclusive;
    store->readOnly_ = options.access == StoreAccess::kReadOnly;
    shared->SetLease(store->storeLock_.get());
    store->shared_ = std::move(shared);
    store->index_.reset(new StoreIndex());
    ChunkerKind cached;
    if (!store->index_->Attach(store->shared_->db(), &cached, &why)) {
      *error = "cannot open the store at " + address + ": " + why;
      return nullptr;
    }
    store->index_->SetWriteRoute(store->shared_.get());
    // The cache's pages in memory as a folder store's index has them:
    // every record applied and every change built inserts rows all over
    // the index of chunk names.
    if (!store->index_->SetCacheBytes(options.indexCacheBytes, &why)) {
      *error = "cannot open the store at " + address + ": " + why;
      return nullptr;
    }
    store->compression_ = compression;
    store->packs_.reset(new PackStore(store->backend_.get()));
    store->packs_->SetCompression(compression);
    store->packs_->SetFrameBytes(FrameBytesOfFormat(store->index_->formatVersion()));
    store->packs_->SetWholePacks(kWholePackBytes);
    uint32_t highest = 0;
    uint32_t claimed = 0;
    if (!store->index_->HighestPack(&highest, &why) || !HighestClaim(engine, highest, &claimed, &why)) {
      *error = "cannot open the store at " + address + ": " + why;
      return nullptr;
    }
    store->packs_->SetHighestKnownPack(claimed);
    store->engine_.reset(
        new DedupEngine(store->index_.get(), store->packs_.get(), &store->log_, &store->counters_));
    // The filter of stored names sits beside the cache and learns the
    // chunks of other hosts' records as this job catches up with them.
    DedupEngine* dedup = store->engine_.get();
    if (!store->readOnly_) dedup->FilterLookups(ChunkFilterPathOf(folder + "/" + kCacheFileName));
    store->shared_->SetChunksApplied(
        [dedup](const std::vector<ChunkHash>& names) { dedup->NoteStored(names); });
    store->threads_ = options.threads != 0 ? options.threads : UsableCores();
    store->earlyRowChunks_ = options.earlyRowChunks;
    store->checkpointBytes_ = options.checkpointBytes;
    store->checkpointSeconds_ = options.checkpointSeconds;
    store->minSegment_ = minSegment;
    store->minSegmentKnown_ = true;
    store->log_.Format(kLogInfo, kMsgStoreOpened, address.c_str(), ChunkerName(chunker));
    return store;
  } catch (const std::bad_alloc&) {
    *error = "out of memory opening " + address;
    return nullptr;
  }
}

std::string Store::Address() const { return address_.empty() ? dir_ : address_; }

}  // namespace grainmere_host
