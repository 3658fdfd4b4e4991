// Dependencies of items on named records, and record invalidation.
//
// All table and list changes happen under indexLock; the bucket is computed
// before the lock is taken. The backup mark of a changed item is made under
// indexLock too, and never waits for the item's accessLock.
#include <cstring>

#include "cache/Cache.h"
#include "cache/HashTbl.h"
#include "cache/TranLog.h"

namespace corvane {

namespace {
const char* Name(const char* record) { return record ? record : ""; }
}  // namespace

int Cache::AddDependency(const void* key, int keyLength, const char* record) {
  if (!depTable_) return CacheNoHashing;
  record = Name(record);
  const long long length = static_cast<long long>(strlen(record));
  if (length > maxKeyLength) return CacheTooLong;
  const int bucket = RecordBucket(record);
  ExclusiveLock hold(indexLock);
  CacheItem* item = FindLocked(key, keyLength);
  if (!item) return CacheNo;
  if (!item->DepsSlot()) return CacheNoHashing;  // made before the cache had hashing
  // A new record's name takes room in the key budget, made by purging other items
  // (which may take the record's other dependents, and so the record, along).
  if (depTable_->Find(record, bucket) == nullptr && !ReserveKeyBytes(length, item))
    return CacheTooLong;
  depTable_->Add(*item, record);
  MarkDependenciesChangedLocked(item);
  return CacheFound;
}

void Cache::DeleteDependency(const void* key, int keyLength, const char* record) {
  if (!depTable_) return;
  ExclusiveLock hold(indexLock);
  CacheItem* item = FindLocked(key, keyLength);
  if (!item) return;
  depTable_->Remove(*item, Name(record));
  MarkDependenciesChangedLocked(item);
}

// The backup file of a disk-sync item holds its dependency names, so a change of
// them asks for a new backup write. The request is made here, while indexLock
// shows the item current, and without the item's accessLock: the calling session
// may hold the item open itself, and waiting for that lock would never end (and,
// the lock being fair, would stall every later reader of the key). The backup
// queue has a lock of its own, and the backup write reads the data later under
// the accessLock.
void Cache::MarkDependenciesChangedLocked(CacheItem* item) {
  if (syncType == SyncDisk) owner_->queue_backup(item, BackupWrite);
}

ByteStringList Cache::InvalidateRecord(const char* record, bool invalidate) {
  record = Name(record);
  ByteStringList keys;
  bool made = false;
  if (depTable_) {
    int bucket = RecordBucket(record);
    ExclusiveLock hold(indexLock);
    if (RecordEntry* entry = depTable_->Find(record, bucket)) {
      made = true;
      keys = ByteStringList(entry->count);
      int i = 0;
      for (DepLink* link = entry->dependents; link;) {
        DepLink* next = link->nextDep;
        CacheItem* item = link->item;
        keys.set(i++, ByteString(item->Key(), item->KeyLength()));
        if (invalidate) {
          tran_invalidated(this, record, item->KeyText(), item->KeyLength());
          // Detaches the item from its other records; its tie to this record
          // stays in this entry's list until the entry goes below.
          PurgeItem(item, entry);
        }
        link = next;
      }
      if (invalidate) depTable_->DestroyEntry(entry);
    }
  }
  if (!made && invalidate) tran_record(this, "CacheInvalidateRecord", record);
  if (!invalidate) tran_record(this, "CacheQueryDependentKeys", record);
  return keys;
}

}  // namespace corvane
