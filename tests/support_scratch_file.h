// Scratch files in the system's temporary directory for tests that need
// real files, on both builds (under wine the directory is the prefix's).
#ifndef GRAINMERE_TESTS_SUPPORT_SCRATCH_FILE_H_
#define GRAINMERE_TESTS_SUPPORT_SCRATCH_FILE_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "extents/extents_map_file.h"
#include "protocol/protocol_manager.h"

namespace grainmere {
namespace testing_support {

// A unique path in the temporary directory; whatever file is left there is
// deleted when the object goes.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& label);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const WideString& path() const { return path_; }
  // Creates or replaces the file with bytes; false when it cannot.
  bool Write(const std::vector<uint8_t>& bytes) const;
  // The file's bytes; false when it cannot be read.
  bool Read(std::vector<uint8_t>* bytes) const;
  // False only when the file is known to be missing (error 2 or 3).
  bool Exists() const;

 private:
  WideString path_;
};

// The 24-byte little-endian layout of each record, in order, built here
// byte by byte rather than with the reader's own encoder.
std::vector<uint8_t> EncodeRecords(std::initializer_list<ExtentRecord> records);

}  // namespace testing_support
}  // namespace grainmere

#endif  // GRAINMERE_TESTS_SUPPORT_SCRATCH_FILE_H_
