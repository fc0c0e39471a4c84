// What the store's long repository operations report: a prune's figures
// and the problems a check found.
#ifndef GRAINMERE_STORE_STORE_REPORTS_H_
#define GRAINMERE_STORE_STORE_REPORTS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace grainmere_host {

// What a prune did.
struct PruneReport {
  uint64_t packBytesBefore = 0;   // bytes of all pack files before
  uint64_t packBytesAfter = 0;    // and after
  uint64_t chunksRemoved = 0;     // index rows of chunks no snapshot used
  uint64_t chunksMoved = 0;       // chunks copied out of rewritten packs
  uint64_t packsDeleted = 0;      // packs deleted (rewritten ones included)
  uint64_t packsRewritten = 0;    // packs whose used chunks were copied
  uint64_t tempFilesRemoved = 0;  // stray files removed from tmp/
};

// One problem check found.
struct CheckProblem {
  int64_t snapshotId = 0;  // the affected snapshot; 0 when none is
  std::string name;        // its name; empty when none
  std::string text;        // what is wrong, for a person
};

// What a check found.
struct CheckReport {
  uint64_t snapshots = 0;              // snapshots examined
  uint64_t files = 0;                  // their files
  uint64_t chunks = 0;                 // chunk rows examined
  uint64_t chunksRead = 0;             // chunks read, decompressed and hashed
  uint64_t bytesHashed = 0;            // file content bytes hashed
  uint64_t unusedChunks = 0;           // chunk rows no snapshot uses (waiting for prune)
  uint64_t packBytes = 0;              // bytes of all pack files
  uint64_t unusedPackBytes = 0;        // of them, what no snapshot uses (prune reclaims it)
  std::vector<CheckProblem> problems;  // one per problem and snapshot
  bool Sound() const { return problems.empty(); }
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_STORE_REPORTS_H_
