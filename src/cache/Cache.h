// Cache: one named store of keyed data items.
//
// A cache holds its items in a key index (a B-tree in key order: shorter keys
// first, equal lengths by unsigned bytes) and in an LRU list (newest end: items
// just created, read or found by a query-write; oldest end: where the purge for
// room and the expiration sweep start). Every current item is in both, or in
// neither once purged. Items are reference counted (CacheItem.h): the index, the
// list, each open handle and a pending backup hold one reference each, so a purged
// item that a session still has open stays usable until that handle is closed,
// and its space comes back only then.
//
// Lock order (indexLock and spaceLock are RwLocks, statsLock and an item's
// accessLock Semaphores, lruLock_ a ShortLock; all private, indexLock reached
// from outside through IndexLock()):
//   accessLock (an item's) -> indexLock -> spaceLock; indexLock (shared) ->
//   lruLock_; an item's reference count last; statsLock is never held together
//   with another cache lock.
//   indexLock and spaceLock are held for a few microseconds on every write
//   open, so they pass to whichever thread finds them free (RwLock: no hand-off
//   through sleeping waiters; waiting writers keep new readers out, a writer's
//   release lets the waiting readers in first). Only accessLock is first come,
//   first served: an item's readers and writers are served in arrival order.
//   No thread waits for an accessLock while holding indexLock: OpenItem queues on
//   the item's accessLock and releases indexLock in one step (p_releasing). The
//   dependency operations take no accessLock at all (the session calling them
//   may hold the item open).
//
// indexLock guards the index, its cursor, the LRU list, the DependencyTable and
// the items' dependency lists. Exclusive: OpenItem for writes and query-writes
// (until queued on the item), PurgeKey, Clear, Expire, the dependency
// operations, replication receive. Shared: OpenItem for reads, QueryKey,
// QueryAll, VisitItems (each with its own cursor). A read open moves its item to
// the newest end of the LRU list, so the list changes under shared indexLock
// too: such a move also holds lruLock_, which only shared holders take (an
// exclusive holder of indexLock excludes them all). spaceLock guards the
// six space gauges (they are atomics so that readers need no lock). statsLock
// guards the statistics thread's state and the reading and resetting of the event
// counters; the counters themselves are relaxed atomics incremented without a lock.
// The fields and functions below say which lock they need in their types
// (GUARDED_BY, REQUIRES: threads/ThreadSafety.h); the rules the attributes cannot
// state (either lock of the LRU list, the gauges' lock-free reads) stay in prose.
//
// Failures are results: CacheResult values, null handles, booleans; nothing throws.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "btree/BTrees.h"
#include "cache/CacheClock.h"
#include "cache/CacheConfig.h"
#include "cache/CacheItem.h"
#include "cache/CacheOwner.h"
#include "corvane/types.h"
#include "threads/Thread.h"
#include "util/ByteString.h"
#include "util/String.h"
#include "util/TraceFlags.h"

namespace corvane {

class CommandTable;
class DependencyTable;
class DiskStore;
class HostRecord;
class ItemHandle;
class ItemStore;
class Logger;
class MemoryStore;
class RecordStream;
struct ItemInfo;
struct RecordEntry;

// A key as the index looks it up: bytes and length, not owned.
struct ItemKey {
  const void* bytes;
  int length;
};

struct ItemKeyTraits {
  using Record = CacheItem;
  using Key = ItemKey;
  static int compare(const CacheItem* item, const ItemKey& key) {
    return compare_keys(item->Key(), item->KeyLength(), key.bytes, key.length);
  }
  static uint64_t rank(const ItemKey& key) { return BTreeRank::bytes(key.bytes, key.length); }
  static uint64_t rank(const CacheItem* item) {
    return BTreeRank::bytes(item->Key(), item->KeyLength());
  }
};

using ItemIndex = BTree<ItemKeyTraits>;
using ItemCursor = BTreeCursor<ItemKeyTraits>;

// The twenty counters of a cache, in their declaration order. Gauges change under
// spaceLock (sessions: by the session layer); event counters are incremented with
// Count() from any thread; item sequence changes under indexLock.
struct CacheCounters {
  std::atomic<int> memoryUsed{0};
  std::atomic<int> diskUsed{0};
  std::atomic<int> memoryFree{0};
  std::atomic<int> diskFree{0};
  std::atomic<int> memoryItems{0};
  std::atomic<int> diskItems{0};
  std::atomic<int> itemSequence{0};
  // The twelve event counters, contiguous, in statistics order.
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> closes{0};
  std::atomic<int> readOpens{0};
  std::atomic<int> readHits{0};
  std::atomic<int> writeOpens{0};
  std::atomic<int> writeHits{0};
  std::atomic<int> queryWriteOpens{0};
  std::atomic<int> queryWriteHits{0};
  std::atomic<int> inits{0};
  std::atomic<int> terms{0};
  std::atomic<int> purges{0};
  // Running sessions (+1 when a session starts serving the cache, -1 when it ends).
  std::atomic<int> sessions{0};
};

// A hold on the lock file of a directory a cache writes to (its root, its
// sync-root): an advisory lock (flock) on "<dir>.corvane.lock", which names the
// holder's pid. The holds of one process on one directory share one lock, so the
// caches of a daemon may share a root; another process finds it locked. Released
// with the last hold (the daemon's caches live as long as the process). See
// CacheStartup.cpp.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock() { release(); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  enum Outcome { Taken, Busy, Unwritable };
  // Takes a hold on dir (ending in "/"). Busy: another process holds it (holder:
  // its pid, 0 when unknown). Unwritable: no file can be created there (error:
  // errno). A hold already taken is given back first.
  Outcome take(const String& dir, int& holder, int& error);
  // Busy when another process holds dir's lock, else Taken (nothing is held or
  // created: for a root the cache stores nothing in).
  static Outcome probe(const String& dir, int& holder);
  void release();
  bool held() const { return slot_ >= 0; }

  static constexpr const char* kFileName = ".corvane.lock";

 private:
  int slot_ = -1;  // the process-wide table's entry
};

// Adds 1 (or n) to a counter; relaxed: counters order nothing.
inline void Count(std::atomic<int>& counter, int n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}
inline int Read(const std::atomic<int>& counter) { return counter.load(std::memory_order_relaxed); }

class Cache : public CacheConfig {
 public:
  // A cache with the default settings (see CacheConfig).
  explicit Cache(const char* name = nullptr, int syncPort = 7175);
  // A cache whose settings are copied from base (sync-root empty, own runtime).
  Cache(const char* name, const CacheConfig& base);

  // Owner (the daemon) and clock; set before Initialize. Both must outlive the
  // cache. Null restores the default (no owner; the system clock).
  void SetOwner(CacheOwner* owner);
  CacheOwner& Owner() const { return *owner_; }
  void SetClock(const CacheClock* clock);
  long Now() const { return clock_->now(); }

  // ---- Virtual operations, in slot order -------------------------------------

  // Writes the statistics "Termination" line if a statistics file is open, stops
  // and waits for the cache's threads, releases the index (not the items' data:
  // remaining items are released with their references) and the locks.
  ~Cache() override;

  // Start-up: checks and empties the root, opens the transaction log, checks the
  // free space, builds the command table, sets the gauges, restores or
  // synchronizes by sync-type, starts the expiration and statistics threads.
  // A cache configured "caching = no" (Inactive) that starts well returns
  // StartedInactive. Call once, before any session uses the cache.
  virtual InitResult Initialize();
  // True for code 0, and for 0 < code < 24 when a handler is registered.
  virtual bool IsValidCommand(int code) const;
  // Logs the "Dispatching" line and runs the handler registered for code.
  virtual int DispatchCommand(int code, RecordStream& stream, HostRecord* host, void* session);

  // Finds the item for token.key and opens it as token.disposition asks (CacheRO,
  // CacheWO, CacheWOQ). Fills token.result, length and the three times; a
  // CacheWOQ that finds nothing becomes CacheWO. Returns the open handle, or null
  // when nothing was opened (token.result says why; an invalid disposition leaves
  // it untouched). The caller closes the handle with CloseItem. Blocks while a
  // writer holds the item (readers and query-writes), as `wait` allows: when the
  // wait runs out or is interrupted, nothing is opened and token.result is
  // CacheLocked. Never blocks for readers (writers). Thread-safe.
  virtual ItemHandle* OpenItem(CorvaneToken& token, const ItemWait& wait = ItemWait());
  // Closes and destroys the handle (see ItemHandle.h). Thread-safe.
  virtual void CloseItem(ItemHandle* handle);
  // Removes the item with token's key, if any. Thread-safe.
  virtual void PurgeKey(const CorvaneToken& token);

  // Dependencies (cache with hashing). AddDependency returns CacheFound (tie added,
  // or there already), CacheNo (no such key) or CacheNoHashing. Thread-safe.
  virtual int AddDependency(const void* key, int keyLength, const char* record);
  virtual void DeleteDependency(const void* key, int keyLength, const char* record);
  // With invalidate: purges every item depending on record and returns their keys
  // (newest dependency first). Without: only lists them. Writes its transaction
  // log lines. Thread-safe.
  virtual ByteStringList InvalidateRecord(const char* record, bool invalidate);

  // The twelve event counters; with reset, sets them to 0. Thread-safe.
  virtual CacheStats GetStatistics(bool reset);
  // Removes every item. Thread-safe.
  virtual void Clear();
  virtual bool HasHashing() const { return depTable_ != nullptr; }
  virtual int MemoryUsed() const { return Read(counters.memoryUsed); }
  virtual int DiskUsed() const { return Read(counters.diskUsed); }
  virtual int MemoryItems() const { return Read(counters.memoryItems); }
  virtual int DiskItems() const { return Read(counters.diskItems); }
  // Bytes of the keys of the cache's items and of the record names they depend on
  // (each name once): what key-mem-size bounds (KeyBudget). Beside the data gauges,
  // which count data bytes only. Read without a lock.
  long long KeyNameBytes() const;
  virtual CacheState State() const { return state.load(); }
  virtual bool IsActive() const { return state.load() == Active; }
  virtual bool IsInactive() const { return state.load() == Inactive; }
  virtual bool IsPending() const { return state.load() == Pending; }
  virtual void SetPending() { state.store(Pending); }
  virtual void SetActive() { state.store(Active); }
  // State Inactive, then StopStatistics. Every statistics thread of the cache
  // that has not ended (the running one, and any an earlier stop told to end) is
  // joined to `done` here and leaves it once its closing line is written, as its
  // last act. `done` may be null.
  virtual void Deactivate(Completion* done);

  // Space accounting. Free*/Realloc* are called by the stores only.
  virtual void FreeMemory(int n);
  virtual void FreeDisk(int n);
  virtual void ReallocDisk(int n);
  virtual void ReallocMemory(int n);

  // Synchronization with a peer cache. Declared here and completed by the
  // replication layer (override in a derived cache); the defaults refuse (0).
  virtual int serve_sync(RecordStream& stream, int content);
  virtual int receive_sync(RecordStream& stream, int content, int mode);
  // Start-up synchronization: asks the owner (CacheOwner::start_sync).
  virtual InitResult start_sync(const String& site, int port, int content, int mode, int type);
  virtual int SyncType() const { return syncType; }
  virtual const String& SyncRoot() const { return syncRoot; }

  // Reserve n bytes of memory / disk, purging least recently used items of the
  // same kind when room is short. Returns n, or 0 when refused. Called with
  // indexLock held exclusively (the purges change the index).
  virtual int AllocMem(int n) REQUIRES(indexLock);
  virtual int AllocDisk(int n) REQUIRES(indexLock);
  // The store for a new item of token.length bytes: memory if it may and fits,
  // else disk; null when neither. Called with indexLock held exclusively.
  virtual ItemStore* AllocateStore(const CorvaneToken& token) REQUIRES(indexLock);
  virtual MemoryStore* AllocateMemoryStore(int size) REQUIRES(indexLock);
  virtual DiskStore* AllocateDiskStore(int size) REQUIRES(indexLock);
  // Makes room for n more bytes of keys and record names within KeyBudget, purging
  // least recently used items (never `keep`). False, purging nothing, when n alone
  // exceeds the budget; false also when the other items' purge is not enough.
  // indexLock held exclusively.
  bool ReserveKeyBytes(long long n, const CacheItem* keep) REQUIRES(indexLock);
  // Removes item from the index and the LRU list (dropping their references),
  // detaches it from its records except `record`, marks it for backup purge, and
  // counts a purge. Called with indexLock held exclusively; positions the cache's
  // cursor itself. An item that is not current (already purged) is left alone.
  virtual void PurgeItem(CacheItem* item, const RecordEntry* record) REQUIRES(indexLock);

  // Start-up steps.
  virtual long long FreeDiskSpace(const char* path);
  virtual bool CheckRoot(String& path);
  virtual bool ClearRoot(const String& path);

  // Expiration: one sweep; the thread body; the thread start (its result).
  virtual void Expire();
  virtual void ExpirationLoop();
  virtual int StartExpirationTimer();

  // Replication receive of one item (requester side); defaults refuse (0).
  virtual int receive_item(RecordStream& stream, CorvaneToken& token, int content);
  virtual int decline_item(RecordStream& stream);
  // Restores the backup files at start-up: asks the owner
  // (CacheOwner::restore_backups).
  virtual bool restore_backups();

  // Appends one data line to the statistics file `file` (opened, with its
  // opening line, when null). The statistics thread passes its own file.
  virtual void WriteStatistics(FILE*& file);
  // The statistics thread body for one run (see CacheStatistics.cpp).
  virtual void StatisticsLoop(void* run);

  virtual bool InitTransactionLog();
  // The transaction-log line of an open; found: an item was found or made (its
  // size is token.length).
  virtual void LogOpen(const CorvaneToken& token, bool found);

  // ---- Outside the table ------------------------------------------------------

  // The description of the item with token's key, or null. Thread-safe.
  std::unique_ptr<ItemInfo> QueryKey(const CorvaneToken& token);
  // Appends one description per item, in key order. Thread-safe.
  void QueryAll(std::vector<ItemInfo>& list);
  // Starts the statistics thread (interval != 0 replaces stat-interval) unless it
  // runs or the interval is not positive; stops it. Thread-safe.
  void StartStatistics(int interval);
  void StopStatistics();
  bool StatisticsRunning();
  int StatisticsInterval();

  // Calls begin(count) and then each(item) for every item in key order, with
  // indexLock held shared for the whole walk. Stops when a
  // callback returns false. Thread-safe; the callbacks must not enter the cache
  // exclusively.
  void VisitItems(const std::function<bool(int count)>& begin,
                  const std::function<bool(CacheItem& item)>& each);
  // The item that follows `after` in key order (the first item when after is null),
  // with a reference taken for the caller, who releases it; null past the last.
  // indexLock is held (shared) for the look-up only, so a walk can send each item
  // with no cache lock held (replication send). `after` is a referenced item, current
  // or not: the walk goes on from its key. Thread-safe.
  CacheItem* ReferenceNext(const CacheItem* after);
  // Puts an item with the given store into the cache under sequence `sequence`
  // (restore and replication), replacing an item of the same key. The cache takes
  // the store. Thread-safe. Returns the item (owned by the cache), or null when
  // the index cannot take it (out of memory): the store is then freed and no
  // item of that key is left.
  CacheItem* AdoptItem(const void* key, int keyLength, ItemStore* store, int sequence);

  // The transaction log (never null). Lines pass while its mask holds
  // TranLogMask; InitTransactionLog attaches its file.
  Logger* TransactionLog() const { return tranLogger_.get(); }
  // Writes one transaction-log line (flag TranLogFlag) when logging is on. The
  // line forms are in cache/TranLog.h.
  void TranLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  static constexpr int TranLogFlag = D_TRANLOG;
  static constexpr int TranLogMask = D_TRANLOG | D_NO_STAMP;
  // The session command table (filled by Initialize through the owner).
  CommandTable& Commands() { return *commands_; }

  // The number of items and the checks the tests use.
  int ItemCount();
  // Verifies the index and the LRU list hold the same items in a valid order and
  // that the gauges add up; false with a message on standard error otherwise.
  bool CheckInvariants();

  // The cache's counters: event counters are counted (Count) by the sessions
  // and the cache, gauges are read anywhere and changed by the cache only.
  CacheCounters& Counters() { return counters; }
  const CacheCounters& Counters() const { return counters; }
  // indexLock, for the layers that walk or fill the cache from outside
  // (replication, restore) and for tests. What it guards, and its lock order: above.
  RwLock& IndexLock() RETURN_CAPABILITY(indexLock) { return indexLock; }

 private:
  friend class ItemHandle;
  struct StatsRun;

  void Init();
  // The steps of Initialize (which keeps adopted data files when they fail).
  InitResult StartSteps();
  // Start-up: locks the root (and the sync-root of a disk-sync cache) and checks
  // that it is writable; false (logged) when the cache must not start.
  bool LockDirectories();
  // The next item sequence number: counting up, from INT_MAX back to 1, skipping
  // the numbers still in use after a wrap. indexLock held exclusively.
  int NextSequence() REQUIRES(indexLock);
  // The numbers of the current items and of the item and backup files on disk,
  // sorted (taken at a wrap of the sequence).
  void CollectSequencesInUse() REQUIRES(indexLock);
  // indexLock held exclusively.
  CacheItem* FindLocked(const void* key, int keyLength) REQUIRES(indexLock);
  void LruPushNewest(CacheItem* item) REQUIRES(indexLock);
  void LruUnlink(CacheItem* item) REQUIRES(indexLock);
  void LruMoveNewest(CacheItem* item) REQUIRES(indexLock);
  // The one change of the LRU list under indexLock held shared: lruLock_ keeps
  // the other shared holders out.
  void LruMoveNewestShared(CacheItem* item) REQUIRES_SHARED(indexLock) REQUIRES(lruLock_);
  int AllocSpace(int n, bool memory) REQUIRES(indexLock);
  // FreeMemory/FreeDisk and ReallocMemory/ReallocDisk, for memory or disk.
  void ReturnSpace(int n, bool memory);
  void ReduceSpace(int n, bool memory);
  // A CacheRO open: takes indexLock shared.
  ItemHandle* OpenForRead(CorvaneToken& token, const ItemWait& wait);
  // Item open with indexLock held on entry, in either mode (released inside).
  ItemHandle* OpenFound(CorvaneToken& token, CacheItem* item, bool queryHit, const ItemWait& wait)
      RELEASE_GENERIC(indexLock);
  // Fills the token for an open of item at `now` and stamps the item's last open.
  void Opened(CorvaneToken& token, CacheItem* item, long now, bool reader);
  // Purges item if the index still holds it for its key; takes indexLock.
  void PurgeIfCurrent(CacheItem* item);
  // Creates the item for key with store and puts it in the index and at the
  // newest end of the LRU list; the item, or null (with the store freed) when
  // the index cannot take it.
  CacheItem* InsertLocked(const void* key, int keyLength, ItemStore* store, int sequence)
      REQUIRES(indexLock);
  // The close of a handle (called by ~ItemHandle): backup mark or purge of an
  // empty write.
  void ItemClosed(CacheItem* item, int disposition);
  // Asks the owner for a backup write of a writer's item at its close, when the
  // item is still current (disk-sync caches). Takes indexLock shared.
  void MarkWrittenItem(CacheItem* item);
  // Asks the owner for a backup write of item after a change of its dependency
  // names (disk-sync caches). indexLock held exclusively.
  void MarkDependenciesChangedLocked(CacheItem* item) REQUIRES(indexLock);
  void StopStatisticsWith(Completion* done);
  // The end of a run (its thread's last act, or a thread that could not start):
  // takes it out of statsRuns_ and leaves its completions.
  void EndStatisticsRun(StatsRun* run);
  static void StatisticsThread(void* run);
  static void ExpirationThread(void* cache);
  void WriteClosingLine(FILE*& file);

  // Constant after Initialize.
  DirectoryLock rootLock_;
  DirectoryLock syncRootLock_;
  CacheOwner* owner_;
  const CacheClock* clock_;
  std::unique_ptr<Logger> tranLogger_;
  std::unique_ptr<CommandTable> commands_;

  RwLock indexLock;
  RwLock spaceLock;
  Semaphore statsLock{1, 0};
  CacheCounters counters;
  // Key bytes of the items in the index; changed under indexLock held exclusively
  // (one writer: a plain load and store), read anywhere.
  std::atomic<long long> keyBytes_{0};
  void AddKeyBytes(long long n) REQUIRES(indexLock) {
    keyBytes_.store(keyBytes_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // After a wrap of the sequence: the numbers in use then, skipped until the
  // sequence has passed the highest (then emptied).
  std::vector<int> sequencesInUse_ GUARDED_BY(indexLock);

  ItemIndex index_ GUARDED_BY(indexLock){64};
  // Exclusive holders only; shared ones use a cursor of their own.
  ItemCursor cursor_ GUARDED_BY(indexLock){index_};
  // Guarded by indexLock held exclusively, or shared together with lruLock_
  // (LruMoveNewestShared): the attribute states the first rule.
  CacheItem* lruNewest_ GUARDED_BY(indexLock) = nullptr;
  CacheItem* lruOldest_ GUARDED_BY(indexLock) = nullptr;
  ShortLock lruLock_;  // held for a list move only: never fair, never queued
  // Owned; present with hashing (set at Initialize).
  DependencyTable* depTable_ PT_GUARDED_BY(indexLock) = nullptr;

  StatsRun* statsRun_ GUARDED_BY(statsLock) = nullptr;  // the running thread's run, or null
  // Every run whose thread has not ended, newest first: the running one and those
  // told to stop that have not written their closing line yet.
  StatsRun* statsRuns_ GUARDED_BY(statsLock) = nullptr;

  // The expiration thread: it waits on expireWake_ for check-expiration ms
  // between sweeps; the destructor sets expireStop_, wakes it and waits for
  // expireDone_.
  std::atomic<bool> expireStop_{false};
  std::atomic<bool> expireRunning_{false};
  Signal expireWake_;
  Signal expireDone_;
};

}  // namespace corvane
