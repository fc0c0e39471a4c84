// Registration of VMDK names with the extents-map files of their disks, and
// the clearing of those registrations.
#ifndef GRAINMERE_EXTENTS_ASSOCIATED_FILES_H_
#define GRAINMERE_EXTENTS_ASSOCIATED_FILES_H_

#include <cstdint>

#include "extents/association_maps.h"
#include "logging/log_sink.h"

namespace grainmere {

// Reads the associated-file list `list` and, when its extents-map file is
// usable, records its VMDK name in maps.names and `key` in maps.keys (a name
// registered already keeps its first registration). Every outcome, the
// failures among them, is logged to `log`; the inner manager is not called.
// Never throws.
void SetAssociatedFiles(const AssociationMaps& maps, const LogSink& log, uint32_t key,
                        const void* list) noexcept;

// Forgets the registrations made under `key` and deletes their extents-map
// files, logging each removal and deletion (and a failed one) to `log`.
// Never throws.
void ClearAssociatedFiles(const AssociationMaps& maps, const LogSink& log, uint32_t key) noexcept;

}  // namespace grainmere

#endif  // GRAINMERE_EXTENTS_ASSOCIATED_FILES_H_
