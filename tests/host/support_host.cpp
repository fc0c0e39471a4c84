/*
 * Gives host tests their building blocks: scratch folders that remove themselves, repeatable
 * bytes, an opened store, and whole files moved through a protocol manager. WriteWhole and
 * ReadWhole hand failures back as result codes, while the store, recipe and local write helpers
 * record a test failure. Recipes are looked up in the index on disk, through a read-only
 * StoreIndex opened for each call and apart from any Store the test holds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/utf8.h"
#include "store/store_index.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace test_support {

ScratchDir::ScratchDir() {
  std::random_device seed;
  std::mt19937_64 engine((static_cast<uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate =
        std::filesystem::temp_directory_path() / ("grainmere-host-" + std::to_string(engine()));
    // The error_code overload does not throw, so a failed attempt just moves on to another random
    // name.
    std::error_code error;
    // create_directory is false when the folder was there already.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
  ADD_FAILURE() << "cannot make a scratch folder";
}

ScratchDir::~ScratchDir() {
  // Taking an error_code keeps a folder that cannot be removed from throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

WideString W(const std::string& text) { return grainmere::Utf8ToWide(text); }

// The same n and seed give the same bytes on every platform, since the standard fixes this
// engine's output. Each draw fills eight bytes, lowest first; for n = 10 the second draw supplies
// only bytes 8 and 9.
std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = engine();
    for (size_t k = 0; k < 8 && i + k < n; ++k) bytes[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return bytes;
}

std::unique_ptr<Store> MakeStore(const std::string& dir, ChunkerKind chunker) {
  std::string error;
  EXPECT_TRUE(CreateStoreFolder(dir, chunker, &error)) << error;
  return OpenStore(dir);
}

// The expectation is not fatal: when opening fails the test is marked failed and the caller still
// receives null.
std::unique_ptr<Store> OpenStore(const std::string& dir) {
  std::string error;
  std::unique_ptr<Store> store = Store::Open(dir, StoreOptions(), &error);
  EXPECT_TRUE(store) << error;
  return store;
}

// Returns 0, or the first non-zero result, or 0xFFFFFFFF when a write takes fewer bytes than
// offered. segmentEnds are ascending offsets into data, and writeSize must not be 0 or the loop
// makes no progress. With 10 bytes, writeSize 4 and segmentEnds {6}, the calls are: write 4, write
// 2, end segment, write 4.
uint32_t WriteWhole(IProtocolManager* manager, const std::string& name,
                    const std::vector<uint8_t>& data, size_t writeSize,
                    const std::vector<uint64_t>& segmentEnds) {
  WideString wide = W(name);
  uint32_t handle = 0;
  uint32_t result =
      manager->Create(wide.c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle, nullptr, nullptr);
  if (result != 0) return result;
  size_t nextEnd = 0;
  uint64_t offset = 0;
  while (offset < data.size() || nextEnd < segmentEnds.size()) {
    uint64_t stop = data.size();
    // Cuts the next write at the segment end, so that no write spans two segments. An end past the
    // data is sent once all bytes are written.
    if (nextEnd < segmentEnds.size()) stop = std::min<uint64_t>(stop, segmentEnds[nextEnd]);
    if (offset == stop && nextEnd < segmentEnds.size()) {
      result = manager->Control(handle, kControlEndSegment, 0);
      if (result != 0) break;
      ++nextEnd;
      continue;
    }
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(writeSize, stop - offset));
    uint32_t count = 0;
    result = manager->Write(handle, static_cast<uint32_t>(offset),
                            static_cast<uint32_t>(offset >> 32), n, data.data() + offset, &count);
    if (result != 0) break;
    if (count != n) return 0xFFFFFFFF;
    offset += n;
  }
  // After a failure the file is closed with kCloseDiscard, and the earlier error is returned in
  // place of the result of Close.
  uint32_t closed = manager->Close(handle, result == 0 ? 0 : kCloseDiscard);
  return result != 0 ? result : closed;
}

// Reads until a call yields zero bytes; after an error the bytes read so far are still returned,
// so check *result first.
std::vector<uint8_t> ReadWhole(IProtocolManager* manager, const std::string& name, uint32_t* result,
                               size_t readSize) {
  std::vector<uint8_t> data;
  WideString wide = W(name);
  uint32_t handle = 0;
  FileInfoRecord record;
  *result = manager->Create(wide.c_str(), 0, 0, 0, 0, 1, 0, 0, nullptr, &handle, nullptr, &record);
  if (*result != 0) return data;
  std::vector<uint8_t> buffer(readSize);
  for (;;) {
    uint32_t count = 0;
    uint64_t offset = data.size();
    *result =
        manager->Read(handle, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                      static_cast<uint32_t>(readSize), buffer.data(), &count);
    if (*result != 0 || count == 0) break;
    data.insert(data.end(), buffer.begin(), buffer.begin() + count);
  }
  manager->Close(handle, 0);
  // A clean end of file is not enough: the total must also match the size that Create reported.
  if (*result == 0 && data.size() != record.Size()) *result = 0xFFFFFFFF;
  return data;
}

std::vector<RecipeChunk> CommittedRecipe(const std::string& storeDir, const std::string& name,
                                         StoredFile* row) {
  StoreIndex index;
  ChunkerKind chunker;
  std::string error;
  StoredFile file;
  bool failed = false;
  std::vector<RecipeChunk> recipe;
  // The order matters: FindFile needs the open index, and LoadRecipe needs the id that FindFile
  // filled in.
  if (!index.Open(storeDir + "/" + kIndexFileName, IndexAccess::kReadOnly, &chunker, &error) ||
      !index.FindFile(name, &file, &failed, &error) ||
      !index.LoadRecipe(file.id, &recipe, &error)) {
    ADD_FAILURE() << "no recipe for " << name << ": " << error;
    recipe.clear();
  }
  if (row != nullptr) *row = file;
  return recipe;
}

std::vector<uint32_t> ChunkLengths(const std::string& storeDir, const std::string& name) {
  std::vector<uint32_t> lengths;
  for (const RecipeChunk& chunk : CommittedRecipe(storeDir, name))
    lengths.push_back(chunk.location.rawBytes);
  return lengths;
}

// Opening at the end lets tellg give the size. A file that cannot be read and an empty file both
// come back as an empty vector.
std::vector<uint8_t> ReadLocalFile(const std::string& path) {
  // In one piece: byte by byte takes seconds for a pack in a sanitizer build.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) return {};
  return bytes;
}

// Truncates and rewrites an existing file in place. A failed assertion returns only from this
// function, so the caller runs on.
void WriteLocalFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

}  // namespace test_support
}  // namespace grainmere_host
