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

// What a check is to do.
struct CheckOptions {
  bool readData = false;  // read and verify every chunk, and so every file's content
  // With readData, also read every distinct file content again through its
  // recipe and check its content hash (the packs are then read twice).
  bool contentHashes = false;
  bool repair = false;    // remove the rows of damaged chunks no snapshot uses
};

// One problem check found.
struct CheckProblem {
  int64_t snapshotId = 0;  // the affected snapshot; 0 when none is
  std::string name;        // its name; empty when none
  std::string text;        // what is wrong, for a person
  uint32_t pack = 0;       // the pack whose damage it is (see DamagedPack); 0 when none
};

// A pack that holds damaged or missing chunks, with what that hurts.
struct DamagedPack {
  uint32_t pack = 0;
  std::string file;            // its file name ("00000002.pack")
  uint64_t chunks = 0;         // its chunks found damaged or missing
  uint64_t unusedChunks = 0;   // of them, those no snapshot uses
  std::string problem;         // what was found wrong with the first of them
  std::vector<std::pair<int64_t, std::string>> snapshots;  // (id, name) hurt, by id
};

// A range of a file's bytes that stays damaged (no sound copy of its chunks).
struct DamagedRange {
  int64_t snapshotId = 0;
  std::string name;  // the snapshot's name
  std::string file;  // the file's name
  uint64_t first = 0;  // first byte
  uint64_t last = 0;   // last byte (inclusive)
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
  uint64_t packBytesRead = 0;          // pack bytes read while verifying chunks
  uint64_t chunksRecordedDamaged = 0;  // chunks newly recorded as damaged in the index
  bool damageNotRecorded = false;      // damage found, but the index could not record it
  uint64_t damagedRowsRemoved = 0;     // with repair: rows of unused damaged chunks removed
  std::vector<CheckProblem> problems;  // one per problem and snapshot
  std::vector<DamagedPack> damagedPacks;    // by pack number
  std::vector<DamagedRange> damagedRanges;  // by snapshot, file and offset
  bool Sound() const { return problems.empty(); }
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_STORE_REPORTS_H_
