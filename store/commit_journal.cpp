// The commit journal: its records written and read.
#include "store/commit_journal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "protocol/little_endian.h"

namespace grainmere_host {
namespace {

constexpr uint8_t kFileMagic[8] = {'G', 'M', 'C', 'O', 'M', 'M', 'I', 'T'};
constexpr uint32_t kVersion = 1;
constexpr size_t kFileHeaderBytes = 16;
constexpr uint32_t kRecordMagic = 0x52434D47;  // "GMCR"
// Magic, length, sequence, count; and the closing length and check.
constexpr size_t kRecordFixedBytes = 4 + 4 + 8 + 4;
// The length stands at the end too, so that an appender can find where the last record begins from
// the file's last bytes alone.
constexpr size_t kRecordTailBytes = 4 + 8;
constexpr size_t kSnapshotFixedBytes = 8 + 32 + 4;
// A record larger than this is taken for damage (a commit makes a
// snapshot per name, and names are at most 260 UTF-16 units).
constexpr uint32_t kMostRecordBytes = 1u << 20;
constexpr auto kMostLockWait = std::chrono::seconds(30);

// Writer and parser both pass everything before the check itself, so the closing length is covered
// by the hash as well.
void Check(const uint8_t* record, size_t n, uint8_t out[8]) {
  Sha256Stream stream;
  stream.Update(record, n);
  const ChunkHash hash = stream.Finish();
  std::memcpy(out, hash.bytes.data(), 8);
}

// The record at data[0, n) when a whole sound one begins there: true with
// *commit and *length.
bool ParseRecord(const uint8_t* data, size_t n, JournalCommit* commit, size_t* length) {
  using grainmere::ReadUint32LE;
  using grainmere::ReadUint64LE;
  // At least 32 bytes must be left, which makes the fixed-offset reads below stay inside the data.
  if (n < kRecordFixedBytes + kRecordTailBytes || ReadUint32LE(data) != kRecordMagic) return false;
  const uint32_t total = ReadUint32LE(data + 4);
  // The lower bound keeps the subtractions below from wrapping, total > n turns away a record cut
  // short by the end of the data, and the upper bound limits how much a stray length can make us
  // hash.
  if (total < kRecordFixedBytes + kRecordTailBytes || total > n || total > kMostRecordBytes)
    return false;
  // A cheap test before the hash: a chance "GMCR" inside other bytes seldom has its length
  // repeated at the right place.
  if (ReadUint32LE(data + total - kRecordTailBytes) != total) return false;
  uint8_t check[8];
  Check(data, total - 8, check);
  if (std::memcmp(check, data + total - 8, 8) != 0) return false;
  commit->sequence = ReadUint64LE(data + 8);
  const uint32_t count = ReadUint32LE(data + 16);
  commit->snapshots.clear();
  size_t at = kRecordFixedBytes;
  const size_t end = total - kRecordTailBytes;
  for (uint32_t i = 0; i < count; ++i) {
    // What is left is compared, instead of adding to `at`, so a huge name length cannot overflow;
    // `at` never passes `end`. A count too large for the record ends here as well.
    if (end - at < kSnapshotFixedBytes) return false;
    JournalSnapshot snapshot;
    snapshot.id = static_cast<int64_t>(ReadUint64LE(data + at));
    std::memcpy(snapshot.digest.bytes.data(), data + at + 8, 32);
    const uint32_t nameBytes = ReadUint32LE(data + at + 40);
    at += kSnapshotFixedBytes;
    if (end - at < nameBytes) return false;
    snapshot.name.assign(reinterpret_cast<const char*>(data + at), nameBytes);
    at += nameBytes;
    commit->snapshots.push_back(std::move(snapshot));
  }
  // The snapshots must fill the record exactly; bytes left over mean that the count and the length
  // disagree.
  if (at != end) return false;
  *length = total;
  return true;
}

// The size is summed first, then the fields are written at running offsets. One snapshot named
// "daily" makes 20 + 12 + 44 + 5 = 81 bytes: its closing length is at 69 and its check at 73,
// written last because it covers all before it.
std::vector<uint8_t> EncodeRecord(uint64_t sequence, const std::vector<JournalSnapshot>& snapshots) {
  using grainmere::WriteUint32LE;
  using grainmere::WriteUint64LE;
  size_t total = kRecordFixedBytes + kRecordTailBytes;
  for (const JournalSnapshot& snapshot : snapshots) total += kSnapshotFixedBytes + snapshot.name.size();
  std::vector<uint8_t> record(total);
  uint8_t* p = record.data();
  WriteUint32LE(p, kRecordMagic);
  WriteUint32LE(p + 4, static_cast<uint32_t>(total));
  WriteUint64LE(p + 8, sequence);
  WriteUint32LE(p + 16, static_cast<uint32_t>(snapshots.size()));
  size_t at = kRecordFixedBytes;
  for (const JournalSnapshot& snapshot : snapshots) {
    WriteUint64LE(p + at, static_cast<uint64_t>(snapshot.id));
    std::memcpy(p + at + 8, snapshot.digest.bytes.data(), 32);
    WriteUint32LE(p + at + 40, static_cast<uint32_t>(snapshot.name.size()));
    at += kSnapshotFixedBytes;
    std::memcpy(p + at, snapshot.name.data(), snapshot.name.size());
    at += snapshot.name.size();
  }
  WriteUint32LE(p + at, static_cast<uint32_t>(total));
  Check(p, total - 8, p + total - 8);
  return record;
}

bool ReadAll(const HostFile& file, uint64_t size, std::vector<uint8_t>* data, IoError* error) {
  data->resize(static_cast<size_t>(size));
  size_t got = 0;
  if (!file.ReadAt(0, data->data(), data->size(), &got, error)) return false;
  // A file that ended sooner than `size` gives shorter data, not trailing zeros.
  data->resize(got);
  return true;
}

// Every sound record of data[kFileHeaderBytes, end), passing over what is
// not one, a byte at a time.
void ParseRecords(const std::vector<uint8_t>& data, JournalContents* contents) {
  size_t at = kFileHeaderBytes;
  uint64_t expected = 1;
  while (at < data.size()) {
    JournalCommit commit;
    size_t length = 0;
    if (!ParseRecord(data.data() + at, data.size() - at, &commit, &length)) {
      // The length of a torn record cannot be used to skip it, and the next sound record may begin
      // at any byte after it.
      ++at;
      continue;
    }
    // Records numbered 1, 2 and 5 give lost (3, 4): `expected` is 3 when 5 arrives.
    if (commit.sequence > expected) contents->lost.emplace_back(expected, commit.sequence - 1);
    // A number below `expected` still has its commit kept, but neither reports a gap nor moves the
    // count back.
    if (commit.sequence >= expected) expected = commit.sequence + 1;
    contents->commits.push_back(std::move(commit));
    at += length;
  }
}

// Opens the journal at `path` for appending, made with its header when
// missing, holding its lock. *size gets its size.
bool OpenLocked(const std::string& path, HostFile* file, uint64_t* size, IoError* error) {
  // Asked before the open, which makes the file; afterwards a new journal could not be told from
  // an old one.
  const bool existed = StatPath(path) != PathKind::kMissing;
  if (!HostFile::Open(path, HostFile::Mode::kAppend, file, error)) return false;
  const auto giveUp = std::chrono::steady_clock::now() + kMostLockWait;
  for (;;) {
    bool taken = false;
    if (!file->TryLockExclusive(&taken, error)) return false;
    if (taken) break;
    if (std::chrono::steady_clock::now() > giveUp) {
      error->number = 0;
      error->text = path + ": another process held the commit journal for too long";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The size is read only once the lock is held: of two processes opening a new journal, the
  // second then sees the first's header and adds none.
  if (!file->Size(size, error)) return false;
  if (*size != 0) return true;
  uint8_t header[kFileHeaderBytes] = {};
  std::memcpy(header, kFileMagic, sizeof kFileMagic);
  grainmere::WriteUint32LE(header + 8, kVersion);
  if (!file->Append(header, sizeof header, error) || !file->Sync(error)) return false;
  *size = sizeof header;
  // Syncing the file does not make its name in the folder durable, so a new journal needs its
  // directory synced too.
  if (!existed) {
    const size_t slash = path.rfind('/');
    if (!SyncDirectory(slash == std::string::npos ? "." : path.substr(0, slash), error))
      return false;
  }
  return true;
}

}  // namespace

// Only an empty file gets a header, so calling this on a journal with records leaves them as they
// are.
bool EnsureCommitJournal(const std::string& path, IoError* error) {
  HostFile file;
  uint64_t size = 0;
  return OpenLocked(path, &file, &size, error);
}

// The lock is held from finding the last number until the new record is synced, so two processes
// cannot take the same number.
bool AppendToCommitJournal(const std::string& path, const std::vector<JournalSnapshot>& snapshots,
                           uint64_t* sequence, IoError* error) {
  HostFile file;
  uint64_t size = 0;
  HostFile reader;  // an append-only descriptor cannot read
  if (!OpenLocked(path, &file, &size, error) ||
      !HostFile::Open(path, HostFile::Mode::kRead, &reader, error))
    return false;
  // The last record's number, from the end of the file where it is whole;
  // after a torn record, from every record.
  uint64_t last = 0;
  bool found = false;
  uint8_t tail[kRecordTailBytes];
  size_t got = 0;
  if (size >= kFileHeaderBytes + kRecordFixedBytes + kRecordTailBytes &&
      reader.ReadAt(size - sizeof tail, tail, sizeof tail, &got, error) && got == sizeof tail) {
    const uint32_t length = grainmere::ReadUint32LE(tail);
    // After a torn record these bytes can hold any number; the bound keeps size - length from
    // wrapping or reaching into the header.
    if (length <= size - kFileHeaderBytes && length <= kMostRecordBytes) {
      std::vector<uint8_t> record(length);
      JournalCommit commit;
      size_t parsed = 0;
      if (reader.ReadAt(size - length, record.data(), length, &got, error) && got == length &&
          ParseRecord(record.data(), record.size(), &commit, &parsed)) {
        last = commit.sequence;
        found = true;
      }
    }
  }
  // A failed look at the tail is no error yet, only a reason to scan. With a header alone `last`
  // stays 0 and the first record gets 1; after records 1 to 4 and a torn fifth, the new one is 5.
  if (!found && size > kFileHeaderBytes) {
    std::vector<uint8_t> data;
    if (!ReadAll(reader, size, &data, error)) return false;
    JournalContents contents;
    ParseRecords(data, &contents);
    for (const JournalCommit& commit : contents.commits)
      last = std::max(last, commit.sequence);
  }
  *sequence = last + 1;
  const std::vector<uint8_t> record = EncodeRecord(*sequence, snapshots);
  // *sequence is already set here, so it counts only when this returns true.
  return file.Append(record.data(), record.size(), error) && file.Sync(error);
}

// Takes no lock: a record half appended at that moment fails to parse and is passed over.
bool ReadCommitJournal(const std::string& path, JournalContents* contents, IoError* error) {
  *contents = JournalContents();
  if (StatPath(path) == PathKind::kMissing) return true;
  HostFile file;
  uint64_t size = 0;
  std::vector<uint8_t> data;
  if (!HostFile::Open(path, HostFile::Mode::kRead, &file, error) || !file.Size(&size, error) ||
      !ReadAll(file, size, &data, error))
    return false;
  contents->exists = true;
  // An empty file is a journal whose making was cut short.
  if (data.empty()) return true;
  contents->headerSound = data.size() >= kFileHeaderBytes &&
                          std::memcmp(data.data(), kFileMagic, sizeof kFileMagic) == 0 &&
                          grainmere::ReadUint32LE(data.data() + 8) == kVersion;
  // Still true, with no commits: callers must look at headerSound to tell this from an empty
  // journal.
  if (!contents->headerSound) return true;
  ParseRecords(data, contents);
  return true;
}

}  // namespace grainmere_host
