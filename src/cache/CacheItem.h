// CacheItem: one keyed item of a cache.
//
// An item is reference counted. The key index, the LRU list, every open
// ItemHandle and a pending backup each hold one reference; the release that brings
// the count to 0 destroys the item, and with it its store, which gives the item's
// space back to the cache (ItemStore's destructor). So an item purged while a
// session has it open stays usable through that handle until the handle closes.
//
// The key is a private copy kept in the same allocation as the item (Create); so
// is a small memory store and its data, when the store is fresh at Create.
//
// Locks: accessLock is the item's reader/writer lock (shared by readers, exclusive
// for the writer). The reference count is an atomic counter: it is the leaf lock
// of the item, taken last, held only around the count. The index-side fields (LRU
// links, the dependency list) are guarded by the cache's indexLock. lastOpen and
// backupState are atomics because opens, the expiration sweep and the backup
// queue touch them from different threads.
#pragma once

#include <atomic>
#include <cstddef>

#include "threads/Thread.h"
#include "util/String.h"

namespace corvane {

class Cache;
class Interruption;
class ItemStore;
struct DepLink;
struct ItemInfo;

// How an open waits for an item's accessLock (a reader behind the item's writer):
// at most timeoutMs (-1: no limit), and ended at once by interruption's
// interrupt() (null: nothing ends it). An open that gives up answers CacheLocked.
struct ItemWait {
  int timeoutMs = -1;
  Interruption* interruption = nullptr;
};

class CacheItem {
 public:
  // A new item with one reference (the caller's) holding a copy of the key.
  // `hashing`: the cache keeps dependencies (the item gets an empty name list).
  static CacheItem* Create(Cache* cache, const void* key, int keyLength, ItemStore* store,
                           int sequence, long now, int lifetime);

  // Virtual operations, in slot order.
  // Fills `info` with the item's description at time `now` (times, size, key and
  // dependency names). Called with indexLock held (shared is enough).
  virtual void BuildInfo(ItemInfo& info, long now) const;
  // Key order of this item's key against the given key: <0, 0, >0.
  virtual int CompareKey(const void* key, int keyLength) const;
  // -1, 0, 1 as lastOpen is before, at or after t.
  virtual int CompareLastOpen(long t) const;
  // Shrinks the store to n bytes (see ItemStore::shrink).
  virtual void Shrink(int n);
  // Writes the item's backup file through the cache's owner: 1 written, 0 not.
  virtual int write_backup();
  // The backup file name: sync-root + "backup_" + sequence.
  virtual String backup_name() const;

  // References. Release destroys the item when the count reaches 0. Thread-safe.
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  int References() const { return refs_.load(std::memory_order_acquire); }

  const unsigned char* Key() const { return reinterpret_cast<const unsigned char*>(this + 1); }
  int KeyLength() const { return keyAndForm_ >> 1; }
  // The key as text for log lines: "%.*s" with KeyLength() and KeyText().
  const char* KeyText() const { return reinterpret_cast<const char*>(this + 1); }
  Cache* Owner() const;
  ItemStore* Store() const {
    char* slot = const_cast<char*>(reinterpret_cast<const char*>(this)) + StoreSlot(KeyLength());
    if (keyAndForm_ & 1) return reinterpret_cast<ItemStore*>(slot);
    return *reinterpret_cast<ItemStore**>(slot);
  }
  int Sequence() const { return sequence_; }
  long Created() const { return created_; }
  int Lifetime() const { return lifetime_; }
  long LastOpen() const { return lastOpen_.load(std::memory_order_relaxed); }
  // Sets lastOpen to now and returns the previous value.
  long Touch(long now) { return lastOpen_.exchange(now, std::memory_order_relaxed); }

  // The accessLock hold of an open handle: taken by the open, shared for a
  // reader and exclusive for a writer, queueing on the item and giving back the
  // cache's indexLock in one step (p_releasing); given back by the handle's
  // close. The hold belongs to the handle, across calls, where the lock analysis
  // cannot follow it: these two are the only places that take and give it.
  // 0 when held; -1 when the wait ran out or was interrupted (errno says which).
  int HoldForHandle(bool shared, RwLock& indexLock, const ItemWait& wait)
      RELEASE_GENERIC(indexLock);
  void ReleaseHandleHold();

  // Fields in declaration order, packed (no padding between them).
  // Guarded by the cache's indexLock.
  DepLink* deps = nullptr;  // record names, newest first (caches with hashing)
  // Reader/writer lock of the item's data: shared by readers, exclusive for a writer.
  Semaphore accessLock{1, 0};

  CacheItem(const CacheItem&) = delete;
  CacheItem& operator=(const CacheItem&) = delete;

 protected:
  // embedded: the store lives in the item's allocation (else a pointer to it does).
  CacheItem(Cache* cache, int keyLength, bool embedded, int sequence, long now, int lifetime);
  virtual ~CacheItem();

 private:
  std::atomic<int> refs_{1};
  const int lifetime_;          // the cache's lifetime at creation, seconds
  std::atomic<long> lastOpen_;  // creation or latest open
  const long created_;
  // The key length times 2, plus 1 when the store is embedded.
  const int keyAndForm_;
  const int sequence_;  // names the disk file and the backup file

 public:
  // Pending backup operation: BackupNone, BackupWrite or BackupPurge (CacheOwner.h).
  // Changed by the owner's backup queue under its own lock.
  std::atomic<int> backupState{0};
  int depCount = 0;  // guarded by the cache's indexLock

  // Guarded by the cache's indexLock held exclusively, or held shared together
  // with the cache's LRU lock (a read open's move to the newest end).
  CacheItem* lruNewer = nullptr;  // LRU neighbour towards the newest end
  CacheItem* lruOlder = nullptr;  // LRU neighbour towards the oldest end
  // The key bytes and a zero byte follow the object; then, at StoreSlot, the
  // store (owned; it knows the owning cache): the store itself when embedded,
  // else a pointer to it.

 private:
  static size_t StoreSlot(int keyLength) {
    size_t end = sizeof(CacheItem) + static_cast<size_t>(keyLength) + 1;
    return (end + alignof(void*) - 1) / alignof(void*) * alignof(void*);
  }
};

}  // namespace corvane
