// BackupQueue: the daemon's queue of pending backup writes and purges of the items
// of disk-sync caches, and its drain.
//
// The cache engine asks for a backup through CacheOwner::queue_backup whenever a
// disk-sync item changes or leaves its cache; the periodic backup thread drains the
// queue every sync-interval, writing each queued item's backup file (through the
// item's write_backup) or deleting the file of each purged one.
//
// Invariants:
//   - An item is in the queue at most once, and then the queue holds one reference
//     on it. Its backupState says what is pending: BackupWrite or BackupPurge while
//     it is queued (or taken by a drain that has not reached it yet), BackupNone
//     when nothing is.
//   - A queued write can turn into a purge; a queued purge never turns back into a
//     write (the item has left its cache; its data is gone).
//   - Nothing is queued before start() (the end of the daemon's start-up): the
//     restore at start-up fills the caches from their backup files and must not
//     write them all back.
//   - A write that fails is queued again once, by the drain, to be retried at the
//     next drain.
//
// Lock: lock_ (a Semaphore, count 1) guards items_ and the backupState of every
// item. It is taken alone and never held while waiting for anything else: add() is
// called with cache locks held (the cache's indexLock, or an item's accessLock), so
// nothing that holds lock_ may wait for a cache lock. The drain takes each item's
// pending operation under lock_ and writes or deletes its file with lock_ released.
//
// Ownership: the queue owns one reference per queued item; drain() releases it once
// the operation is done, discard() and the destructor release those still queued.
//
// Thread safety: add(), length() and drain() are thread-safe; drains run on one
// thread at a time (the periodic backup thread; tests call it directly).
#pragma once

#include <atomic>
#include <vector>

#include "threads/Thread.h"

class CacheItem;

class BackupQueue {
 public:
  BackupQueue() = default;
  ~BackupQueue();
  BackupQueue(const BackupQueue&) = delete;
  BackupQueue& operator=(const BackupQueue&) = delete;

  // From now on add() queues (the daemon's start-up has ended).
  void start() { started_.store(1, std::memory_order_release); }
  int started() const { return started_.load(std::memory_order_acquire); }

  // Queues a backup write (op BackupWrite) or purge (op BackupPurge) of item, taking
  // a reference when the item was not queued yet. Does nothing before start().
  void add(CacheItem* item, int op);
  // Entries waiting in the queue.
  int length();
  // Takes every queued item and carries out its pending operation: logs
  // "Backup [write|purge] ..." (flag 1), then writes the backup file or deletes it.
  // Items queued meanwhile wait for the next drain.
  void drain();
  // Empties the queue without carrying anything out, releasing its references (the
  // daemon, before it deletes the caches the items belong to).
  void discard();

 private:
  std::atomic<int> started_{0};
  Semaphore lock_{1, 0};
  std::vector<CacheItem*> items_ GUARDED_BY(lock_);  // one reference each
};
