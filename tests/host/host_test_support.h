// Helpers for the host's tests: scratch folders, data, and whole-file
// writes and reads through any protocol manager.
#ifndef GRAINMERE_TESTS_HOST_HOST_TEST_SUPPORT_H_
#define GRAINMERE_TESTS_HOST_HOST_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol_manager.h"
#include "store/store.h"

namespace grainmere_host {
namespace test_support {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// UTF-16 form of UTF-8 text.
WideString W(const std::string& text);
// n bytes of a fixed pseudo-random sequence chosen by `seed`.
std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed);
// Makes a store in `dir` and opens it; fails the test when it cannot.
std::unique_ptr<Store> MakeStore(const std::string& dir, ChunkerKind chunker);
std::unique_ptr<Store> OpenStore(const std::string& dir);

// Opens `name` in mode 2 through `manager`, writes `data` front to back in
// writes of `writeSize`, asks for a segment end after each byte count in
// `segmentEnds` (ascending), and closes. The first failing result, or 0.
uint32_t WriteWhole(IProtocolManager* manager, const std::string& name,
                    const std::vector<uint8_t>& data, size_t writeSize = 1 << 20,
                    const std::vector<uint64_t>& segmentEnds = {});
// Reads `name` whole through `manager` in reads of `readSize`; *result gets
// the first failing result (2 when it is missing), else 0.
std::vector<uint8_t> ReadWhole(IProtocolManager* manager, const std::string& name, uint32_t* result,
                               size_t readSize = 1 << 20);
// The recipe of committed file `name`, from the index, and its row to
// *row when given (empty, with a test failure, when there is none).
std::vector<RecipeChunk> CommittedRecipe(const std::string& storeDir, const std::string& name,
                                         StoredFile* row = nullptr);
// The lengths of the chunks of committed file `name`, from the index.
std::vector<uint32_t> ChunkLengths(const std::string& storeDir, const std::string& name);
// Contents of a local file; empty when it cannot be read.
std::vector<uint8_t> ReadLocalFile(const std::string& path);
void WriteLocalFile(const std::string& path, const std::vector<uint8_t>& bytes);
// From now on the allocation with operator new (any plain form) after the
// next n on the calling thread fails, once: std::bad_alloc, or null from
// the nothrow forms (n = 0: the next one); n < 0: none does.
void FailAllocationAfter(long n);
// While `fail`, every allocation with operator new on a thread other than
// the calling one fails (std::bad_alloc, or null from the nothrow forms).
void FailAllocationsOfOtherThreads(bool fail);

}  // namespace test_support
}  // namespace grainmere_host

#endif  // GRAINMERE_TESTS_HOST_HOST_TEST_SUPPORT_H_
