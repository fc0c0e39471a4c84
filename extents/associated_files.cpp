// Registration of VMDK names with the extents-map files of their disks.
//
// The host learns of failures from the log alone. The maps are changed under
// their lock, which is held only while a map is read or changed: the nodes
// are allocated before it is taken and moved in or out as node handles,
// which allocates nothing, so no failure can leave a map half-changed.
// Files are opened, checked and deleted with the lock released.
#include <iterator>
#include <new>

#include "extents/associated_files.h"

#include "extents/associated_file_list.h"
#include "extents/association_log.h"
#include "extents/association_messages.h"
#include "extents/validate_extents_map_file.h"
#include "platform/file_removal.h"
#include "platform/last_error.h"

namespace grainmere {

namespace {

// The body of TwSetAssociatedFiles. Throws std::bad_alloc when memory runs
// out before anything is recorded.
void RegisterAssociatedFiles(const AssociationMaps& maps, const LogSink& log, uint32_t key,
                             const void* list) {
  if (list == nullptr) {
    log.Narrow(kLogError, kMsgNoList);
    return;
  }
  uint32_t count = 0;
  AssociatedFiles files;
  if (!ReadAssociatedFileList(list, &count, &files)) {
    LogAssociationMessage(log, kLogError, kFmtTooManyEntries, {count});
    return;
  }
  LogAssociationMessage(log, kLogInfo, kFmtEntryReceived,
                        {files.vmdkName, files.extentsMapPath});
  if (!ValidateExtentsMapFile(log, files.extentsMapPath)) {
    LogAssociationMessage(log, kLogInfo, kFmtRegistrationRefused,
                          {files.extentsMapPath, files.vmdkName});
    return;
  }

  // The key item first: when it cannot be made, nothing is recorded.
  KeyNameMapType keyItem;
  keyItem.emplace(key, files.vmdkName);
  // Then the name entry. When only it cannot be made, the key item is
  // still recorded and the name map stays as it is.
  NameDataMapType nameEntry;
  bool nameMade = true;
  try {
    nameEntry.emplace(files.vmdkName, NameData{files.extentsMapPath});
  } catch (const std::bad_alloc&) {
    nameMade = false;
  }

  // An entry for a name that is already registered comes back here and is
  // freed after the lock is left; the first registration stays in force.
  NameDataMapType::insert_return_type refused;
  {
    CAutoCriticalSection hold(&maps.lock);
    // After any items with the same key.
    maps.keys.insert(keyItem.extract(keyItem.begin()));
    if (nameMade) refused = maps.names.insert(nameEntry.extract(nameEntry.begin()));
  }
  if (!nameMade) log.Narrow(kLogError, kMsgNameNotRecorded);
}

// Deletes one extents-map file whose name has been forgotten, logging the
// deletion and its failure.
void DeleteExtentsMapFile(const LogSink& log, const WideString& path) {
  LogAssociationMessage(log, kLogInfo, kFmtFileDeleted, {path});
  bool removed = false;
  uint32_t error = gm_result::kOutOfMemory;
  try {
    removed = RemoveFileAtPath(path);
    if (!removed) error = LastErrorCode();
  } catch (const std::bad_alloc&) {
    // Only the POSIX path conversion allocates.
  }
  if (!removed) LogAssociationMessage(log, kLogInfo, kFmtDeletionFailed, {path, error});
}

// The body of TwClearAssociatedFiles. Throws only when the lock cannot be
// taken, before anything is changed.
void ClearRegistrations(const AssociationMaps& maps, const LogSink& log, uint32_t key) {
  // The key's items in their order, and the entries of the names they
  // register, taken out of the maps in one holding of the lock. The range
  // is fixed there: items added later under the key are not touched.
  KeyNameMapType items;
  NameDataMapType forgotten;
  {
    CAutoCriticalSection hold(&maps.lock);
    KeyNameMapType::iterator it = maps.keys.lower_bound(key);
    while (it != maps.keys.end() && it->first == key) {
      KeyNameMapType::iterator next = std::next(it);
      NameDataMapType::iterator name = maps.names.find(it->second);
      if (name != maps.names.end()) forgotten.insert(maps.names.extract(name));
      items.insert(items.end(), maps.keys.extract(it));
      it = next;
    }
  }
  // In item order; a name that occurs twice is handled at its first item,
  // and a name that another key's clear has already handled is skipped.
  for (const KeyNameMapType::value_type& item : items) {
    NameDataMapType::iterator entry = forgotten.find(item.second);
    if (entry == forgotten.end()) continue;
    LogAssociationMessage(log, kLogInfo, kFmtEntryRemoved,
                          {entry->first, entry->second.extentsMapPath});
    DeleteExtentsMapFile(log, entry->second.extentsMapPath);
    forgotten.erase(entry);
  }
}

}  // namespace

void SetAssociatedFiles(const AssociationMaps& maps, const LogSink& log, uint32_t key,
                        const void* list) noexcept {
  try {
    RegisterAssociatedFiles(maps, log, key, list);
  } catch (const std::bad_alloc&) {
    log.Narrow(kLogError, kMsgSetOutOfMemory);
  } catch (...) {
    log.Narrow(kLogError, kMsgSetFailed);
  }
}

void ClearAssociatedFiles(const AssociationMaps& maps, const LogSink& log, uint32_t key) noexcept {
  try {
    ClearRegistrations(maps, log, key);
  } catch (...) {
    log.Narrow(kLogError, kMsgClearFailed);
  }
}

}  // namespace grainmere
