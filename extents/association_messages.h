// The message texts of the registration of VMDK names, each in one place.
// %s is a wide string argument and %u an unsigned 32-bit number (see
// vmdk/message_format.h); the names are always arguments.
#ifndef GRAINMERE_EXTENTS_ASSOCIATION_MESSAGES_H_
#define GRAINMERE_EXTENTS_ASSOCIATION_MESSAGES_H_

namespace grainmere {

// ---- wide, at level 6 ----

// Every TwSetAssociatedFiles, after the list is read: VMDK name, path.
constexpr const char* kFmtEntryReceived =
    "Grainmere::TwSetAssociatedFiles got entry <vmdk=%s, extent_map_file=%s>\n";
// ValidateExtentsMapFile failed: path, last-error code.
constexpr const char* kFmtValidationFailed =
    "Grainmere::ValidateExtentsMapFile failed to validate extent_map_file=%s, "
    "GetLastError()=%u\n";
// TwSetAssociatedFiles after a failed validation: path, VMDK name.
constexpr const char* kFmtRegistrationRefused =
    "Grainmere: Failed to validate extent_map_file=%s for VMDK=%s\n";
// TwClearAssociatedFiles, per registered name: VMDK name, path.
constexpr const char* kFmtEntryRemoved =
    "Grainmere::TwClearAssociatedFiles deleting entry <vmdk=%s, extent_map_file=%s> from "
    "NameDataMap.\n";
// TwClearAssociatedFiles, before the deletion: path.
constexpr const char* kFmtFileDeleted =
    "Grainmere::TwClearAssociatedFiles deleting extents map file %s\n";
// The deletion failed: path, last-error code.
constexpr const char* kFmtDeletionFailed =
    "Grainmere::TwClearAssociatedFiles failed to delete file %s. GetLastError()= %u\n";

// ---- wide, at level 1 ----

// A list whose count exceeds what a 16-bit entry index reaches: the count.
constexpr const char* kFmtTooManyEntries =
    "Grainmere::TwSetAssociatedFiles refused a list of %u entries (at most 65535 are read); "
    "nothing was recorded\n";

// ---- narrow, at level 1: handed to Log as they are, needing no memory ----

constexpr const char* kMsgNoList =
    "Grainmere::TwSetAssociatedFiles got no list; nothing was recorded\n";
constexpr const char* kMsgSetOutOfMemory =
    "Grainmere::TwSetAssociatedFiles ran out of memory; nothing was recorded\n";
constexpr const char* kMsgNameNotRecorded =
    "Grainmere::TwSetAssociatedFiles ran out of memory; the key was recorded, the name was "
    "not\n";
constexpr const char* kMsgSetFailed =
    "Grainmere::TwSetAssociatedFiles failed; nothing was recorded\n";
constexpr const char* kMsgClearFailed =
    "Grainmere::TwClearAssociatedFiles failed; nothing was cleared\n";
constexpr const char* kMsgMessageDropped =
    "Grainmere: Out of memory while forming a log message; the message was dropped\n";

}  // namespace grainmere

#endif  // GRAINMERE_EXTENTS_ASSOCIATION_MESSAGES_H_
