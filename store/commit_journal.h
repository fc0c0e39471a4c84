// The commit journal of a store folder: an append-only file beside the
// index with one record for every commit that made snapshots, appended
// and forced to storage after the index's commit. The index can lose its
// last commits while the journal keeps them (a write-ahead log damaged or
// removed after a crash, before its checkpoint), so a check that compares
// the two names every commit the index no longer holds.
//
// The file: 16 bytes ("GMCOMMIT", version 1 as 4 bytes little-endian, 4
// bytes 0), then the records, each
//   "GMCR", its length L (4 bytes), its sequence number (8), the count of
//   snapshots (4), for each its id (8), its digest (32), the length of its
//   name (4) and the name (UTF-8); then L again (4) and the first 8 bytes
//   of the SHA-256 of the record's first L - 8 bytes.
// All numbers little-endian. Sequence numbers count from 1 without a gap;
// a record torn by a crash or a full disk is passed over when read, and
// the next one takes the number it would have had.
#ifndef GRAINMERE_STORE_COMMIT_JOURNAL_H_
#define GRAINMERE_STORE_COMMIT_JOURNAL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "chunking/chunk_hash.h"
#include "platform/host/host_file.h"

namespace grainmere_host {

// The journal's file name in a store folder.
constexpr const char* kCommitJournalFileName = "commits.journal";

// A snapshot that a commit made, as the journal keeps it.
struct JournalSnapshot {
  int64_t id = 0;
  std::string name;  // UTF-8
  ChunkHash digest;  // of its list of files, as the index sealed it
};

// One commit's record.
struct JournalCommit {
  uint64_t sequence = 0;
  std::vector<JournalSnapshot> snapshots;
};

// What reading a journal found.
struct JournalContents {
  bool exists = false;                 // false when there is no journal (which is no damage)
  std::vector<JournalCommit> commits;  // every whole record, in file order
  // Sequence numbers that no whole record holds although a later one
  // does: records lost to damage, as (first, last).
  std::vector<std::pair<uint64_t, uint64_t>> lost;
  bool headerSound = true;             // false when the file does not begin as a journal
};

// Appends `snapshots` as the next commit's record to the journal at
// `path`, making the journal when missing, and forces it to storage. Other
// processes appending to the same journal wait for each other (up to 30
// seconds) through a lock on the file. True with *sequence the record's
// number; false with *error, the journal as it was or with a torn record
// that later reads pass over.
bool AppendToCommitJournal(const std::string& path, const std::vector<JournalSnapshot>& snapshots,
                           uint64_t* sequence, IoError* error);

// Makes an empty journal at `path` when there is none. True when one is
// there afterwards; false with *error.
bool EnsureCommitJournal(const std::string& path, IoError* error);

// Reads the journal at `path` into *contents (exists false when there is
// none). False with *error when it is there but cannot be read.
bool ReadCommitJournal(const std::string& path, JournalContents* contents, IoError* error);

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_COMMIT_JOURNAL_H_
