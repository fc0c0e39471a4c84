// A backup through a store on a shared backend against one into a store
// folder, in the same run: the same incompressible bytes written through
// each, then restored by a host whose cache is new (it catches up from the
// store's records). Prints seconds, the commit's share (the file's close),
// the records' bytes per new chunk, and the ratios shared / folder.
//
//   grainmere_shared_backup [MiB] [STORE]
//
// MiB defaults to 256. STORE is rados:POOL/NAMESPACE or s3://BUCKET/PREFIX
// where no store is yet (scripts/bench-ledger gives fresh ones); without
// it the shared store is on the in-memory backend. The folder store is in
// $TMPDIR and is removed at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backends/memory_backend.h"
#include "locator/store_locator.h"
#include "platform/utf8.h"
#include "store/store.h"

namespace {

using grainmere_host::Store;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of the whole write and of its close (the commit) into *close.
// False when the store refused.
bool Backup(Store* store, const std::vector<uint8_t>& data, double* seconds, double* close) {
  // Both times are set only on success. The whole time includes the create, the writes and the
  // close, so the close is a part of it and not an addition to it.
  const Clock::time_point start = Clock::now();
  uint32_t handle = 0;
  if (store->Create(grainmere::Utf8ToWide("disk.img").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle,
                    nullptr, nullptr) != 0) {
    return false;
  }
  constexpr size_t kWrite = 1 << 20;
  // Each write is a full 1 MiB. This stays inside the buffer because main sizes data in whole MiB;
  // another size would read past its end on the last write.
  for (size_t at = 0; at < data.size(); at += kWrite) {
    uint32_t count = 0;
    // The offset travels as its low and high 32 bits: at 5 GiB, 0x140000000, they are 0x40000000
    // and 1.
    if (store->Write(handle, static_cast<uint32_t>(at), static_cast<uint32_t>(static_cast<uint64_t>(at) >> 32),
                     kWrite, data.data() + at, &count) != 0) {
      return false;
    }
  }
  const Clock::time_point closing = Clock::now();
  // The close carries the commit, so a nonzero result here fails the backup even though every
  // write was accepted.
  if (store->Close(handle, 0) != 0) return false;
  *close = Since(closing);
  *seconds = Since(start);
  return true;
}

// Seconds to read disk.img back whole; false when it does not match.
bool Restore(Store* store, const std::vector<uint8_t>& data, double* seconds) {
  // The time covers open, reads and close, and also the comparison with the source bytes, which is
  // the same work for both stores.
  const Clock::time_point start = Clock::now();
  uint32_t handle = 0;
  if (store->Create(grainmere::Utf8ToWide("disk.img").c_str(), 0, 0, 0, 0, 1, 0, 0, nullptr, &handle,
                    nullptr, nullptr) != 0) {
    return false;
  }
  std::vector<uint8_t> piece(1 << 20);
  bool same = true;
  for (size_t at = 0; at < data.size(); at += piece.size()) {
    uint32_t count = 0;
    // The order matters: the comparison uses piece and count only once Read has returned 0.
    if (store->Read(handle, static_cast<uint32_t>(at), static_cast<uint32_t>(static_cast<uint64_t>(at) >> 32),
                    static_cast<uint32_t>(piece.size()), piece.data(), &count) != 0 ||
        std::memcmp(piece.data(), data.data() + at, count) != 0) {
      same = false;
      break;
    }
  }
  // A failed read or a mismatch leaves the loop by break and not by return, so that the handle is
  // closed on this path too.
  store->Close(handle, 0);
  *seconds = Since(start);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull gives 0 for text that does not start with a number, so such an argument ends in the
  // usage message below.
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  if (mib == 0 || argc > 3) {
    std::fprintf(stderr, "usage: grainmere_shared_backup [MiB] [STORE]\n");
    return 2;
  }
  // Shared ownership, because the writing and the reading location both hold this engine and main
  // lists it afterwards. With the in-memory backend the reader must get this same object, since
  // the stored data lives nowhere else.
  std::shared_ptr<grainmere_backends::Backend> engine;
  std::string address = "memory";
  if (argc == 3) {
    grainmere_locator::StoreLocator locator;
    std::string why;
    if (!grainmere_locator::ParseStoreLocator(argv[2], &locator, &why) ||
        locator.kind == grainmere_locator::StoreKind::kFolder) {
      std::fprintf(stderr, "%s\n", why.empty() ? "the store must be rados:POOL/NAMESPACE or s3://BUCKET/PREFIX"
                                               : why.c_str());
      return 2;
    }
    grainmere_locator::EngineSettings settings;
    settings.createBucket = true;
    std::unique_ptr<grainmere_backends::Backend> opened;
    grainmere_backends::BackendError error;
    if (!grainmere_locator::OpenEngineBackend(locator, settings, &opened, &error)) {
      std::fprintf(stderr, "%s\n", error.text.c_str());
      return 1;
    }
    engine = std::move(opened);
    address = argv[2];
  } else {
    engine = grainmere_backends::NewMemoryBackend();
  }

  // Incompressible bytes (xorshift), so that every chunk is new.
  std::vector<uint8_t> data(static_cast<size_t>(mib) << 20);
  // The seed is fixed, so each run of a given size writes the same bytes. It must not be zero:
  // xorshift would then yield only zeros.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(data.data() + i, &state, 8);
  }

  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR counts only when it is an absolute path. mkdtemp needs the six trailing X characters
  // and replaces them in place, which is why scratch is a mutable string.
  std::string scratch = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/grainmere-bench-XXXXXX";
  if (mkdtemp(&scratch[0]) == nullptr) {
    std::fprintf(stderr, "no scratch folder\n");
    return 1;
  }
  // Removes the scratch folder on every return from here on, errors included. The stores live in
  // inner blocks, so they are destroyed before their files go. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove{scratch};

  std::string error;
  double folderBackup = 0, folderClose = 0, folderRestore = 0;
  {
    if (!grainmere_host::CreateStoreFolder(scratch + "/folder", grainmere_host::ChunkerKind::kCdc, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::unique_ptr<Store> store = Store::Open(scratch + "/folder", grainmere_host::StoreOptions(), &error);
    if (store == nullptr || !Backup(store.get(), data, &folderBackup, &folderClose)) {
      std::fprintf(stderr, "the folder store's backup failed: %s\n", error.c_str());
      return 1;
    }
  }
  {
    // The store that wrote is gone by now, so the restore goes through a newly opened one, as it
    // does on the shared side.
    std::unique_ptr<Store> store = Store::Open(scratch + "/folder", grainmere_host::StoreOptions(), &error);
    if (store == nullptr || !Restore(store.get(), data, &folderRestore)) {
      std::fprintf(stderr, "the folder store's restore failed: %s\n", error.c_str());
      return 1;
    }
  }

  double sharedBackup = 0, sharedClose = 0, sharedOpen = 0, sharedRestore = 0;
  uint64_t chunks = 0;
  {
    // Writer and reader share the engine and the address but not the cache folder. Pointing both
    // at one folder would let the reader start from what the writer left there, and the open time
    // would no longer be that of a new host.
    grainmere_host::SharedStoreLocation writer{engine, scratch + "/cache-a", address};
    if (!grainmere_host::CreateSharedStore(writer, grainmere_host::ChunkerKind::kCdc, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::unique_ptr<Store> store = Store::OpenShared(writer, grainmere_host::StoreOptions(), &error);
    if (store == nullptr || !Backup(store.get(), data, &sharedBackup, &sharedClose)) {
      std::fprintf(stderr, "the shared store's backup failed: %s\n", error.c_str());
      return 1;
    }
    // Read while the store is still open; the count becomes the divisor for the record bytes at
    // the end.
    chunks = store->Counters().chunksNew;
  }
  {
    grainmere_host::SharedStoreLocation reader{engine, scratch + "/cache-b", address};
    // The open is timed apart from the restore. It is printed in brackets and is not part of the
    // restore seconds or of the restore ratio.
    const Clock::time_point opening = Clock::now();
    std::unique_ptr<Store> store = Store::OpenShared(reader, grainmere_host::StoreOptions(), &error);
    sharedOpen = Since(opening);
    if (store == nullptr || !Restore(store.get(), data, &sharedRestore)) {
      std::fprintf(stderr, "the shared store's restore failed: %s\n", error.c_str());
      return 1;
    }
  }
  uint64_t recordBytes = 0;
  std::vector<grainmere_backends::ObjectEntry> entries;
  bool more = false;
  grainmere_backends::BackendError listError;
  // Adds up the sizes of the objects under records/. If the listing fails the sum stays 0 and the
  // last figure prints as 0.0.
  if (engine->List("records/", "", 0, &entries, &more, &listError)) {
    for (const grainmere_backends::ObjectEntry& entry : entries) recordBytes += entry.size;
  }

  std::printf("%llu MiB of incompressible bytes, cdc chunker, %llu new chunks\n",
              static_cast<unsigned long long>(mib), static_cast<unsigned long long>(chunks));
  const std::string shared = "shared, " + address;
  std::printf("%-32s  backup s  of it the commit s  restore s\n", "");
  std::printf("%-32s  %8.3f  %18.3f  %9.3f\n", "folder store", folderBackup, folderClose, folderRestore);
  std::printf("%-32s  %8.3f  %18.3f  %9.3f   (a new host's open: %.3f s)\n", shared.c_str(), sharedBackup,
              sharedClose, sharedRestore, sharedOpen);
  // A ratio above 1 means the shared store was slower: 3 s against 2 s prints 1.50. Records of
  // 2,000,000 bytes over 16,000 new chunks print 125.0, and a count of zero chunks prints 0.0
  // without dividing.
  std::printf("ratio shared/folder: backup %.2f, restore %.2f; records %.1f bytes a new chunk\n",
              sharedBackup / folderBackup, sharedRestore / folderRestore,
              chunks != 0 ? static_cast<double>(recordBytes) / static_cast<double>(chunks) : 0.0);
  return 0;
}
