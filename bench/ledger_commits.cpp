// Commits per second through the commit protocol on a store: one host
// alone, then two hosts at once (each a client and a SQLite cache of its
// own), so that what racing for record numbers costs is a ratio against
// one host in the same run. Each commit is a snapshot of 100 chunk rows.
//
//   grainmere_ledger_commits STORE [COMMITS]
//
// STORE is rados:POOL/NAMESPACE or s3://BUCKET/PREFIX (the Ceph and S3
// settings from the environment); every run writes under a fresh
// namespace or prefix below it. Scratch caches go under $TMPDIR and are
// removed.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ledger/commit_log.h"
#include "ledger/sqlite_cache.h"
#include "locator/store_locator.h"
#include "platform/host/host_file.h"

namespace {

using grainmere_ledger::Change;
using grainmere_ledger::CommitLog;
using grainmere_ledger::LedgerError;
using grainmere_ledger::SqliteCache;

// Both tables have primary keys, so a repeated snapshot id or chunk hash makes the insert in
// RunHost fail.
constexpr char kSchema[] =
    "CREATE TABLE snapshots(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE chunks(hash TEXT PRIMARY KEY, pack TEXT NOT NULL)";
constexpr int kChunksPerCommit = 100;

// A store place below `base` that no other run uses.
grainmere_locator::StoreLocator Below(grainmere_locator::StoreLocator base, const std::string& leaf) {
  if (base.kind == grainmere_locator::StoreKind::kRados) {
    base.nameSpace += "-" + leaf;
  } else {
    // An empty prefix takes no leading slash: "" becomes "bench42h1", while "a" becomes
    // "a/bench42h1".
    base.prefix += (base.prefix.empty() ? "" : "/") + leaf;
  }
  return base;
}

// One host committing `commits` snapshots; false (and a line) on failure.
bool RunHost(const grainmere_locator::StoreLocator& place, const std::string& cachePath, const std::string& host,
             int commits, uint64_t* racesLost) {
  grainmere_locator::EngineSettings settings;
  settings.createBucket = true;
  std::unique_ptr<grainmere_backends::Backend> backend;
  grainmere_backends::BackendError backendError;
  if (!grainmere_locator::OpenEngineBackend(place, settings, &backend, &backendError)) {
    std::fprintf(stderr, "%s\n", backendError.text.c_str());
    return false;
  }
  std::unique_ptr<SqliteCache> cache;
  bool remade = false;
  std::string why;
  if (!SqliteCache::Open(cachePath, "00000000000000000000000000000000", kSchema, &cache, &remade, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
  }
  // The log is given raw pointers, so it is declared after the backend and the cache and is
  // destroyed before them.
  CommitLog log(backend.get(), cache.get(), {host, 256, 1000000});
  for (int i = 0; i < commits; ++i) {
    LedgerError error;
    if (!log.CatchUp(&error)) {
      std::fprintf(stderr, "%s\n", error.text.c_str());
      return false;
    }
    Change change;
    // Read after CatchUp, so the change starts from the position the cache has reached by then.
    change.began = cache->Position();
    change.snapshotsAdded = 1;
    SqliteCache* target = cache.get();
    // Counts the calls of `build` for this one commit. The first is the normal one and each
    // further call is taken as a lost race, so three calls add 2 to *racesLost.
    uint64_t attempts = 0;
    change.build = [&, i](const grainmere_ledger::LedgerState&, std::vector<uint8_t>* payload, std::string* out) {
      ++attempts;
      return target->RecordChanges(
          [&](sqlite3* db, std::string* failure) {
            // The id is read from the cache on every call, not once outside the lambda, so a
            // rebuilt change picks up the position as it is then.
            std::string sql = "INSERT INTO snapshots VALUES (" + std::to_string(target->Position().nextSnapshotId) +
                              ", '" + host + "');";
            for (int c = 0; c < kChunksPerCommit; ++c) {
              // Host, commit and chunk number keep the hashes apart: chunk 42 of commit 7 on host1
              // starts "host1-7-42-". Two hosts therefore never collide on a chunk row.
              sql += "INSERT INTO chunks VALUES ('" + host + "-" + std::to_string(i) + "-" + std::to_string(c) +
                     "-0123456789abcdef0123456789abcdef0123456789abcdef', 'packs/" + host + "');";
            }
            char* message = nullptr;
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
            *failure = message != nullptr ? message : "sqlite failed";
            // SQLite allocated the text, and *failure already holds a copy; sqlite3_free accepts
            // null.
            sqlite3_free(message);
            return false;
          },
          payload, out);
    };
    uint64_t number = 0;
    if (!log.Commit(change, &number, &error)) {
      std::fprintf(stderr, "%s\n", error.text.c_str());
      return false;
    }
    *racesLost += attempts - 1;
  }
  return true;
}

}  // namespace

// Exits with 2 for a bad command line or store, 1 when the scratch folder or a host fails, and 0
// otherwise.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: grainmere_ledger_commits STORE [COMMITS]\n");
    return 2;
  }
  grainmere_locator::StoreLocator base;
  std::string why;
  if (!grainmere_locator::ParseStoreLocator(argv[1], &base, &why) ||
      base.kind == grainmere_locator::StoreKind::kFolder) {
    // `why` is empty when the text parsed but named a folder store, so that case gets the fixed
    // message.
    std::fprintf(stderr, "%s\n", why.empty() ? "the store must be rados:POOL/NAMESPACE or s3://BUCKET/PREFIX" : why.c_str());
    return 2;
  }
  const int commits = argc == 3 ? std::atoi(argv[2]) : 200;
  const char* tmp = getenv("TMPDIR");
  // mkdtemp overwrites the X's in place, hence a writable string. An empty TMPDIR counts as unset.
  std::string scratch = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/grainmere-ledger-bench-XXXXXX";
  if (mkdtemp(&scratch[0]) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string run = std::to_string(grainmere_host::ProcessId());
  bool ok = true;
  double rates[2] = {0, 0};
  // A failed round ends the loop, leaving the later rate at 0.
  for (int hosts = 1; hosts <= 2 && ok; ++hosts) {
    // Each round has a place of its own, so two hosts do not start on the records the single host
    // left.
    const grainmere_locator::StoreLocator place = Below(base, "bench" + run + "h" + std::to_string(hosts));
    std::vector<std::thread> threads;
    std::vector<uint64_t> lost(hosts, 0);
    // One char per host, not vector<bool>, whose packed bits would make two threads write the same
    // byte. Both vectors have their full size before any thread starts, so the element addresses
    // stay valid.
    std::vector<char> done(hosts, 0);
    // The clock also covers opening the backend and the cache, which RunHost does on its thread.
    const auto start = std::chrono::steady_clock::now();
    for (int h = 0; h < hosts; ++h) {
      // `h` is copied because the loop goes on changing it; what is captured by reference lives
      // until the joins below.
      threads.emplace_back([&, h] {
        done[h] = RunHost(place, scratch + "/cache" + std::to_string(hosts) + "-" + std::to_string(h),
                          "host" + std::to_string(h), commits, &lost[h]);
      });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t races = 0;
    for (int h = 0; h < hosts; ++h) {
      ok = ok && done[h];
      races += lost[h];
    }
    // Each host makes the full number of commits, so two hosts with 200 each in 10 s give 40
    // commits/s.
    rates[hosts - 1] = hosts * commits / seconds;
    std::printf("%s, %d host%s: %d commits in %.2f s, %.0f commits/s, %llu races lost\n",
                grainmere_locator::LocatorText(base).c_str(), hosts, hosts == 1 ? "" : "s", hosts * commits, seconds,
                rates[hosts - 1], static_cast<unsigned long long>(races));
  }
  // 2.00x would mean that the hosts did not slow each other at all, 1.00x that the second added
  // nothing.
  if (ok) std::printf("two hosts together / one host: %.2fx\n", rates[1] / rates[0]);
  std::error_code ignored;
  // The caches were closed when RunHost returned. With an error code passed in, a failed removal
  // neither throws nor changes the exit status.
  std::filesystem::remove_all(scratch, ignored);
  return ok ? 0 : 1;
}
