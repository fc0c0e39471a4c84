// A small parser for LVM2's metadata text: sections "name { ... }",
// settings "key = value", values that are numbers, quoted strings or
// bracketed lists of them, and "#" comments.
#include "scan/lvm_metadata.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "scan/scan_messages.h"

namespace grainmere {
namespace scan {
namespace {

// Sections nest no deeper than this in any metadata LVM2 writes.
constexpr int kMaxDepth = 16;

// With both flags false the value is a quoted string held in text. Readers must test the flags,
// since text is also empty for numbers and lists.
struct Value {
  bool isNumber = false;
  int64_t number = 0;
  std::string text;
  std::vector<Value> list;
  bool isList = false;
};

// Settings and subsections are stored apart, so they may share a name. A repeated setting keeps
// its last value, while repeated subsections are all kept.
struct Section {
  std::map<std::string, Value> settings;
  std::vector<std::pair<std::string, std::unique_ptr<Section>>> children;  // in text order

  // Where a name is repeated, the first subsection in text order wins.
  const Section* Child(const std::string& name) const {
    for (const auto& child : children) {
      if (child.first == name) return child.second.get();
    }
    return nullptr;
  }
  const Value* Setting(const std::string& name) const {
    const auto found = settings.find(name);
    return found == settings.end() ? nullptr : &found->second;
  }
  // On false *out is left untouched, so a default set by the caller survives. A negative number is
  // treated as absent, because converting it to unsigned would give a huge value.
  bool Number(const std::string& name, uint64_t* out) const {
    const Value* value = Setting(name);
    if (value == nullptr || !value->isNumber || value->number < 0) return false;
    *out = static_cast<uint64_t>(value->number);
    return true;
  }
  // A missing setting, a number and a list all read as an empty string, so callers cannot tell
  // them from a setting that is an empty string.
  std::string Text(const std::string& name) const {
    const Value* value = Setting(name);
    return value != nullptr && !value->isNumber && !value->isList ? value->text : std::string();
  }
  bool HasFlag(const std::string& name, const std::string& flag) const {
    const Value* value = Setting(name);
    if (value == nullptr || !value->isList) return false;
    return std::any_of(value->list.begin(), value->list.end(),
                       [&](const Value& v) { return !v.isNumber && v.text == flag; });
  }
};

// A recursive descent parser over one cursor, at_, which only moves forward. ParseBody calls
// itself for subsections and ParseValue for settings; the first failure ends the whole parse. The
// text is held by reference and must outlive the parser.
class Parser final {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  bool ParseTop(Section* top, std::string* error) {
    if (!ParseBody(top, 0, error)) return false;
    // At depth 0 ParseBody stops in front of a '}' without consuming it, so text left over here
    // means a brace that closes nothing.
    if (at_ < text_.size()) return Fail("'}' without a section", error);
    return true;
  }

 private:
  // Reports the cursor's byte offset and returns false, so that callers can fail in one return
  // statement.
  bool Fail(const char* what, std::string* error) {
    *error = FormatMessage(kMsgLvmMetadataSyntax, what, static_cast<unsigned long long>(at_));
    return false;
  }

  // Runs between tokens only, so a '#' inside a quoted string is ordinary text. The newline that
  // ends a comment is skipped as a blank on the next turn.
  void SkipBlanks() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++at_;
      } else {
        break;
      }
    }
  }

  bool Identifier(std::string* name) {
    const size_t begin = at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
          c == '+') {
        ++at_;
      } else {
        break;
      }
    }
    *name = text_.substr(begin, at_ - begin);
    return !name->empty();
  }

  bool ParseScalar(Value* value, std::string* error) {
    SkipBlanks();
    if (at_ >= text_.size()) return Fail("value missing", error);
    if (text_[at_] == '"') {
      ++at_;
      while (at_ < text_.size() && text_[at_] != '"') {
        // A backslash is dropped and the character after it taken as it stands, so an escaped
        // quote does not end the string. Nothing is translated: \n gives the letter n.
        if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
        value->text.push_back(text_[at_++]);
      }
      if (at_ >= text_.size()) return Fail("unterminated string", error);
      ++at_;
      return true;
    }
    const size_t begin = at_;
    if (text_[at_] == '-') ++at_;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
    // No digits were read, or only a minus sign. Bare words end here, and so does a list inside a
    // list, since '[' is no scalar.
    if (at_ == begin || (at_ == begin + 1 && text_[begin] == '-')) {
      return Fail("bad value", error);
    }
    // Floating values (rare settings) keep their integer part.
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    value->isNumber = true;
    const std::string digits = text_.substr(begin, at_ - begin);
    // strtoll does not clear errno on success, so an earlier ERANGE would be taken for this
    // number's.
    errno = 0;
    // Conversion stops at the point, so 1.75 gives 1.
    value->number = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) return Fail("number out of range", error);
    return true;
  }

  bool ParseValue(Value* value, std::string* error) {
    SkipBlanks();
    if (at_ < text_.size() && text_[at_] == '[') {
      ++at_;
      value->isList = true;
      for (;;) {
        SkipBlanks();
        // Tested before each item, which lets a list be empty or end in a comma.
        if (at_ < text_.size() && text_[at_] == ']') {
          ++at_;
          return true;
        }
        Value item;
        if (!ParseScalar(&item, error)) return false;
        value->list.push_back(std::move(item));
        SkipBlanks();
        // The comma is optional: [1 2] and [1, 2,] both give two items.
        if (at_ < text_.size() && text_[at_] == ',') ++at_;
      }
    }
    return ParseScalar(value, error);
  }

  // Settings and sections up to a closing brace (depth > 0) or the end.
  bool ParseBody(Section* section, int depth, std::string* error) {
    // Bounds the recursion, so that damaged text cannot exhaust the stack. The top level is depth
    // 0, so 16 nested sections pass and a 17th fails.
    if (depth > kMaxDepth) return Fail("sections nested too deep", error);
    for (;;) {
      SkipBlanks();
      if (at_ >= text_.size()) {
        return depth == 0 ? true : Fail("section not closed", error);
      }
      if (text_[at_] == '}') {
        if (depth == 0) return true;
        ++at_;
        return true;
      }
      std::string name;
      if (!Identifier(&name)) return Fail("name expected", error);
      SkipBlanks();
      if (at_ < text_.size() && text_[at_] == '{') {
        ++at_;
        auto child = std::make_unique<Section>();
        if (!ParseBody(child.get(), depth + 1, error)) return false;
        section->children.emplace_back(name, std::move(child));
      } else if (at_ < text_.size() && text_[at_] == '=') {
        ++at_;
        Value value;
        if (!ParseValue(&value, error)) return false;
        section->settings[name] = std::move(value);
      } else {
        return Fail("'=' or '{' expected", error);
      }
    }
  }

  const std::string& text_;
  size_t at_ = 0;
};

// FoundPhysicalVolume keeps its uuid without dashes; the ids of the metadata text are brought to
// the same form so that the two can be compared.
std::string WithoutDashes(std::string id) {
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

bool ReadSegment(const Section& section, LvmSegment* segment) {
  if (!section.Number("start_extent", &segment->startExtent) ||
      !section.Number("extent_count", &segment->extentCount)) {
    return false;
  }
  segment->type = section.Text("type");
  segment->cowStore = section.Text("cow_store");
  // Other types succeed without stripes, so a mirrored or thin volume does not fail the whole
  // group; UnmappedVolumeKind names it by its type later.
  if (segment->type != "striped") return true;
  const Value* stripes = section.Setting("stripes");
  uint64_t count = 0;
  // The list is flat, a name and a first extent for each stripe: a stripe_count of 2 needs four
  // items, such as ["pv0", 0, "pv1", 100].
  if (stripes == nullptr || !stripes->isList || !section.Number("stripe_count", &count) ||
      stripes->list.size() != 2 * count) {
    return false;
  }
  for (size_t i = 0; i + 1 < stripes->list.size(); i += 2) {
    const Value& pv = stripes->list[i];
    const Value& extent = stripes->list[i + 1];
    if (pv.isNumber || !extent.isNumber || extent.number < 0) return false;
    segment->stripes.push_back(LvmStripe{pv.text, static_cast<uint64_t>(extent.number)});
  }
  return true;
}

// May leave *group partly filled on failure; ParseLvmMetadata then clears it.
bool ReadGroup(const std::string& name, const Section& vg, LvmVolumeGroup* group,
               std::string* error) {
  group->name = name;
  group->id = WithoutDashes(vg.Text("id"));
  // The result is ignored on purpose: without a seqno the group keeps 0 and still parses.
  vg.Number("seqno", &group->seqno);
  if (!vg.Number("extent_size", &group->extentSectors) || group->extentSectors == 0) {
    *error = FormatMessage(kMsgLvmMetadataField, name.c_str(), "extent_size");
    return false;
  }
  if (const Section* pvs = vg.Child("physical_volumes")) {
    for (const auto& child : pvs->children) {
      LvmPhysicalVolume pv;
      pv.name = child.first;
      pv.uuid = WithoutDashes(child.second->Text("id"));
      if (pv.uuid.empty() || !child.second->Number("pe_start", &pv.peStartSector)) {
        *error = FormatMessage(kMsgLvmMetadataField, pv.name.c_str(), "id or pe_start");
        return false;
      }
      group->physicalVolumes.push_back(pv);
    }
  }
  if (const Section* lvs = vg.Child("logical_volumes")) {
    for (const auto& child : lvs->children) {
      LvmLogicalVolume lv;
      lv.name = child.first;
      lv.visible = child.second->HasFlag("status", "VISIBLE");
      for (const auto& part : child.second->children) {
        // Matches the prefix only, so "segment1" and "segment2" are taken and other subsections
        // passed over.
        if (part.first.rfind("segment", 0) != 0) continue;
        LvmSegment segment;
        if (!ReadSegment(*part.second, &segment)) {
          *error = FormatMessage(kMsgLvmMetadataField, lv.name.c_str(), part.first.c_str());
          return false;
        }
        lv.segments.push_back(std::move(segment));
      }
      // The text may list segments in any order, but the overlap check below compares neighbours
      // and needs them by start.
      std::sort(lv.segments.begin(), lv.segments.end(),
                [](const LvmSegment& a, const LvmSegment& b) {
                  return a.startExtent < b.startExtent;
                });
      // Each logical extent lies in one segment at most; metadata that says
      // otherwise would map one stretch of the volume to two places.
      uint64_t end = 0;
      for (const LvmSegment& segment : lv.segments) {
        // After a segment of 100 extents from 0, end is 100: a next start of 99 is refused, 100
        // follows on, and 120 leaves a gap that is accepted. The second test keeps the sum below
        // from wrapping, which would let a later overlap pass.
        if (segment.startExtent < end ||
            segment.extentCount > UINT64_MAX - segment.startExtent) {
          *error = FormatMessage(kMsgLvmSegmentsOverlap, lv.name.c_str());
          return false;
        }
        end = segment.startExtent + segment.extentCount;
      }
      group->logicalVolumes.push_back(std::move(lv));
    }
  }
  return true;
}

}  // namespace

std::string UnmappedVolumeKind(const LvmVolumeGroup& group, const LvmLogicalVolume& lv) {
  // Comes first because a copy-on-write volume may itself be made of linear segments and would
  // otherwise pass as mappable. The whole group is searched, since the name stands in another
  // volume's segment.
  for (const LvmLogicalVolume& other : group.logicalVolumes) {
    for (const LvmSegment& segment : other.segments) {
      if (segment.cowStore == lv.name) return "snapshot";
    }
  }
  // The first segment that is not linear decides the answer. A volume without segments falls
  // through to the empty string.
  for (const LvmSegment& segment : lv.segments) {
    const std::string& type = segment.type;
    if (type == "striped") {
      // One stripe means the extents lie in a row on one physical volume, which is the linear
      // case.
      if (segment.stripes.size() != 1) return "striped";
    } else if (type == "mirror" || type.rfind("raid", 0) == 0) {
      return "mirrored (" + type + ")";
    } else if (type == "thin" || type == "thin-pool") {
      return "thin (" + type + ")";
    } else if (type == "snapshot") {
      return "snapshot";
    } else {
      return type.empty() ? std::string("of no segment type") : type;
    }
  }
  return std::string();
}

bool ParseLvmMetadata(const std::string& text, LvmVolumeGroup* group, std::string* error) {
  *group = LvmVolumeGroup{};
  Section top;
  Parser parser(text);
  if (!parser.ParseTop(&top, error)) return false;
  // The volume group is the one top-level section with an extent size.
  for (const auto& child : top.children) {
    // The first section with this setting is the only one tried; if ReadGroup refuses it, later
    // sections are not looked at.
    if (child.second->Setting("extent_size") == nullptr) continue;
    if (ReadGroup(child.first, *child.second, group, error)) return true;
    *group = LvmVolumeGroup{};
    return false;
  }
  *error = FormatMessage(kMsgLvmMetadataField, "the metadata", "a volume group section");
  return false;
}

}  // namespace scan
}  // namespace grainmere
