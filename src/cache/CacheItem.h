// CacheItem: one keyed item of a cache.
//
// An item is reference counted. The key index, the LRU list, every open
// ItemHandle and a pending backup each hold one reference; the release that brings
// the count to 0 destroys the item, and with it its store, which gives the item's
// space back to the cache (ItemStore's destructor). So an item purged while a
// session has it open stays usable through that handle until the handle closes.
//
// Layout: one heap block (Create) holds, with no padding between them,
//   the CacheItem itself (56 bytes, no padding inside);
//   the store: a small memory store that was fresh at Create itself (embedded),
//     else a pointer to it;
//   the head of the item's record-name list, only for an item of a cache with
//     hashing (most caches have none);
//   the key length as 4 bytes, only for keys of 65535 bytes or more (shorter
//     ones fit the 16-bit field);
//   the key bytes and a zero byte;
//   an embedded store's data.
// Times are kept as unsigned 32-bit seconds (good until 2106); the accessors give
// them as long.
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
#include <cstdint>
#include <cstring>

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
  // A new item with one reference (the caller's) holding a copy of the key. The
  // item has a record-name list when the cache has hashing.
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

  const unsigned char* Key() const {
    return reinterpret_cast<const unsigned char*>(this) + KeyOffset(form_);
  }
  int KeyLength() const {
    if (!(form_ & kLongKey)) return keyLength_;
    uint32_t n;
    memcpy(&n, Key() - sizeof n, sizeof n);
    return static_cast<int>(n);
  }
  // The key as text for log lines: "%.*s" with KeyLength() and KeyText().
  const char* KeyText() const { return reinterpret_cast<const char*>(Key()); }
  Cache* Owner() const;
  ItemStore* Store() const {
    char* slot = const_cast<char*>(reinterpret_cast<const char*>(this + 1));
    if (form_ & kEmbedded) return reinterpret_cast<ItemStore*>(slot);
    return *reinterpret_cast<ItemStore**>(slot);
  }
  int Sequence() const { return sequence_; }
  long Created() const { return created_; }
  int Lifetime() const { return lifetime_; }
  long LastOpen() const { return lastOpen_.load(std::memory_order_relaxed); }
  // Sets lastOpen to now and returns the previous value.
  long Touch(long now) { return lastOpen_.exchange(Seconds(now), std::memory_order_relaxed); }

  // The item's record names, newest first; null when it has none, and always for
  // an item of a cache without hashing. Guarded by the cache's indexLock.
  DepLink* Deps() const {
    DepLink* const* slot = DepsSlot();
    return slot ? *slot : nullptr;
  }
  // The head of that list, for the dependency table; null when the item has no
  // list. Guarded by the cache's indexLock.
  DepLink** DepsSlot() {
    return const_cast<DepLink**>(static_cast<const CacheItem*>(this)->DepsSlot());
  }
  DepLink* const* DepsSlot() const {
    if (!(form_ & kDeps)) return nullptr;
    const char* slot = reinterpret_cast<const char*>(this + 1) + StoreBytes(form_);
    return reinterpret_cast<DepLink* const*>(slot);
  }

  // The data room of an embedded store, right behind the key (the store finds its
  // item with ItemOfEmbeddedStore).
  char* EmbeddedData() {
    return const_cast<char*>(reinterpret_cast<const char*>(Key())) + KeyLength() + 1;
  }
  static CacheItem* ItemOfEmbeddedStore(const ItemStore* store) {
    return reinterpret_cast<CacheItem*>(
        const_cast<char*>(reinterpret_cast<const char*>(store) - sizeof(CacheItem)));
  }
  // Bytes an embedded store object takes (ItemStore.cpp checks it).
  static constexpr size_t kEmbeddedStoreSize = 24;

  // The accessLock hold of an open handle: taken by the open, shared for a
  // reader and exclusive for a writer, queueing on the item and giving back the
  // cache's indexLock in one step (p_releasing); given back by the handle's
  // close. The hold belongs to the handle, across calls, where the lock analysis
  // cannot follow it: these two are the only places that take and give it.
  // 0 when held; -1 when the wait ran out or was interrupted (errno says which).
  int HoldForHandle(bool shared, RwLock& indexLock, const ItemWait& wait)
      RELEASE_GENERIC(indexLock);
  void ReleaseHandleHold();

  CacheItem(const CacheItem&) = delete;
  CacheItem& operator=(const CacheItem&) = delete;

 protected:
  CacheItem(int keyLength, uint8_t form, int sequence, long now, int lifetime);
  virtual ~CacheItem();

  // Fields in declaration order, packed (no padding between them or after them).
 public:
  // Reader/writer lock of the item's data: shared by readers, exclusive for a writer.
  Semaphore accessLock{1, 0};
  // Guarded by the cache's indexLock held exclusively, or held shared together
  // with the cache's LRU lock (a read open's move to the newest end).
  CacheItem* lruNewer = nullptr;  // LRU neighbour towards the newest end
  CacheItem* lruOlder = nullptr;  // LRU neighbour towards the oldest end

 private:
  std::atomic<int> refs_{1};
  const int lifetime_;              // the cache's lifetime at creation, seconds
  std::atomic<uint32_t> lastOpen_;  // creation or latest open, seconds
  const uint32_t created_;          // seconds
  const int sequence_;              // names the disk file and the backup file
  const uint16_t keyLength_;        // the key length, when shorter than kLongKeyLength
  const uint8_t form_;              // kEmbedded, kDeps, kLongKey

 public:
  // Pending backup operation: BackupNone, BackupWrite or BackupPurge (CacheOwner.h).
  // Changed by the owner's backup queue under its own lock.
  std::atomic<uint8_t> backupState{0};

 private:
  static constexpr uint8_t kEmbedded = 1;  // the store lives in the item's block
  static constexpr uint8_t kDeps = 2;      // the item has a record-name list
  static constexpr uint8_t kLongKey = 4;   // the key length is in the 4 bytes before the key
  static constexpr int kLongKeyLength = 0xffff;

  static uint32_t Seconds(long t) {
    return t < 0 ? 0 : t > long{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(t);
  }
  static size_t StoreBytes(uint8_t form) {
    return (form & kEmbedded) ? kEmbeddedStoreSize : sizeof(ItemStore*);
  }
  // Where the key starts, from the item's address: behind the store, the name
  // list's head and the long key length, each there or not (no branches: keys
  // are read on every comparison).
  static size_t KeyOffset(uint8_t form) {
    static_assert(kEmbedded == 1 && kEmbeddedStoreSize - sizeof(ItemStore*) == 16);
    static_assert(kDeps == 2 && sizeof(DepLink*) == 8);
    static_assert(kLongKey == 4 && sizeof(uint32_t) == 4);
    return sizeof(CacheItem) + sizeof(ItemStore*) + (form & kEmbedded) * 16u + (form & kDeps) * 4u +
           (form & kLongKey);
  }
};
static_assert(sizeof(CacheItem) == 56, "an item's fields leave no padding");

}  // namespace corvane
