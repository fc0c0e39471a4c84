/*
 * Ties a real temporary file to an object's lifetime: the path is chosen once at construction, the
 * methods share it, and the destructor removes what is there. EncodeRecords stands apart and
 * supplies bytes that a test can pass to Write.
 */
#include "tests/support_scratch_file.h"

#include "platform/file_removal.h"
#include "platform/last_error.h"
#include "platform/temp_path.h"
#include "platform/whole_file.h"

namespace grainmere {
namespace testing_support {

ScratchFile::ScratchFile(const std::string& label) : path_(UniqueTempFilePath(label)) {}

ScratchFile::~ScratchFile() { RemoveFileAtPath(path_); }

bool ScratchFile::Write(const std::vector<uint8_t>& bytes) const {
  return WriteWholeFile(path_, bytes);
}

bool ScratchFile::Read(std::vector<uint8_t>* bytes) const { return ReadWholeFile(path_, bytes); }

bool ScratchFile::Exists() const {
  std::vector<uint8_t> bytes;
  if (ReadWholeFile(path_, &bytes)) return true;
  // Read the error straight after the failure, before another call can replace it. Other errors
  // count as existing, since the file may be there but unreadable.
  uint32_t error = LastErrorCode();
  return error != 2 && error != 3;
}

std::vector<uint8_t> EncodeRecords(std::initializer_list<ExtentRecord> records) {
  std::vector<uint8_t> out;
  for (const ExtentRecord& r : records) {
    for (uint64_t field : {r.start, r.length, r.tag})
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(field >> (8 * i)));
  }
  return out;
}

}  // namespace testing_support
}  // namespace grainmere
