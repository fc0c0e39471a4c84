// How fast sealed packs reach an engine, by pack size and by packs in
// flight: 256 MiB of 64 KiB entries through the sealed pack writer into
// a fresh namespace or prefix, deleted after each run. MiB/s, one run a
// cell; compare cells within the run.
//
//   grainmere_sealed_packs STORE       (rados:POOL/NAMESPACE or s3://BUCKET/PREFIX)
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "locator/store_locator.h"
#include "store/sealed_pack_writer.h"

// Each cell of the three by three grid gets its own writer and options, while the backend and the
// entry buffer are shared by all nine. The exit code is 2 for a bad argument and 1 when the engine
// or a flush fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: grainmere_sealed_packs STORE\n");
    return 2;
  }
  grainmere_locator::StoreLocator locator;
  std::string why;
  if (!grainmere_locator::ParseStoreLocator(argv[1], &locator, &why) ||
      locator.kind == grainmere_locator::StoreKind::kFolder) {
    std::fprintf(stderr, "%s\n", why.empty() ? "the store must be rados:POOL/NAMESPACE or s3://BUCKET/PREFIX" : why.c_str());
    return 2;
  }
  grainmere_locator::EngineSettings settings;
  settings.createBucket = true;
  std::unique_ptr<grainmere_backends::Backend> backend;
  grainmere_backends::BackendError error;
  if (!grainmere_locator::OpenEngineBackend(locator, settings, &backend, &error)) {
    std::fprintf(stderr, "%s\n", error.text.c_str());
    return 1;
  }
  constexpr uint64_t kTotal = 256ull << 20;
  constexpr size_t kEntry = 64 << 10;
  std::vector<uint8_t> entry(kEntry);
  // The i >> 8 term makes each 256-byte run differ from the one before: byte 0 is 0, byte 256 is
  // 1.
  for (size_t i = 0; i < kEntry; ++i) entry[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  std::printf("%s, MiB/s\npack MiB  1 in flight  4 in flight  8 in flight\n",
              grainmere_locator::LocatorText(locator).c_str());
  for (uint64_t packMiB : {16, 32, 64}) {
    std::printf("%8llu", static_cast<unsigned long long>(packMiB));
    for (unsigned inFlight : {1u, 4u, 8u}) {
      grainmere_host::SealedPackOptions options;
      options.targetBytes = packMiB << 20;
      options.inFlight = inFlight;
      options.prefix = "bench/packs/";
      std::vector<grainmere_host::SealedPack> written;
      const auto start = std::chrono::steady_clock::now();
      {
        grainmere_host::SealedPackWriter writer(backend.get(), options);
        for (uint64_t done = 0; done < kTotal; done += kEntry) {
          // An entry is 2^16 bytes, so done >> 16 is its index; its low two bytes go here. Entry
          // 300 gets 44 and 1. The 4096 entries of a run are therefore all different.
          entry[0] = static_cast<uint8_t>(done >> 16);
          entry[1] = static_cast<uint8_t>(done >> 24);
          grainmere_host::SealedPlace place;
          if (!writer.Add(entry.data(), entry.size(), &place, &error)) break;
        }
        // Flush has to come before the writer goes out of scope, and it fills the list that the
        // deletes below walk.
        if (!writer.Flush(&written, &error)) {
          std::fprintf(stderr, "\n%s\n", error.text.c_str());
          return 1;
        }
      }
      // The clock is read after the writer's block, so the flush and the writer's destructor count
      // towards the time; the deletes do not.
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("  %11.0f", static_cast<double>(kTotal) / (1 << 20) / seconds);
      // A row has no newline until its last cell, so without the flush a finished cell could stay
      // in the buffer.
      std::fflush(stdout);
      for (const grainmere_host::SealedPack& pack : written) backend->Delete(pack.key, &error);
    }
    std::printf("\n");
  }
  return 0;
}
