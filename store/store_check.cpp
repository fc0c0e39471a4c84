// Check: the index against the packs and, with readData, every stored byte
// against its hashes. Problems are gathered rather than stopping at the
// first; the damaged chunks of one pack make one entry (DamagedPack), and
// they are recorded as damaged in the index, so that a later backup of
// their data stores them again.
//
// With readData every pack byte is read once: a file's content is its
// chunks in order, each verified against its SHA-256 name in the pass over
// the packs, and its recipe is verified against its recipe hash, which
// its snapshot's digest covers. Only with contentHashes (and for files
// without a recipe hash) is a content read again through its recipe.
//
// Memory: the chunk rows are streamed by pack and offset; what is held is
// the list of the ids that recipes name (8 bytes a used chunk, up to 16
// while it is read), the commit journal (some 70 bytes a commit), one read
// piece of a pack (PackScan), one file's recipe at a time (with content
// hashing, the recipes of up to 8 files being hashed, each with a run of
// up to 4 MiB), and an entry for each damaged chunk only.
#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "store/commit_journal.h"
#include "store/pack_scan.h"
#include "store/recipe_content_hash.h"
#include "store/recipe_hash.h"
#include "store/store.h"

namespace grainmere_host {
namespace {

// Problems by snapshot, each text once.
class ProblemList {
 public:
  explicit ProblemList(std::vector<CheckProblem>* out) : out_(out) {}
  void Add(int64_t snapshotId, const std::string& name, const std::string& text,
           uint32_t pack = 0) {
    if (seen_.insert({snapshotId, text}).second) out_->push_back({snapshotId, name, text, pack});
  }

 private:
  std::vector<CheckProblem>* out_;
  std::set<std::pair<int64_t, std::string>> seen_;
};

// A chunk found damaged or missing.
struct BadChunk {
  uint32_t pack = 0;
  std::string text;
};

// "bytes 0-65535" of a file.
std::string RangeText(uint64_t first, uint64_t last) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last);
}

// What the commit journal holds that the index does not: a snapshot a
// commit made that the index never gave (its id above the highest the
// index gave) or holds with other files, and records lost to damage. A
// snapshot forgotten since its commit is no problem.
void CompareWithJournal(const JournalContents& journal,
                        const std::map<int64_t, const SnapshotInfo*>& snapshotById,
                        int64_t highestGiven, ProblemList* problems) {
  const std::string file = kCommitJournalFileName;
  if (!journal.headerSound) {
    problems->Add(0, "", file + " does not begin as a commit journal");
    return;
  }
  for (const auto& lost : journal.lost)
    problems->Add(0, "", file + " is damaged: the records of " +
                             (lost.first == lost.second
                                  ? "commit " + std::to_string(lost.first)
                                  : "commits " + std::to_string(lost.first) + "-" +
                                        std::to_string(lost.second)) +
                             " cannot be read");
  for (const JournalCommit& commit : journal.commits) {
    const std::string which = "commit " + std::to_string(commit.sequence) + " in " + file;
    for (const JournalSnapshot& made : commit.snapshots) {
      auto held = snapshotById.find(made.id);
      if (held == snapshotById.end()) {
        if (made.id > highestGiven)
          problems->Add(made.id, made.name,
                        "committed (" + which +
                            "), but the index does not hold it: the index lost its last "
                            "commits, as when its write-ahead log is lost after a crash");
      } else if (held->second->digestValid &&
                 (held->second->name != made.name || held->second->digest != made.digest)) {
        problems->Add(made.id, made.name,
                      "committed (" + which + ") with other files than the index holds under id " +
                          std::to_string(made.id) + ": the index lost that commit");
      }
    }
  }
}

// Whether a check reads `file`'s content again through its recipe to
// check its content hash. A file with an XXH3-128 content hash also keeps
// its recipe hash, which its snapshot's digest covers; once every chunk
// has been checked against its SHA-256 name, its content is known sound
// without reading it again, unless asked for. A file of a version 4 store
// has only a SHA-256 of its content to bind its chunks, so it is always
// hashed.
bool HashesThroughRecipe(const StoredFile& file, const CheckOptions& options) {
  return options.readData &&
         (options.contentHashes || file.contentHash.kind() != ContentHashKind::kXxh3);
}

}  // namespace

bool Store::Check(const CheckOptions& options, const ProgressFn& progress, CheckReport* report,
                  std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  *report = CheckReport();
  if (shut_) {
    *error = "the store is closed";
    return false;
  }
  const bool readData = options.readData;
  ProblemList problems(&report->problems);
  std::vector<std::string> integrity;
  if (!index_->IntegrityCheck(&integrity, error)) return false;
  for (const std::string& line : integrity) problems.Add(0, "", "the index is damaged: " + line);

  // The commit journal is read before the index, so that every commit it
  // records is one the index's state below already holds (a record is
  // appended only after its commit).
  JournalContents journal;
  if (!journalPath_.empty()) {
    IoError journalError;
    if (!ReadCommitJournal(journalPath_, &journal, &journalError))
      problems.Add(0, "", std::string(kCommitJournalFileName) +
                              " cannot be read: " + journalError.text);
  }

  // One state of the index for everything below: a read transaction held
  // until the damage found is recorded, so that recipes are loaded one
  // file at a time.
  std::vector<SnapshotInfo> snapshots;
  std::vector<StoredFile> files;
  std::vector<int64_t> referenced;
  bool recipeOfNoFile = false;
  std::string why;
  if (!index_->BeginRead(error)) {
    problems.Add(0, "", "the index cannot be read: " + *error);
    return true;
  }
  struct ReadEnd {
    StoreIndex* index;
    ~ReadEnd() { index->EndRead(); }
  } readEnd{index_.get()};
  bool read = index_->ListSnapshots("", &snapshots, &why) && index_->AllFiles(&files, &why) &&
              index_->UsedChunkIds(&referenced, &why) &&
              index_->HoldsRecipeOfNoFile(&recipeOfNoFile, &why);
  if (!read) {
    problems.Add(0, "", "the index cannot be read: " + why);
    return true;
  }
  std::map<int64_t, const SnapshotInfo*> snapshotById;
  for (const SnapshotInfo& snapshot : snapshots) snapshotById[snapshot.id] = &snapshot;
  if (journal.exists) {
    int64_t highestGiven = 0;
    if (!index_->HighestSnapshotIdGiven(&highestGiven, &why))
      problems.Add(0, "", "the index cannot be read: " + why);
    else
      CompareWithJournal(journal, snapshotById, highestGiven, &problems);
  }
  report->snapshots = snapshots.size();
  report->files = files.size();
  auto nameOf = [&](int64_t snapshotId) {
    auto found = snapshotById.find(snapshotId);
    return found == snapshotById.end() ? std::string() : found->second->name;
  };
  auto used = [&](int64_t chunkId) {
    return std::binary_search(referenced.begin(), referenced.end(), chunkId);
  };

  // Each snapshot's list of files against the digest it was committed with.
  for (const SnapshotInfo& snapshot : snapshots) {
    bool sound = false;
    if (!index_->SnapshotSound(snapshot, &sound, &why)) {
      problems.Add(snapshot.id, snapshot.name, "the index cannot be read: " + why);
    } else if (!sound) {
      problems.Add(snapshot.id, snapshot.name,
                   "the files the index holds for it are not those it was committed with");
    }
  }

  // Files whose snapshot row is gone, and recipe rows of no file (a
  // recipe naming a chunk without a row fails to load with its file).
  for (const StoredFile& file : files) {
    if (snapshotById.count(file.snapshotId) == 0)
      problems.Add(file.snapshotId, "",
                   "the index holds " + file.name + " for snapshot " +
                       std::to_string(file.snapshotId) + ", which does not exist");
  }
  if (recipeOfNoFile) problems.Add(0, "", "the index holds a recipe of a file that does not exist");

  std::map<uint32_t, uint64_t> packSizes;
  IoError listError;
  if (!packs_->ListPacks(&packSizes, &listError))
    problems.Add(0, "", "the packs cannot be listed: " + listError.text);
  uint64_t totalWork = 0;
  uint64_t done = 0;
  if (readData) {
    for (const auto& pack : packSizes) totalWork += pack.second;
    for (const StoredFile& file : files)
      if (HashesThroughRecipe(file, options)) totalWork += file.size;
  }

  // Every chunk row against its pack, by pack and offset: with readData
  // each pack is read once, front to back, and every entry decoded and
  // hash-checked; without, only the entries' fixed parts are read.
  std::map<int64_t, BadChunk> badChunks;  // by row id
  std::map<uint32_t, DamagedPack> damagedPacks;
  uint64_t usedPackBytes = 0;
  uint32_t usedEntryPack = 0;  // the entry last counted as used
  uint64_t usedEntryOffset = 0;
  for (const auto& pack : packSizes) usedPackBytes += std::min<uint64_t>(pack.second, kPackHeaderBytes);
  std::unique_ptr<PackScan> scan;
  ChunkDecoder decoder;
  auto finishScan = [&]() {
    if (!scan) return;
    report->packBytesRead += scan->bytesRead();
    scan.reset();
  };
  bool listed = index_->ForEachChunk(
      [&](const ChunkRow& row) {
        ++report->chunks;
        const bool isUsed = used(row.id);
        // The chunks of a frame entry share it: it is used while one is.
        const bool entryCounted =
            usedEntryPack == row.location.pack && usedEntryOffset == row.location.offset;
        if (isUsed && !entryCounted) {
          usedPackBytes += kPackEntryHeaderBytes + static_cast<uint64_t>(row.location.storedBytes);
          usedEntryPack = row.location.pack;
          usedEntryOffset = row.location.offset;
        }
        if (!isUsed)
          ++report->unusedChunks;
        std::string text;
        ChunkReadStatus status = ChunkReadStatus::kCorrupt;
        if (!row.hashValid) {
          text = "chunk row " + std::to_string(row.id) + " has a malformed hash";
        } else if (!readData) {
          status = packs_->CheckEntry(row.location, row.hash, &text);
        } else {
          auto size = packSizes.find(row.location.pack);
          if (size == packSizes.end()) {
            text = "pack " + PackStore::PackFileName(row.location.pack) + " is missing";
          } else {
            if (scan && scan->pack() != row.location.pack) {
              finishScan();
              if (progress) progress(done, totalWork);
            }
            if (!scan)
              scan.reset(new PackScan(packs_->backend(), row.location.pack, size->second, &decoder));
            uint64_t before = scan->bytesRead();
            status = scan->Verify(row.location, row.hash, &text);
            done += scan->bytesRead() - before;
            ++report->chunksRead;
          }
        }
        if (status != ChunkReadStatus::kOk) {
          badChunks[row.id] = BadChunk{row.location.pack, text};
          DamagedPack& pack = damagedPacks[row.location.pack];
          if (pack.chunks++ == 0) {
            pack.pack = row.location.pack;
            pack.file = PackStore::PackFileName(row.location.pack);
            pack.problem = text;
          }
          if (!isUsed) {
            ++pack.unusedChunks;
            problems.Add(0, "", text + " (no snapshot uses it)", row.location.pack);
          }
        }
        return true;
      },
      &why, true);
  finishScan();
  if (!listed) {
    problems.Add(0, "", "the index cannot be read: " + why);
    return true;
  }
  // What the packs hold that no snapshot uses: entries of unused chunks,
  // and bytes that killed or failed backups appended past their last
  // entry with a row.
  for (const auto& pack : packSizes) report->packBytes += pack.second;
  report->unusedPackBytes = report->packBytes > usedPackBytes ? report->packBytes - usedPackBytes : 0;

  // Every file against its recipe, and with readData its content hash. A
  // file with the recipe and hash of one already verified (an unchanged
  // file in a later snapshot) holds the same bytes: every chunk was read
  // and hash-checked above.
  // Distinct contents are hashed a batch at a time, a file to a thread.
  Sha256Stream recipeDigest;
  // (content hash, recipe digest) of each content queued, with what its
  // hashing found: empty when it matched (or is not hashed yet), else the
  // problem, which every other file of the same key shares.
  std::map<std::pair<ContentHash, ChunkHash>, std::string> queued;
  // Files whose key was queued by an earlier file: judged once all are hashed.
  std::vector<std::pair<const StoredFile*, std::pair<ContentHash, ChunkHash>>> sameAsQueued;
  std::vector<RecipeChunk> recipe;
  struct ToHash {
    const StoredFile* file;
    std::pair<ContentHash, ChunkHash> key;
    std::string name;
    std::vector<RecipeChunk> recipe;
    ContentHash hash;
    uint64_t bytesRead;
    bool ok;
    std::string error;
  };
  const size_t threads = std::max<size_t>(1, std::min<size_t>(8, std::thread::hardware_concurrency()));
  std::vector<ToHash> batch;
  auto hashBatch = [&]() {
    if (batch.empty()) return;
    auto work = [&](ToHash* item) {
      try {
        ChunkDecoder decoder;
        item->ok = HashThroughRecipe(packs_->backend(), item->recipe,
                                     item->file->contentHash.kind(), &decoder, &item->hash,
                                     &item->bytesRead, &item->error);
      } catch (const std::bad_alloc&) {
        item->ok = false;
        item->error = "out of memory";
      }
    };
    std::vector<std::thread> workers;
    for (size_t i = 1; i < batch.size(); ++i) {
      try {
        workers.emplace_back(work, &batch[i]);
      } catch (const std::system_error&) {
        work(&batch[i]);  // no thread to be had: on this one
      }
    }
    work(&batch[0]);
    for (std::thread& worker : workers) worker.join();
    for (const ToHash& item : batch) {
      const StoredFile& file = *item.file;
      done += file.size;
      report->bytesHashed += file.size;
      std::string& found = queued[item.key];
      if (!item.ok)
        found = ": a chunk could not be read back: " + item.error;
      else if (item.hash != file.contentHash)
        found = ": its content does not match the hash recorded with it";
      if (!found.empty()) problems.Add(file.snapshotId, item.name, file.name + found);
    }
    if (progress) progress(done, totalWork);
    batch.clear();
  };
  for (const StoredFile& file : files) {
    const int64_t snapshotId = file.snapshotId;
    const std::string name = nameOf(snapshotId);
    std::string recipeError;
    if (!index_->LoadRecipe(file.id, &recipe, &recipeError)) {
      problems.Add(snapshotId, name, file.name + ": " + recipeError);
      done += readData ? file.size : 0;
      continue;
    }
    bool sound = true;
    uint64_t covered = 0;
    recipeDigest.Reset();
    // Damaged chunks in a row make one range, reported once per pack.
    DamagedRange range;
    uint32_t rangePack = 0;  // the pack of the range open; 0 when none is
    std::string rangeText;  // what is wrong with its first chunk
    auto closeRange = [&]() {
      if (rangePack == 0) return;
      report->damagedRanges.push_back(range);
      problems.Add(snapshotId, name,
                   file.name + " " + RangeText(range.first, range.last) + ": " + rangeText,
                   rangePack);
      rangePack = 0;
    };
    for (const RecipeChunk& chunk : recipe) {
      recipeDigest.Update(&chunk.chunkId, sizeof chunk.chunkId);
      const uint64_t at = covered;
      covered += chunk.location.rawBytes;
      auto bad = badChunks.find(chunk.chunkId);
      if (bad == badChunks.end()) {
        closeRange();
        continue;
      }
      sound = false;
      DamagedPack& pack = damagedPacks[bad->second.pack];
      std::pair<int64_t, std::string> hurt(snapshotId, name);
      if (std::find(pack.snapshots.begin(), pack.snapshots.end(), hurt) == pack.snapshots.end())
        pack.snapshots.push_back(hurt);
      if (rangePack == bad->second.pack && range.last + 1 == at) {
        range.last = covered - 1;
        continue;
      }
      closeRange();
      range = DamagedRange{snapshotId, name, file.name, at, covered - 1};
      rangePack = bad->second.pack;
      rangeText = bad->second.text;
    }
    closeRange();
    if (covered != file.size) {
      problems.Add(snapshotId, name,
                   file.name + ": its chunks hold " + std::to_string(covered) +
                       " bytes, but its size is " + std::to_string(file.size));
      sound = false;
    }
    if (!file.hashValid) {
      problems.Add(snapshotId, name, file.name + ": its recorded content hash is malformed");
      sound = false;
    } else if (file.contentHash.kind() == ContentHashKind::kXxh3 &&
               RecipeHash(recipe) != file.recipeHash) {
      problems.Add(snapshotId, name,
                   file.name + ": its chunks are not those its snapshot was committed with");
      sound = false;
    }
    // A file bound by its recipe hash is verified by now: its bytes are its
    // chunks in order, each checked against its name above, and those
    // names are the ones its snapshot was committed with.
    if (!readData || !HashesThroughRecipe(file, options)) continue;
    std::pair<ContentHash, ChunkHash> key(file.contentHash, recipeDigest.Finish());
    const bool first = sound && queued.emplace(key, std::string()).second;
    if (sound && !first) sameAsQueued.emplace_back(&file, key);
    if (!first) {
      done += file.size;
      if (progress) progress(done, totalWork);
      continue;
    }
    batch.push_back(
        ToHash{&file, key, name, std::move(recipe), ContentHash(), 0, false, std::string()});
    recipe.clear();
    if (batch.size() == threads) hashBatch();
  }
  hashBatch();
  for (const auto& same : sameAsQueued) {
    const std::string& found = queued[same.second];
    if (!found.empty())
      problems.Add(same.first->snapshotId, nameOf(same.first->snapshotId),
                   same.first->name + found);
  }
  for (auto& pack : damagedPacks) {
    std::sort(pack.second.snapshots.begin(), pack.second.snapshots.end());
    report->damagedPacks.push_back(pack.second);
  }

  // The damage is recorded, so that the next backup of the same data
  // stores those chunks again and the snapshots that name them heal.
  index_->EndRead();
  if (badChunks.empty()) return true;
  if (!index_->RecordsDamage()) {
    report->damageNotRecorded = true;
    if (options.repair) problems.Add(0, "", "the store cannot be written: nothing was repaired");
    return true;
  }
  std::vector<std::pair<int64_t, std::string>> marks;
  marks.reserve(badChunks.size());
  for (const auto& bad : badChunks) marks.emplace_back(bad.first, bad.second.text);
  size_t marked = 0;
  if (!index_->MarkDamaged(marks, &marked, &why)) {
    report->damageNotRecorded = true;
    log_.Format(kLogError, "check: the damaged chunks could not be recorded: %s", why.c_str());
    return true;
  }
  report->chunksRecordedDamaged = marked;
  if (!options.repair) return true;
  if (!index_->RemoveUnusedDamaged(&report->damagedRowsRemoved, &why)) {
    problems.Add(0, "", "the rows of unused damaged chunks could not be removed: " + why);
    return true;
  }
  // What no snapshot used is gone; what stays is the damage of snapshots.
  auto& all = report->problems;
  all.erase(std::remove_if(all.begin(), all.end(),
                           [](const CheckProblem& p) { return p.snapshotId == 0 && p.pack != 0; }),
            all.end());
  auto& packs = report->damagedPacks;
  for (DamagedPack& pack : packs) {
    pack.chunks -= pack.unusedChunks;
    pack.unusedChunks = 0;
  }
  packs.erase(std::remove_if(packs.begin(), packs.end(),
                             [](const DamagedPack& pack) { return pack.chunks == 0; }),
              packs.end());
  return true;
}

}  // namespace grainmere_host
