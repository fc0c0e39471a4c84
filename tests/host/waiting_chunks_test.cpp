// The table of waiting chunks against a plain map, under inserts, erases
// and lookups of names whose home slots collide and wrap past the table's
// end, across its growth over several blocks of entries and its return to
// the empty size.
#include "store/waiting_chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace grainmere_host {
namespace {

struct Expected {
  ChunkLocation location;
  int64_t rowId = 0;
};

void ExpectSame(WaitingChunks& table, const std::vector<ChunkHash>& names,
                const std::map<ChunkHash, Expected>& model, int step) {
  ASSERT_EQ(table.size(), model.size()) << "step " << step;
  for (size_t i = 0; i < names.size(); ++i) {
    const WaitingChunk* found = table.Find(names[i]);
    auto expected = model.find(names[i]);
    ASSERT_EQ(found != nullptr, expected != model.end()) << "step " << step << ", name " << i;
    if (found == nullptr) continue;
    EXPECT_EQ(found->hash, names[i]);
    EXPECT_EQ(found->location.offset, expected->second.location.offset) << "name " << i;
    EXPECT_EQ(found->rowId, expected->second.rowId) << "name " << i;
  }
}

TEST(WaitingChunks, BehavesAsAMapWhereHomesCollideAndWrap) {
  // The home slot comes from the name's first bytes: one name in eight
  // shares one of a few homes, among them the table's last slot and its
  // first.
  std::mt19937 random(7);
  std::vector<ChunkHash> names(12000);
  const uint16_t homes[] = {0x03ff, 0x0000, 0x0001, 0x03fe, 0x0200};
  for (size_t i = 0; i < names.size(); ++i) {
    uint16_t home = i % 8 != 0 ? static_cast<uint16_t>(random()) : homes[(i / 8) % 5];
    names[i].bytes[6] = static_cast<uint8_t>(home >> 8);
    names[i].bytes[7] = static_cast<uint8_t>(home);
    for (size_t b = i % 8 != 0 ? 0 : 8; b < 32; ++b)
      names[i].bytes[b] = static_cast<uint8_t>(random());
  }
  WaitingChunks table;
  std::map<ChunkHash, Expected> model;
  for (int step = 0; step < 60000; ++step) {
    const ChunkHash& name = names[random() % names.size()];
    // Fill up first (growing the table to three blocks), then mostly erase
    // down to empty, then mix.
    unsigned roll = random() % 100;
    bool insert = step < 20000 ? roll < 90 : step < 40000 ? roll < 10 : roll < 50;
    if (insert) {
      if (model.count(name) != 0) continue;
      ChunkLocation location;
      location.offset = static_cast<uint64_t>(step) + 1;
      table.Insert(name, location);
      model[name] = Expected{location, 0};
    } else if (roll % 3 == 0) {
      // A row written ahead is kept with its entry while others move.
      WaitingChunk* found = table.Find(name);
      ASSERT_EQ(found != nullptr, model.count(name) != 0) << "step " << step;
      if (found != nullptr) model[name].rowId = found->rowId = step;
    } else {
      table.Erase(name);
      model.erase(name);
    }
    if (step % 1000 == 0 || (step >= 20000 && model.empty())) ExpectSame(table, names, model, step);
    if (HasFatalFailure()) return;
  }
  ExpectSame(table, names, model, -1);
  // Emptied in an order of its own, giving its blocks back on the way.
  std::vector<ChunkHash> order = names;
  std::shuffle(order.begin(), order.end(), random);
  for (size_t i = 0; i < order.size(); ++i) {
    table.Erase(order[i]);
    model.erase(order[i]);
    if (i % 1500 == 0) ExpectSame(table, names, model, static_cast<int>(i));
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Find(names[0]), nullptr);
  table.Insert(names[0], ChunkLocation());
  EXPECT_NE(table.Find(names[0]), nullptr);
  table.Clear();
  EXPECT_EQ(table.Find(names[0]), nullptr);
}

}  // namespace
}  // namespace grainmere_host
