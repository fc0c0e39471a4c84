// Check: the index against the packs and, with readData, every stored byte
// against its hashes. Problems are gathered, one per problem and affected
// snapshot, rather than stopping at the first.
#include <algorithm>
#include <map>
#include <new>
#include <set>

#include "store/recipe_hash.h"
#include "store/store.h"

namespace grainmere_host {
namespace {

// Problems by snapshot, each text once.
class ProblemList {
 public:
  explicit ProblemList(std::vector<CheckProblem>* out) : out_(out) {}
  void Add(int64_t snapshotId, const std::string& name, const std::string& text) {
    if (seen_.insert({snapshotId, text}).second) out_->push_back({snapshotId, name, text});
  }

 private:
  std::vector<CheckProblem>* out_;
  std::set<std::pair<int64_t, std::string>> seen_;
};

}  // namespace

bool Store::Check(bool readData, const ProgressFn& progress, CheckReport* report,
                  std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  *report = CheckReport();
  if (shut_) {
    *error = "the store is closed";
    return false;
  }
  ProblemList problems(&report->problems);
  std::vector<std::string> integrity;
  if (!index_->IntegrityCheck(&integrity, error)) return false;
  for (const std::string& line : integrity) problems.Add(0, "", "the index is damaged: " + line);

  // One state of the index for everything below: a read transaction held
  // to the end, so that recipes are loaded one file at a time.
  std::vector<SnapshotInfo> snapshots;
  std::vector<StoredFile> files;
  std::vector<ChunkRow> rows;
  std::vector<int64_t> referenced;
  std::vector<std::array<int64_t, 3>> dangling;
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
              index_->ForEachChunk(
                  [&](const ChunkRow& row) {
                    rows.push_back(row);
                    return true;
                  },
                  &why) &&
              index_->ReferencedChunkIds(&referenced, &why) &&
              index_->DanglingRecipeEntries(&dangling, &why);
  if (!read) {
    problems.Add(0, "", "the index cannot be read: " + why);
    return true;
  }
  std::map<int64_t, const SnapshotInfo*> snapshotById;
  for (const SnapshotInfo& snapshot : snapshots) snapshotById[snapshot.id] = &snapshot;
  report->snapshots = snapshots.size();
  report->files = files.size();
  report->chunks = rows.size();
  auto nameOf = [&](int64_t snapshotId) {
    auto found = snapshotById.find(snapshotId);
    return found == snapshotById.end() ? std::string() : found->second->name;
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

  // Files whose snapshot row is gone, and recipe rows of no file.
  std::set<int64_t> recipesRead;  // recipe keys that some file reads
  for (const StoredFile& file : files) {
    recipesRead.insert(file.recipeId);
    if (snapshotById.count(file.snapshotId) == 0)
      problems.Add(file.snapshotId, "",
                   "the index holds " + file.name + " for snapshot " +
                       std::to_string(file.snapshotId) + ", which does not exist");
  }
  // Recipe rows of files that exist are checked with their files below.
  for (const auto& entry : dangling) {
    if (recipesRead.count(entry[0]) == 0) {
      problems.Add(0, "", "the index holds a recipe of a file that does not exist");
      break;
    }
  }

  // Every chunk row against its pack; with readData, its bytes too.
  std::map<int64_t, std::string> badChunks;  // by row id: what is wrong
  uint64_t totalWork = 0;
  uint64_t done = 0;
  if (readData) {
    for (const ChunkRow& row : rows) totalWork += row.location.storedBytes;
    for (const StoredFile& file : files) totalWork += file.size;
  } else {
    totalWork = rows.size();
  }
  std::vector<uint8_t> data;
  for (const ChunkRow& row : rows) {
    std::string text;
    ChunkReadStatus status = row.hashValid ? packs_->CheckEntry(row.location, row.hash, &text)
                                           : ChunkReadStatus::kCorrupt;
    if (!row.hashValid) text = "chunk row " + std::to_string(row.id) + " has a malformed hash";
    if (status == ChunkReadStatus::kOk && readData) {
      status = packs_->Read(row.location, row.hash, &data, &text);
      ++report->chunksRead;
    }
    if (status != ChunkReadStatus::kOk) badChunks[row.id] = text;
    done += readData ? row.location.storedBytes : 1;
    if (progress) progress(done, totalWork);
  }
  // What the packs hold that no snapshot uses: entries of unused chunks,
  // and bytes that killed or failed backups appended past their last
  // entry with a row.
  uint64_t usedPackBytes = 0;
  std::map<uint32_t, uint64_t> packSizes;
  IoError listError;
  if (!packs_->ListPacks(&packSizes, &listError)) {
    problems.Add(0, "", "the packs cannot be listed: " + listError.text);
  }
  for (const auto& pack : packSizes) {
    report->packBytes += pack.second;
    usedPackBytes += std::min<uint64_t>(pack.second, kPackHeaderBytes);
  }
  for (const ChunkRow& row : rows) {
    if (std::binary_search(referenced.begin(), referenced.end(), row.id))
      usedPackBytes += kPackEntryHeaderBytes + static_cast<uint64_t>(row.location.storedBytes);
  }
  report->unusedPackBytes = report->packBytes > usedPackBytes ? report->packBytes - usedPackBytes : 0;
  for (const ChunkRow& row : rows) {
    if (!std::binary_search(referenced.begin(), referenced.end(), row.id)) {
      ++report->unusedChunks;
      auto bad = badChunks.find(row.id);
      if (bad != badChunks.end()) problems.Add(0, "", bad->second + " (no snapshot uses it)");
    }
  }

  // Every file against its recipe, and with readData its content hash. A
  // file with the recipe and hash of one already verified (an unchanged
  // file in a later snapshot) holds the same bytes: every chunk was read
  // and hash-checked above.
  Sha256Stream recipeDigest;
  std::set<std::pair<ContentHash, ChunkHash>> verified;  // (content hash, recipe digest)
  std::vector<uint8_t> piece(1 << 20);
  std::vector<RecipeChunk> recipe;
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
    for (const RecipeChunk& chunk : recipe) {
      recipeDigest.Update(&chunk.chunkId, sizeof chunk.chunkId);
      covered += chunk.location.rawBytes;
      auto bad = badChunks.find(chunk.chunkId);
      if (bad != badChunks.end()) {
        problems.Add(snapshotId, name, file.name + ": " + bad->second);
        sound = false;
      }
    }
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
    if (!readData) continue;
    std::pair<ContentHash, ChunkHash> key(file.contentHash, recipeDigest.Finish());
    if (!sound || verified.count(key) != 0) {
      done += file.size;
      if (progress) progress(done, totalWork);
      continue;
    }
    std::vector<uint64_t> starts = ChunkStarts(recipe);
    RecipeReader reader;
    ContentStream stream(file.contentHash.kind());
    uint32_t result = 0;
    for (uint64_t at = 0; at < file.size && result == 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), file.size - at));
      result = reader.Read(recipe, starts, at, piece.data(), n, engine_.get());
      if (result == 0) stream.Update(piece.data(), n);
      at += n;
      done += n;
      report->bytesHashed += n;
      if (progress) progress(done, totalWork);
    }
    if (result != 0) {
      problems.Add(snapshotId, name, file.name + ": a chunk could not be read back");
    } else if (stream.Finish() != file.contentHash) {
      problems.Add(snapshotId, name,
                   file.name + ": its content does not match the hash recorded with it");
    } else {
      verified.insert(key);
    }
  }
  return true;
}

}  // namespace grainmere_host
