// Hosts whose caches are SQLite files: changes recorded as changesets and
// applied on every host, a deleted or foreign cache rebuilt from the
// store, and what is not a cache left alone.
#include "ledger/sqlite_cache.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "ledger/commit_log.h"

namespace grainmere_ledger {
namespace {

using grainmere_backends::Backend;

constexpr char kSchema[] =
    "CREATE TABLE snapshots(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE chunks(hash TEXT PRIMARY KEY, pack TEXT NOT NULL)";
constexpr char kStoreId[] = "00112233445566778899aabbccddeeff";

// A folder of its own under $TMPDIR, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/grainmere-cache-XXXXXX";
    char* made = mkdtemp(&pattern[0]);
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `sql` with no result; fails the test when it fails.
void RunSql(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << sql << ": " << message;
  sqlite3_free(message);
}

// The rows of `sql` as "a|b;c|d;".
std::string Rows(sqlite3* db, const std::string& sql) {
  std::string rows;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      rows += (i > 0 ? "|" : "") + std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    rows += ";";
  }
  sqlite3_finalize(statement);
  return rows;
}

// A host: its cache file and a commit log over the shared backend.
struct SqliteHost {
  SqliteHost(Backend* backend, const std::string& path, const std::string& name, uint64_t checkpointEvery = 256) {
    bool remade = false;
    std::string why;
    EXPECT_TRUE(SqliteCache::Open(path, kStoreId, kSchema, &cache, &remade, &why)) << why;
    log.reset(new CommitLog(backend, cache.get(), {name, checkpointEvery, 1000}));
  }

  // Backs up `name` with `chunks` (dedup by INSERT OR IGNORE), the
  // snapshot taking the next id, rebuilt on every attempt. The record's
  // number, 0 on failure.
  uint64_t Backup(const std::string& name, const std::string& pack, const std::vector<std::string>& chunks) {
    LedgerError error;
    EXPECT_TRUE(log->CatchUp(&error)) << error.text;
    Change change;
    change.began = cache->Position();
    change.snapshotsAdded = 1;
    SqliteCache* target = cache.get();
    change.build = [=](const LedgerState&, std::vector<uint8_t>* payload, std::string* why) {
      return target->RecordChanges(
          [&](sqlite3* db, std::string*) {
            RunSql(db, "INSERT INTO snapshots VALUES (" + std::to_string(target->Position().nextSnapshotId) + ", '" +
                        name + "')");
            for (const std::string& chunk : chunks) {
              RunSql(db, "INSERT OR IGNORE INTO chunks VALUES ('" + chunk + "', '" + pack + "')");
            }
            return true;
          },
          payload, why);
    };
    uint64_t number = 0;
    EXPECT_TRUE(log->Commit(change, &number, &error)) << error.text;
    return number;
  }

  std::unique_ptr<SqliteCache> cache;
  std::unique_ptr<CommitLog> log;
};

TEST(SqliteCache, TwoHostsRacingGetEachOthersRowsAndTheLoserTakesTheNextId) {
  ScratchFolder folder;
  std::unique_ptr<Backend> backend = grainmere_backends::NewMemoryBackend();
  SqliteHost a(backend.get(), folder.File("a.sqlite"), "a");
  SqliteHost b(backend.get(), folder.File("b.sqlite"), "b");
  LedgerError error;
  ASSERT_TRUE(b.log->CatchUp(&error)) << error.text;  // b reads before a commits
  EXPECT_EQ(a.Backup("one.vmdk", "packs/a1", {"x", "y"}), 1u);
  EXPECT_EQ(b.Backup("two.vmdk", "packs/b1", {"y", "z"}), 2u);
  ASSERT_TRUE(a.log->CatchUp(&error)) << error.text;
  for (SqliteHost* host : {&a, &b}) {
    EXPECT_EQ(Rows(host->cache->db(), "SELECT id, name FROM snapshots ORDER BY id"), "1|one.vmdk;2|two.vmdk;");
    // y was stored once, by the host that committed it first.
    EXPECT_EQ(Rows(host->cache->db(), "SELECT hash, pack FROM chunks ORDER BY hash"),
              "x|packs/a1;y|packs/a1;z|packs/b1;");
  }
}

// A change held in the cache's open transaction while its record is put
// is committed in place when the record commits; when another host took
// the number first it is undone, the winner's record applied, and the
// change built again on top.
TEST(SqliteCache, AHeldChangeIsCommittedWithItsRecordOrUndoneWhenItLosesTheRace) {
  ScratchFolder folder;
  std::unique_ptr<Backend> backend = grainmere_backends::NewMemoryBackend();
  SqliteHost a(backend.get(), folder.File("a.sqlite"), "a");
  SqliteHost b(backend.get(), folder.File("b.sqlite"), "b");
  int attempts = 0;
  Change change;
  change.snapshotsAdded = 1;
  change.build = [&](const LedgerState& state, std::vector<uint8_t>* payload, std::string* why) {
    const bool held = a.cache->HoldChanges(
        [&](sqlite3* db, std::string*) {
          RunSql(db, "INSERT INTO snapshots VALUES (" + std::to_string(state.Position().nextSnapshotId) +
                         ", 'one.vmdk')");
          RunSql(db, "INSERT OR IGNORE INTO chunks VALUES ('y', 'packs/a1')");
          return true;
        },
        payload, why);
    // The first time, b commits the number a is about to take.
    if (++attempts == 1) {
      EXPECT_EQ(b.Backup("two.vmdk", "packs/b1", {"y"}), 1u);
    }
    return held;
  };
  uint64_t number = 0;
  LedgerError error;
  ASSERT_TRUE(a.log->Commit(change, &number, &error)) << error.text;
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(attempts, 2);
  ASSERT_TRUE(b.log->CatchUp(&error)) << error.text;
  for (SqliteHost* host : {&a, &b}) {
    EXPECT_EQ(Rows(host->cache->db(), "SELECT id, name FROM snapshots ORDER BY id"), "1|two.vmdk;2|one.vmdk;");
    EXPECT_EQ(Rows(host->cache->db(), "SELECT hash, pack FROM chunks ORDER BY hash"), "y|packs/b1;");
  }
  // Nothing is left held: the cache takes a change of another kind.
  EXPECT_EQ(a.Backup("three.vmdk", "packs/a2", {"z"}), 3u);
}

TEST(SqliteCache, ADeletedCacheFileIsRebuiltWithNothingLost) {
  ScratchFolder folder;
  std::unique_ptr<Backend> backend = grainmere_backends::NewMemoryBackend();
  std::string before;
  {
    SqliteHost a(backend.get(), folder.File("a.sqlite"), "a", 2);
    for (int i = 1; i <= 5; ++i) a.Backup("disk.vmdk", "packs/a" + std::to_string(i), {"c" + std::to_string(i)});
    before = Rows(a.cache->db(), "SELECT * FROM snapshots") + Rows(a.cache->db(), "SELECT * FROM chunks");
  }
  ASSERT_EQ(std::remove(folder.File("a.sqlite").c_str()), 0);
  // Records 1 to 4 are taken away (the store never deletes records), so
  // the index can only come back through the checkpoint after record 4.
  for (uint64_t number = 1; number <= 4; ++number) {
    grainmere_backends::BackendError backendError;
    ASSERT_TRUE(backend->Delete(RecordKey(number), &backendError));
  }
  SqliteHost again(backend.get(), folder.File("a.sqlite"), "a", 2);
  EXPECT_EQ(again.cache->Position().applied, 0u);
  LedgerError error;
  ASSERT_TRUE(again.log->CatchUp(&error)) << error.text;
  EXPECT_EQ(Rows(again.cache->db(), "SELECT * FROM snapshots") + Rows(again.cache->db(), "SELECT * FROM chunks"),
            before);
  EXPECT_EQ(again.cache->Position().applied, 5u);
  EXPECT_EQ(again.Backup("disk.vmdk", "packs/a6", {"c1", "c6"}), 6u);
  EXPECT_EQ(Rows(again.cache->db(), "SELECT max(id) FROM snapshots"), "6;");
}

// The keys under `prefix` in `backend`.
std::vector<std::string> Keys(Backend* backend, const std::string& prefix) {
  std::vector<grainmere_backends::ObjectEntry> entries;
  bool more = false;
  grainmere_backends::BackendError error;
  EXPECT_TRUE(backend->List(prefix, "", 0, &entries, &more, &error)) << error.text;
  std::vector<std::string> keys;
  for (const auto& entry : entries) keys.push_back(entry.key);
  return keys;
}

// Records and checkpoints larger than an object may be keep their changes
// in parts: a new host rebuilds from them, a race lost leaves no part
// behind, and a missing or damaged part is damage of its record.
TEST(SqliteCache, ChangesLargerThanAnObjectTravelInPartsThatAreChecked) {
  struct Case {
    const char* what;
    std::function<void(Backend* backend, const std::string& part)> harm;  // null: none
  } cases[] = {
      {"whole parts", nullptr},
      {"a missing part",
       [](Backend* backend, const std::string& part) {
         grainmere_backends::BackendError error;
         ASSERT_TRUE(backend->Delete(part, &error));
       }},
      {"a damaged part",
       [](Backend* backend, const std::string& part) {
         grainmere_backends::BackendError error;
         ASSERT_TRUE(backend->Delete(part, &error));
         const std::string other = "other bytes";
         ASSERT_TRUE(backend->PutIfAbsent(part, reinterpret_cast<const uint8_t*>(other.data()), other.size(),
                                          &error));
       }},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    std::unique_ptr<Backend> backend = grainmere_backends::NewMemoryBackend();
    SqliteHost a(backend.get(), folder.File("a.sqlite"), "a", 3);
    SqliteHost b(backend.get(), folder.File("b.sqlite"), "b", 3);
    a.log->SetPartBytes(100);
    b.log->SetPartBytes(100);
    LedgerError error;
    EXPECT_EQ(a.Backup("one.vmdk", "packs/a1", {"c1", "c2", "c3", "c4", "c5", "c6"}), 1u) << c.what;
    // a's second change loses record 2 to b, whose commit lands while a
    // builds, and commits as record 3.
    int attempts = 0;
    Change change;
    change.snapshotsAdded = 1;
    change.build = [&](const LedgerState& state, std::vector<uint8_t>* payload, std::string* why) {
      if (++attempts == 1) {
        EXPECT_EQ(b.Backup("two.vmdk", "packs/b1", {"c13", "c14", "c15", "c16", "c17", "c18"}), 2u);
      }
      return a.cache->RecordChanges(
          [&](sqlite3* db, std::string*) {
            RunSql(db, "INSERT INTO snapshots VALUES (" + std::to_string(state.Position().nextSnapshotId) +
                           ", 'one.vmdk')");
            for (const char* chunk : {"c7", "c8", "c9", "c10", "c11", "c12"})
              RunSql(db, std::string("INSERT OR IGNORE INTO chunks VALUES ('") + chunk + "', 'packs/a2')");
            return true;
          },
          payload, why);
    };
    uint64_t number = 0;
    ASSERT_TRUE(a.log->Commit(change, &number, &error)) << c.what << ": " << error.text;
    EXPECT_EQ(number, 3u) << c.what;
    EXPECT_EQ(attempts, 2) << c.what;
    // Every part left is named by a record or the checkpoint after 3.
    const std::vector<std::string> parts = Keys(backend.get(), "parts/records/");
    std::vector<std::string> named;
    for (uint64_t number = 1; number <= 3; ++number) {
      std::vector<uint8_t> bytes(1 << 16);
      size_t got = 0;
      grainmere_backends::BackendError backendError;
      ASSERT_TRUE(backend->Get(RecordKey(number), 0, bytes.data(), bytes.size(), &got, &backendError));
      CommitRecord record;
      std::string why;
      ASSERT_TRUE(DecodeRecord(bytes.data(), got, &record, &why)) << why;
      EXPECT_TRUE(record.inParts) << c.what << " " << number;
      // A record's parts are keyed by its number and nonce.
      char prefix[64];
      int at = std::snprintf(prefix, sizeof prefix, "parts/records/%016llx-", static_cast<unsigned long long>(number));
      for (uint8_t byte : record.nonce) at += std::snprintf(prefix + at, sizeof prefix - at, "%02x", byte);
      for (const std::string& key : parts) {
        if (key.compare(0, std::strlen(prefix), prefix) == 0) named.push_back(key);
      }
    }
    EXPECT_EQ(named.size(), parts.size()) << c.what << ": a race lost left its parts";
    EXPECT_FALSE(Keys(backend.get(), "parts/checkpoints/").empty()) << c.what;

    if (c.harm) c.harm(backend.get(), parts.back());
    SqliteHost fresh(backend.get(), folder.File("c.sqlite"), "c", 3);
    fresh.log->SetPartBytes(100);
    const std::string expected = "1|one.vmdk;2|two.vmdk;3|one.vmdk;";
    // The new host starts from the checkpoint; a host that replays the
    // records meets the harmed part.
    ASSERT_TRUE(fresh.log->CatchUp(&error)) << c.what << ": " << error.text;
    EXPECT_EQ(Rows(fresh.cache->db(), "SELECT id, name FROM snapshots ORDER BY id"), expected) << c.what;
    grainmere_backends::BackendError backendError;
    for (const std::string& key : Keys(backend.get(), "checkpoints/")) ASSERT_TRUE(backend->Delete(key, &backendError));
    SqliteHost replaying(backend.get(), folder.File("d.sqlite"), "d", 3);
    replaying.log->SetPartBytes(100);
    const bool caughtUp = replaying.log->CatchUp(&error);
    EXPECT_EQ(caughtUp, c.harm == nullptr) << c.what << ": " << error.text;
    if (caughtUp) {
      EXPECT_EQ(Rows(replaying.cache->db(), "SELECT id, name FROM snapshots ORDER BY id"), expected) << c.what;
    } else {
      EXPECT_EQ(error.kind, LedgerErrorKind::kDamaged) << c.what;
      EXPECT_NE(error.text.find(parts.back()), std::string::npos) << c.what << ": " << error.text;
    }
  }
}

TEST(SqliteCache, AForeignOrDamagedCacheIsRemadeButOtherDatabasesAreLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    bool opens;
  } cases[] = {
      {"bytes that are no database",
       [](const std::string& path) { std::ofstream(path) << "not a database at all, not even close"; }, true},
      {"the cache of another store",
       [](const std::string& path) {
         std::unique_ptr<SqliteCache> other;
         bool remade = false;
         std::string why;
         ASSERT_TRUE(SqliteCache::Open(path, "ffeeddccbbaa99887766554433221100", kSchema, &other, &remade, &why));
       },
       true},
      {"a store's own index",
       [](const std::string& path) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
         RunSql(db, "CREATE TABLE chunks(id INTEGER PRIMARY KEY, hash BLOB)");
         sqlite3_close(db);
       },
       false},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    const std::string path = folder.File("cache.sqlite");
    c.make(path);
    const auto sizeBefore = std::filesystem::file_size(path);
    std::unique_ptr<SqliteCache> cache;
    bool remade = false;
    std::string why;
    EXPECT_EQ(SqliteCache::Open(path, kStoreId, kSchema, &cache, &remade, &why), c.opens) << c.what << ": " << why;
    EXPECT_EQ(remade, c.opens) << c.what;
    if (!c.opens) {
      EXPECT_EQ(std::filesystem::file_size(path), sizeBefore) << c.what;
      EXPECT_NE(why.find("left as it is"), std::string::npos) << c.what << ": " << why;
    }
  }
}

TEST(SqliteCache, ARecordThatDoesNotFitTheIndexChangesNothing) {
  ScratchFolder folder;
  std::unique_ptr<SqliteCache> source, target;
  bool remade = false;
  std::string why;
  ASSERT_TRUE(SqliteCache::Open(folder.File("s.sqlite"), kStoreId, kSchema, &source, &remade, &why)) << why;
  ASSERT_TRUE(SqliteCache::Open(folder.File("t.sqlite"), kStoreId, kSchema, &target, &remade, &why)) << why;
  CommitRecord record;
  record.number = 1;
  ASSERT_TRUE(source->RecordChanges(
      [](sqlite3* db, std::string*) {
        RunSql(db, "INSERT INTO snapshots VALUES (1, 'one.vmdk')");
        return true;
      },
      &record.payload, &why))
      << why;
  EXPECT_EQ(Rows(source->db(), "SELECT count(*) FROM snapshots"), "0;");  // only recorded
  RunSql(target->db(), "INSERT INTO snapshots VALUES (1, 'other.vmdk')");
  LedgerPosition after;
  after.applied = 1;
  after.nextSnapshotId = 2;
  EXPECT_FALSE(target->Apply(record, after, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(target->Position().applied, 0u);
  EXPECT_EQ(Rows(target->db(), "SELECT name FROM snapshots"), "other.vmdk;");
}

}  // namespace
}  // namespace grainmere_ledger
