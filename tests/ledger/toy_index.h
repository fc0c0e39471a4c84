// A small index for the commit protocol's tests: snapshots (a name and the
// chunks it uses) and chunks (each in a pack), changed by text payloads.
// It refuses a record that names a chunk it lacks, so a test sees at once
// a commit that would have named data a prune removed.
#ifndef GRAINMERE_TESTS_LEDGER_TOY_INDEX_H_
#define GRAINMERE_TESTS_LEDGER_TOY_INDEX_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ledger/ledger_state.h"

namespace grainmere_ledger_test {

struct ToySnapshot {
  std::string name;
  std::vector<std::string> chunks;
  bool operator==(const ToySnapshot& other) const {
    return name == other.name && chunks == other.chunks;
  }
};

// Payload lines: "snapshot NAME", "new CHUNK PACK", "uses CHUNK",
// "forget ID", "drop PACK".
class ToyIndex final : public grainmere_ledger::LedgerState {
 public:
  grainmere_ledger::LedgerPosition Position() const override { return position_; }
  bool Apply(const grainmere_ledger::CommitRecord& record, const grainmere_ledger::LedgerPosition& after,
             std::string* why) override;
  bool Save(std::vector<uint8_t>* payload, std::string* why) override;
  bool Load(const grainmere_ledger::LedgerPosition& at, const std::vector<uint8_t>& payload,
            std::string* why) override;

  std::map<uint64_t, ToySnapshot> snapshots;  // by id
  std::map<std::string, std::string> chunks;  // chunk -> pack
  int loads = 0;                              // checkpoints loaded

 private:
  // Applies the lines of `text` to copies and keeps them only when all apply.
  bool ApplyText(const std::string& text, uint64_t firstId, std::string* why);

  grainmere_ledger::LedgerPosition position_;
};

// The payload of a snapshot of `name` using `chunks`, of which those in
// `fresh` are new in `pack`.
std::vector<uint8_t> SnapshotPayload(const std::string& name, const std::vector<std::string>& chunks,
                                     const std::vector<std::string>& fresh, const std::string& pack);

}  // namespace grainmere_ledger_test

#endif  // GRAINMERE_TESTS_LEDGER_TOY_INDEX_H_
