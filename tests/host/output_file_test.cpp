// A replaced output written past the page cache while its pieces are
// aligned, and through it from the first piece that is not: the file holds
// every byte in order either way, on a disk's file system and on tmpfs.
#include "platform/host/output_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

TEST(OutputFile, AlignedAndUnalignedPiecesLandInOrder) {
  const std::vector<uint8_t> data = test_support::RandomBytes(6 * kOutputAlignment + 100, 3);
  // Room aligned to kOutputAlignment, with one byte more for a piece that
  // starts off the boundary.
  std::vector<uint8_t> storage(data.size() + 2 * kOutputAlignment);
  uint8_t* aligned =
      storage.data() +
      (kOutputAlignment - reinterpret_cast<uintptr_t>(storage.data()) % kOutputAlignment) %
          kOutputAlignment;
  struct Piece {
    size_t from, n;
    bool offBoundary;  // copied one byte past an aligned address
  };
  const size_t a = kOutputAlignment;
  struct {
    const char* what;
    std::vector<Piece> pieces;
  } cases[] = {
      {"aligned, then a short last piece",
       {{0, 2 * a, false}, {2 * a, 4 * a, false}, {6 * a, 100, false}}},
      {"a piece off the boundary, then aligned ones",
       {{0, a, false}, {a, a, true}, {2 * a, 4 * a, false}, {6 * a, 100, false}}},
      {"an odd length in the middle", {{0, 100, false}, {100, 6 * a, false}}},
  };
  test_support::ScratchDir dir;
  char shm[] = "/dev/shm/grainmere-output-XXXXXX";
  bool haveShm = ::mkdtemp(shm) != nullptr;
  for (const std::string& folder : {dir.path(), std::string(haveShm ? shm : "")}) {
    if (folder.empty()) continue;
    for (const auto& c : cases) {
      std::string path = folder + "/out";
      OutputFile out;
      IoError error;
      ASSERT_TRUE(out.Open(path, "", &error)) << error.text;
      for (const Piece& piece : c.pieces) {
        uint8_t* at = aligned + (piece.offBoundary ? 1 : 0);
        std::memcpy(at, data.data() + piece.from, piece.n);
        ASSERT_TRUE(out.Write(at, piece.n, &error)) << c.what << ": " << error.text;
      }
      ASSERT_TRUE(out.Finish(&error)) << c.what << ": " << error.text;
      EXPECT_TRUE(test_support::ReadLocalFile(path) == data) << folder << ": " << c.what;
    }
  }
  if (haveShm) {
    ::unlink((std::string(shm) + "/out").c_str());
    ::rmdir(shm);
  }
}

}  // namespace
}  // namespace grainmere_host
