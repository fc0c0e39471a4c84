// Stores on a shared backend: hosts are Store objects over one in-memory
// backend, each with a cache folder of its own, as backup hosts share a
// store on an object engine. What one host commits the others see once
// they catch up; a cache is only a cache; a commit is whole or absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/faulty_backend.h"
#include "backends/memory_backend.h"
#include "store/store.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;
using grainmere_backends::BackendErrorKind;
using grainmere_backends::FaultyBackend;
using test_support::RandomBytes;
using test_support::ReadWhole;
using test_support::ScratchDir;
using test_support::WriteWhole;

// One store on one in-memory backend, and the hosts' cache folders.
struct SharedStore {
  SharedStore() : engine(grainmere_backends::NewMemoryBackend(&clock)) {
    std::string error;
    EXPECT_TRUE(CreateSharedStore(Location("made"), ChunkerKind::kFixed, &error)) << error;
  }
  // Where host `host` finds the store (its cache in a folder of its own),
  // through `backend` when given.
  SharedStoreLocation Location(const std::string& host,
                               std::shared_ptr<grainmere_backends::Backend> backend = nullptr) {
    return SharedStoreLocation{backend != nullptr ? backend : engine, caches / host, "memory:test"};
  }
  std::unique_ptr<Store> Open(const std::string& host, StoreAccess access = StoreAccess::kAuto,
                              std::string* error = nullptr,
                              std::shared_ptr<grainmere_backends::Backend> backend = nullptr) {
    StoreOptions options;
    options.access = access;
    options.threads = 4;
    std::string ignored;
    return Store::OpenShared(Location(host, backend), options, error != nullptr ? error : &ignored);
  }
  grainmere_backends::ManualClock clock;
  std::shared_ptr<grainmere_backends::Backend> engine;
  ScratchDir caches;
};

// Every snapshot of `store`, by id, with its file's bytes (each snapshot
// holds one file named as the snapshot).
std::map<int64_t, std::vector<uint8_t>> Restore(Store* store) {
  std::map<int64_t, std::vector<uint8_t>> restored;
  std::vector<SnapshotInfo> snapshots;
  std::string error;
  EXPECT_TRUE(store->ListSnapshots("", &snapshots, &error)) << error;
  for (const SnapshotInfo& snapshot : snapshots) {
    EXPECT_TRUE(store->SelectSnapshot(snapshot.name, snapshot.id, nullptr, &error)) << error;
    uint32_t result = 0;
    restored[snapshot.id] = ReadWhole(store, snapshot.name, &result);
    EXPECT_EQ(result, 0u) << snapshot.name << " " << snapshot.id;
  }
  return restored;
}

TEST(SharedStore, AStoreIsMadeOnceAndOpensWithItsSettings) {
  SharedStore shared;
  std::string error;
  EXPECT_FALSE(CreateSharedStore(shared.Location("again"), ChunkerKind::kCdc, &error));
  EXPECT_NE(error.find("a store exists there already"), std::string::npos) << error;

  std::unique_ptr<Store> store = shared.Open("a", StoreAccess::kAuto, &error);
  ASSERT_NE(store, nullptr) << error;
  EXPECT_EQ(store->chunker(), ChunkerKind::kFixed);
  EXPECT_EQ(store->Address(), "memory:test");
  uint32_t minSegment = 0;
  EXPECT_TRUE(store->MinSegment(&minSegment));
  EXPECT_EQ(minSegment, kDefaultMinSegment);

  SharedStoreLocation nowhere{std::shared_ptr<grainmere_backends::Backend>(grainmere_backends::NewMemoryBackend()),
                              shared.caches / "x", "memory:empty"};
  EXPECT_EQ(Store::OpenShared(nowhere, StoreOptions(), &error), nullptr);
  EXPECT_NE(error.find("memory:empty is not a store"), std::string::npos) << error;
}

TEST(SharedStore, WhatOneHostCommitsAnotherRestoresAfterCatchingUp) {
  SharedStore shared;
  const std::vector<uint8_t> disk = RandomBytes(3 << 20, 1);
  {
    std::unique_ptr<Store> a = shared.Open("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(WriteWhole(a.get(), "disk.img", disk), 0u);
  }
  std::unique_ptr<Store> b = shared.Open("b");
  ASSERT_NE(b, nullptr);
  std::map<int64_t, std::vector<uint8_t>> restored = Restore(b.get());
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored.begin()->second, disk);
}

}  // namespace
}  // namespace grainmere_host
