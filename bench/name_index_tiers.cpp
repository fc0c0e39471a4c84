// What a backup's new chunk rows cost the index as the store grows, with
// the chunk names indexed as the index does now (one index on the name,
// every new name landing at a random place in it) and with the names in
// two tiers (an index on (tier, name): new rows go into the small recent
// tier, and the recent tier is merged into the settled one now and then,
// in name order). Neither is the store's code: both are the chunk table
// alone, in SQLite with the settings a backup's connection uses (log
// mode, full syncs, a 16 MiB page cache), so that the tiers' promise can
// be measured before the store's format takes them up.
//
// For each size of store (chunk rows already there) and each layout:
// 1 GiB of new data's rows (115,000 rows in four transactions of names in
// order, as a backup's checkpoints commit them), lookups of stored names a
// second, the index's bytes per row, and with tiers the merges of recent
// tiers of a 32nd, an eighth and a half of the settled rows. Ratios are
// against the first size.
//
//   grainmere_name_index_tiers FOLDER [ROWS...]   (default 115000 1000000 4200000)
//
// FOLDER must exist; the program's files there are removed at the end.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Name = std::array<unsigned char, 32>;

constexpr int kNewRowsPerGib = 115000;  // cdc chunks of 1 GiB of random data
constexpr int kCommitsPerGib = 4;       // a checkpoint every 256 MiB
constexpr int kLookups = 100000;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void Die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "name_index_tiers: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
  std::exit(1);
}

void Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Die(db, sql.c_str());
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) Die(db, sql);
  return statement;
}

struct Layout {
  const char* name;
  bool tiered;
  const char* schema;
  const char* insert;  // ?1 name, ?2 pack, ?3 offset; ?4 tier where it has one
  const char* lookup;  // ?1 name
};

const Layout kLayouts[] = {
    {"one index", false,
     "CREATE TABLE chunks(id INTEGER PRIMARY KEY, hash BLOB NOT NULL UNIQUE, pack INTEGER NOT NULL,"
     " offset INTEGER NOT NULL, raw_size INTEGER NOT NULL, stored_size INTEGER NOT NULL);"
     "CREATE INDEX chunks_by_place ON chunks(pack, offset);",
     "INSERT OR IGNORE INTO chunks(hash, pack, offset, raw_size, stored_size)"
     " VALUES(?1, ?2, ?3, 8192, 4096)",
     "SELECT id, pack, offset FROM chunks WHERE hash=?1"},
    // The name is unique across both tiers because a row goes in only
    // where neither tier holds its name (a read of the settled tier, no
    // write to it).
    {"two tiers", true,
     "CREATE TABLE chunks(id INTEGER PRIMARY KEY, hash BLOB NOT NULL, pack INTEGER NOT NULL,"
     " offset INTEGER NOT NULL, raw_size INTEGER NOT NULL, stored_size INTEGER NOT NULL,"
     " tier INTEGER NOT NULL);"
     "CREATE UNIQUE INDEX chunks_by_name ON chunks(tier, hash);"
     "CREATE INDEX chunks_by_place ON chunks(pack, offset);",
     "INSERT INTO chunks(hash, pack, offset, raw_size, stored_size, tier)"
     " SELECT ?1, ?2, ?3, 8192, 4096, ?4"
     " WHERE NOT EXISTS(SELECT 1 FROM chunks WHERE tier IN (0, 1) AND hash=?1)",
     "SELECT id, pack, offset FROM chunks WHERE tier IN (0, 1) AND hash=?1"},
};

class Names {
 public:
  explicit Names(uint64_t seed) : random_(seed) {}
  Name Next() {
    Name name;
    for (size_t i = 0; i < name.size(); i += 8) {
      uint64_t word = random_();
      for (size_t j = 0; j < 8; ++j) name[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
    return name;
  }

 private:
  std::mt19937_64 random_;
};

// Adds `rows` rows with names from `names`, in `commits` transactions,
// each transaction's names in order when `sorted` (as a backup's commit
// adds them) and as they come otherwise (as the rows of a store grown by
// many backups lie). Tier `tier` where the layout has one.
void AddRows(sqlite3* db, const Layout& layout, Names* names, int64_t rows, int commits,
             bool sorted, int tier, int64_t* pack) {
  sqlite3_stmt* insert = Prepare(db, layout.insert);
  const int64_t perCommit = (rows + commits - 1) / commits;
  std::vector<Name> batch;
  for (int64_t done = 0; done < rows;) {
    batch.clear();
    for (int64_t i = 0; i < perCommit && done + i < rows; ++i) batch.push_back(names->Next());
    if (sorted) std::sort(batch.begin(), batch.end());
    Exec(db, "BEGIN IMMEDIATE");
    int64_t offset = 0;
    for (const Name& name : batch) {
      sqlite3_reset(insert);
      sqlite3_bind_blob(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, *pack);
      sqlite3_bind_int64(insert, 3, offset);
      if (layout.tiered) sqlite3_bind_int(insert, 4, tier);
      if (sqlite3_step(insert) != SQLITE_DONE) Die(db, "insert");
      offset += 4096;
      if (offset >= (32 << 20)) {
        ++*pack;
        offset = 0;
      }
    }
    Exec(db, "COMMIT");
    done += static_cast<int64_t>(batch.size());
    ++*pack;
  }
  sqlite3_finalize(insert);
}

sqlite3* OpenAsBackup(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die(db, "open");
  Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-16384;");
  return db;
}

void Remove(const std::string& path) {
  for (const char* end : {"", "-wal", "-shm"}) std::remove((path + end).c_str());
}

struct Figures {
  double newGib = 0;      // seconds for 1 GiB of new data's rows
  // Rows, and seconds, of merging a recent tier of a 32nd, an eighth and a
  // half of the settled rows (one after the other; the first at least the
  // rows of the three GiB above), and each spread over the GiB of new data
  // that filled that tier.
  int64_t merged[3] = {};
  double merge[3] = {};
  double mergePerGib[3] = {};
  double lookups = 0;     // lookups of stored names a second
  double bytesPerRow = 0;
  std::string plan;       // how a lookup by name reads
};

Figures Measure(const std::string& folder, const Layout& layout, int64_t rows) {
  const std::string path = folder + "/grainmere-name-index-tiers.sqlite";
  Remove(path);
  Figures figures;
  int64_t pack = 1;
  Names names(rows);
  {
    // The store as many backups left it: names at random places, pages
    // as full as random inserts leave them.
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die(db, "open");
    Exec(db, "PRAGMA journal_mode=WAL; PRAGMA cache_size=-1000000;");
    Exec(db, layout.schema);
    AddRows(db, layout, &names, rows, 1 + static_cast<int>(rows / 500000), false, 0, &pack);
    Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
  }
  sqlite3* db = OpenAsBackup(path);
  {
    sqlite3_stmt* plan = Prepare(db, (std::string("EXPLAIN QUERY PLAN ") + layout.lookup).c_str());
    while (sqlite3_step(plan) == SQLITE_ROW)
      figures.plan = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
    sqlite3_finalize(plan);
  }
  // Three GiB of new data, one after the other; the middle one counts.
  std::vector<double> times;
  for (int gib = 0; gib < 3; ++gib) {
    Clock::time_point start = Clock::now();
    AddRows(db, layout, &names, kNewRowsPerGib, kCommitsPerGib, true, 1, &pack);
    times.push_back(Since(start));
  }
  std::sort(times.begin(), times.end());
  figures.newGib = times[1];
  {
    // Lookups of names already stored, at random places.
    Names again(rows);
    std::vector<Name> wanted;
    for (int i = 0; i < kLookups; ++i) wanted.push_back(again.Next());
    std::shuffle(wanted.begin(), wanted.end(), std::mt19937_64(7));
    sqlite3_stmt* lookup = Prepare(db, layout.lookup);
    Exec(db, "BEGIN");
    Clock::time_point start = Clock::now();
    int found = 0;
    for (const Name& name : wanted) {
      sqlite3_reset(lookup);
      sqlite3_bind_blob(lookup, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      if (sqlite3_step(lookup) == SQLITE_ROW) ++found;
    }
    const double seconds = Since(start);
    Exec(db, "COMMIT");
    sqlite3_finalize(lookup);
    if (found != static_cast<int>(wanted.size())) Die(db, "a stored name was not found");
    figures.lookups = found / seconds;
  }
  {
    sqlite3_stmt* size = Prepare(db, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
    if (sqlite3_step(size) != SQLITE_ROW) Die(db, "size");
    figures.bytesPerRow = static_cast<double>(sqlite3_column_int64(size, 0)) /
                          static_cast<double>(rows + 3 * kNewRowsPerGib);
    sqlite3_finalize(size);
  }
  if (layout.tiered) {
    // Fill the recent tier to a share of the settled one, then merge it in
    // name order (the index's own order for the tier).
    int64_t settled = rows;
    int64_t recent = 3 * kNewRowsPerGib;
    const int shares[3] = {32, 8, 2};
    for (int i = 0; i < 3; ++i) {
      const int64_t wanted = settled / shares[i];
      if (wanted > recent)
        AddRows(db, layout, &names, wanted - recent, 1 + static_cast<int>((wanted - recent) / 500000),
                true, 1, &pack);
      recent = std::max(wanted, recent);
      Clock::time_point start = Clock::now();
      Exec(db, "BEGIN IMMEDIATE; UPDATE chunks SET tier=0 WHERE tier=1; COMMIT;");
      Exec(db, "PRAGMA wal_checkpoint(PASSIVE)");
      figures.merge[i] = Since(start);
      figures.merged[i] = recent;
      figures.mergePerGib[i] = figures.merge[i] * kNewRowsPerGib / static_cast<double>(recent);
      settled += recent;
      recent = 0;
    }
  }
  sqlite3_close(db);
  Remove(path);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grainmere_name_index_tiers FOLDER [ROWS...]\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::vector<int64_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {115000, 1000000, 4200000};
  std::printf("%-10s %10s %8s %7s %10s %8s  %-24s %-24s %-24s  %s\n", "layout", "rows",
              "1 GiB s", "speed", "lookups/s", "B a row", "merge: rows, s, s/GiB",
              "merge: rows, s, s/GiB", "merge: rows, s, s/GiB", "lookup by name");
  for (const Layout& layout : kLayouts) {
    double first = 0;
    for (int64_t rows : sizes) {
      Figures f = Measure(folder, layout, rows);
      if (first == 0) first = f.newGib;
      char merges[3][48] = {"-", "-", "-"};
      for (int i = 0; i < 3 && layout.tiered; ++i)
        std::snprintf(merges[i], sizeof(merges[i]), "%lld, %.2f, %.2f",
                      static_cast<long long>(f.merged[i]), f.merge[i], f.mergePerGib[i]);
      std::printf("%-10s %10lld %8.2f %6.2fx %10.0f %8.1f  %-24s %-24s %-24s  %s\n",
                  layout.name, static_cast<long long>(rows), f.newGib, first / f.newGib, f.lookups,
                  f.bytesPerRow, merges[0], merges[1], merges[2], f.plan.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
