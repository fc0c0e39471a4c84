// A restored file written in pieces by several threads at their offsets,
// with its room set aside first or not: every byte lands where it belongs,
// on a disk's file system and on tmpfs; a write that fails stops the
// writing and reaches the reader with the system's words, and so does a
// room that cannot be set aside.
#include "jobs/piece_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

// Hands data to `writer` in pieces of up to kPieceBytes; false with *error
// as soon as the writer refuses one, else Drain's answer.
bool WriteInPieces(PieceWriter* writer, const std::vector<uint8_t>& data, IoError* error) {
  for (size_t at = 0; at < data.size(); at += kPieceBytes) {
    uint8_t* buffer = writer->Next(error);
    if (buffer == nullptr) return false;
    size_t n = std::min<size_t>(kPieceBytes, data.size() - at);
    std::memcpy(buffer, data.data() + at, n);
    if (!writer->Hand(n, error)) return false;
  }
  return writer->Drain(error);
}

TEST(PieceWriter, PiecesWrittenSideBySideLandWhereTheyBelong) {
  struct {
    const char* what;
    size_t bytes;
    unsigned writers;
    bool reserve;
  } cases[] = {
      {"more pieces than buffers, three writers", (kPieces + 4) * kPieceBytes, 3, true},
      {"a short last piece, three writers", 5 * kPieceBytes + 1000, 3, true},
      {"a short last piece, without the room set aside", 5 * kPieceBytes + 1000, 3, false},
      {"less than a piece", 4097, 3, true},
      {"written at once, in order", 3 * kPieceBytes + 10, 0, true},
  };
  test_support::ScratchDir dir;
  char shm[] = "/dev/shm/grainmere-pieces-XXXXXX";
  const bool haveShm = ::mkdtemp(shm) != nullptr;
  for (const std::string& folder : {dir.path(), std::string(haveShm ? shm : "")}) {
    if (folder.empty()) continue;
    for (const auto& c : cases) {
      const std::string what = folder + ": " + c.what;
      const std::vector<uint8_t> data = test_support::RandomBytes(c.bytes, c.bytes);
      const std::string path = folder + "/out";
      OutputFile out;
      IoError error;
      ASSERT_TRUE(out.Open(path, "", &error)) << what << ": " << error.text;
      if (c.reserve) {
        ASSERT_TRUE(out.Reserve(c.bytes, &error)) << what << ": " << error.text;
      }
      {
        PieceWriter writer(&out, c.writers);
        EXPECT_TRUE(WriteInPieces(&writer, data, &error)) << what << ": " << error.text;
      }
      ASSERT_TRUE(out.Finish(&error)) << what << ": " << error.text;
      EXPECT_TRUE(test_support::ReadLocalFile(path) == data) << what;
    }
  }
  if (haveShm) {
    ::unlink((std::string(shm) + "/out").c_str());
    ::rmdir(shm);
  }
}

// Files of this process may not grow past `bytes` while it lives; writes
// past it fail (with EFBIG) instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    savedSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, savedSignal_);
  }

 private:
  rlimit saved_;
  sighandler_t savedSignal_;
};

TEST(PieceWriter, AWriteOrRoomThatFailsIsSaidAndStopsTheWriting) {
  const std::vector<uint8_t> data = test_support::RandomBytes(6 * kPieceBytes, 5);
  struct {
    const char* what;
    bool reserve;
    unsigned writers;
    const char* message;
  } cases[] = {
      {"a write past the limit, three writers", false, 3, "cannot write "},
      {"a write past the limit, written at once", false, 0, "cannot write "},
      {"room past the limit", true, 3, "cannot set aside 6291456 bytes for "},
  };
  test_support::ScratchDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / "out";
    OutputFile out;
    IoError error;
    ASSERT_TRUE(out.Open(path, "", &error)) << c.what << ": " << error.text;
    {
      FileSizeLimit limit(3 * kPieceBytes + kPieceBytes / 2);
      bool written = (!c.reserve || out.Reserve(data.size(), &error));
      if (written) {
        PieceWriter writer(&out, c.writers);
        written = WriteInPieces(&writer, data, &error);
      }
      EXPECT_FALSE(written) << c.what;
    }
    EXPECT_EQ(error.number, EFBIG) << c.what << ": " << error.text;
    EXPECT_NE(error.text.find(c.message), std::string::npos) << c.what << ": " << error.text;
    EXPECT_NE(error.text.find("file too large"), std::string::npos) << c.what << ": " << error.text;
    const std::string temporary = out.temporaryPath();
    out.Discard();
    EXPECT_NE(::access(temporary.c_str(), F_OK), 0) << c.what;
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << c.what;
  }
}

}  // namespace
}  // namespace grainmere_host
