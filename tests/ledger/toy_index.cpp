/*
 * Keeps snapshots and a chunk-to-pack map in memory, both changed by lines of plain text.
 * SnapshotPayload writes lines that Apply later feeds to ApplyText, while Save and Load use a
 * second form that spells out snapshot ids. Changes are built in local maps and swapped in at the
 * end, and the position moves along with them.
 */
#include "tests/ledger/toy_index.h"

#include <algorithm>
#include <sstream>

namespace grainmere_ledger_test {

// Ids are not in the text but counted up from firstId: with 4, "snapshot s", "new c p" and "uses
// c" make snapshot 4 holding c twice. Input is split at whitespace, so names must not contain any.
bool ToyIndex::ApplyText(const std::string& text, uint64_t firstId, std::string* why) {
  std::map<uint64_t, ToySnapshot> snaps = snapshots;
  std::map<std::string, std::string> known = chunks;
  std::istringstream lines(text);
  std::string verb;
  uint64_t nextId = firstId;
  ToySnapshot* current = nullptr;
  while (lines >> verb) {
    std::string a, b;
    if (verb == "snapshot") {
      lines >> a;
      // The pointer stays valid while further snapshots are added, since inserting into a std::map
      // does not move its elements.
      current = &snaps[nextId++];
      current->name = a;
    } else if (verb == "new") {
      lines >> a >> b;
      known[a] = b;
      if (current != nullptr) current->chunks.push_back(a);
    } else if (verb == "uses") {
      lines >> a;
      // Looks in the working copy, so a chunk added earlier in the same text counts. A backup
      // relying on a chunk whose pack was dropped meanwhile fails here.
      if (known.count(a) == 0) {
        *why = "names chunk " + a + ", which the index lacks";
        return false;
      }
      if (current != nullptr) current->chunks.push_back(a);
    } else if (verb == "forget") {
      uint64_t id = 0;
      lines >> id;
      snaps.erase(id);
    } else if (verb == "drop") {
      lines >> a;
      for (auto it = known.begin(); it != known.end();) {
        // Erasing yields the next iterator, so the loop header must not advance as well.
        it = it->second == a ? known.erase(it) : std::next(it);
      }
    } else {
      *why = "unknown line " + verb;
      return false;
    }
  }
  snapshots.swap(snaps);
  chunks.swap(known);
  return true;
}

bool ToyIndex::Apply(const grainmere_ledger::CommitRecord& record, const grainmere_ledger::LedgerPosition& after,
                     std::string* why) {
  // Ids start from the position before this record, so position_ may be replaced only after the
  // text has applied.
  if (!ApplyText(std::string(record.payload.begin(), record.payload.end()), position_.nextSnapshotId, why)) {
    return false;
  }
  position_ = after;
  return true;
}

bool ToyIndex::Save(std::vector<uint8_t>* payload, std::string*) {
  std::string text;
  for (const auto& chunk : chunks) text += "new " + chunk.first + " " + chunk.second + "\n";
  for (const auto& snapshot : snapshots) {
    // The id is written out because forgotten snapshots leave gaps: after 1 is forgotten, 2 must
    // come back as 2.
    text += "id " + std::to_string(snapshot.first) + " " + snapshot.second.name;
    for (const std::string& c : snapshot.second.chunks) text += " " + c;
    text += "\n";
  }
  payload->assign(text.begin(), text.end());
  return true;
}

bool ToyIndex::Load(const grainmere_ledger::LedgerPosition& at, const std::vector<uint8_t>& payload,
                    std::string*) {
  std::map<uint64_t, ToySnapshot> snaps;
  std::map<std::string, std::string> known;
  std::istringstream lines(std::string(payload.begin(), payload.end()));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string verb, a, b;
    words >> verb;
    if (verb == "new") {
      words >> a >> b;
      known[a] = b;
    } else {
      uint64_t id = 0;
      words >> id >> a;
      ToySnapshot& snapshot = snaps[id];
      snapshot.name = a;
      while (words >> b) snapshot.chunks.push_back(b);
    }
  }
  snapshots.swap(snaps);
  chunks.swap(known);
  position_ = at;
  ++loads;
  return true;
}

std::vector<uint8_t> SnapshotPayload(const std::string& name, const std::vector<std::string>& chunks,
                                     const std::vector<std::string>& fresh, const std::string& pack) {
  std::string text = "snapshot " + name + "\n";
  for (const std::string& chunk : chunks) {
    // A chunk listed twice and fresh yields two "new" lines, the second mapping it to the same
    // pack again.
    const bool isNew = std::find(fresh.begin(), fresh.end(), chunk) != fresh.end();
    text += isNew ? "new " + chunk + " " + pack + "\n" : "uses " + chunk + "\n";
  }
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace grainmere_ledger_test
