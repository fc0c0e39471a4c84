// TwSetAssociatedFiles and TwClearAssociatedFiles: registration of VMDK
// names with the extents-map files of their disks.
//
// Both answer 0 in every case and never reach the inner manager; the host
// learns of failures from the log alone. The maps are changed under
// mapLock, which is held only while a map is read or changed: the nodes
// are allocated before it is taken and moved in or out as node handles,
// which allocates nothing, so no failure can leave a map half-changed.
// Files are opened, checked and deleted with the lock released.
#include <iterator>
#include <new>

#include "extents/associated_file_list.h"
#include "extents/association_log.h"
#include "extents/association_messages.h"
#include "filter/grainmere.h"
#include "filter/log_messages.h"
#include "platform/file_removal.h"
#include "platform/last_error.h"

namespace grainmere {

namespace {

// The body of TwSetAssociatedFiles. Throws std::bad_alloc when memory runs
// out before anything is recorded.
void RegisterAssociatedFiles(Grainmere* filter, uint32_t key, const void* list) {
  if (list == nullptr) {
    filter->Log(kLogError, kMsgNoList);
    return;
  }
  uint32_t count = 0;
  AssociatedFiles files;
  if (!ReadAssociatedFileList(list, &count, &files)) {
    LogAssociationMessage(filter, kLogError, kFmtTooManyEntries, {count});
    return;
  }
  LogAssociationMessage(filter, kLogInfo, kFmtEntryReceived,
                        {files.vmdkName, files.extentsMapPath});
  if (!filter->ValidateExtentsMapFile(files.extentsMapPath)) {
    LogAssociationMessage(filter, kLogInfo, kFmtRegistrationRefused,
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
    CAutoCriticalSection hold(&filter->mapLock);
    // After any items with the same key.
    filter->KeyNameMap.insert(keyItem.extract(keyItem.begin()));
    if (nameMade) refused = filter->NameDataMap.insert(nameEntry.extract(nameEntry.begin()));
  }
  if (!nameMade) filter->Log(kLogError, kMsgNameNotRecorded);
}

// Deletes one extents-map file whose name has been forgotten, logging the
// deletion and its failure.
void DeleteExtentsMapFile(Grainmere* filter, const WideString& path) {
  LogAssociationMessage(filter, kLogInfo, kFmtFileDeleted, {path});
  bool removed = false;
  uint32_t error = gm_result::kOutOfMemory;
  try {
    removed = RemoveFileAtPath(path);
    if (!removed) error = LastErrorCode();
  } catch (const std::bad_alloc&) {
    // Only the POSIX path conversion allocates.
  }
  if (!removed) LogAssociationMessage(filter, kLogInfo, kFmtDeletionFailed, {path, error});
}

// The body of TwClearAssociatedFiles. Throws only when the lock cannot be
// taken, before anything is changed.
void ClearAssociatedFiles(Grainmere* filter, uint32_t key) {
  // The key's items in their order, and the entries of the names they
  // register, taken out of the maps in one holding of the lock. The range
  // is fixed there: items added later under the key are not touched.
  KeyNameMapType items;
  NameDataMapType forgotten;
  {
    CAutoCriticalSection hold(&filter->mapLock);
    KeyNameMapType::iterator it = filter->KeyNameMap.lower_bound(key);
    while (it != filter->KeyNameMap.end() && it->first == key) {
      KeyNameMapType::iterator next = std::next(it);
      NameDataMapType::iterator name = filter->NameDataMap.find(it->second);
      if (name != filter->NameDataMap.end()) forgotten.insert(filter->NameDataMap.extract(name));
      items.insert(items.end(), filter->KeyNameMap.extract(it));
      it = next;
    }
  }
  // In item order; a name that occurs twice is handled at its first item,
  // and a name that another key's clear has already handled is skipped.
  for (const KeyNameMapType::value_type& item : items) {
    NameDataMapType::iterator entry = forgotten.find(item.second);
    if (entry == forgotten.end()) continue;
    LogAssociationMessage(filter, kLogInfo, kFmtEntryRemoved,
                          {entry->first, entry->second.extentsMapPath});
    DeleteExtentsMapFile(filter, entry->second.extentsMapPath);
    forgotten.erase(entry);
  }
}

}  // namespace

uint32_t Grainmere::TwSetAssociatedFiles(uint32_t key, const void* list) {
  try {
    RegisterAssociatedFiles(this, key, list);
  } catch (const std::bad_alloc&) {
    Log(kLogError, kMsgSetOutOfMemory);
  } catch (...) {
    Log(kLogError, kMsgSetFailed);
  }
  return gm_result::kSuccess;
}

uint32_t Grainmere::TwClearAssociatedFiles(uint32_t key) {
  try {
    ClearAssociatedFiles(this, key);
  } catch (...) {
    Log(kLogError, kMsgClearFailed);
  }
  return gm_result::kSuccess;
}

}  // namespace grainmere
