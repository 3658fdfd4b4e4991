// BackupQueue: the daemon's queue of pending backup writes and purges of the items
// of disk-sync caches, and its drain.
//
// The cache engine asks for a backup through CacheOwner::queue_backup whenever a
// disk-sync item changes or leaves its cache; the periodic backup thread drains the
// queue every sync-interval, writing each queued item's backup file (through the
// item's write_backup) or deleting the file of each purged one.
//
// A key that stays in its cache always keeps a backup file of some version: the
// drain writes the queued writes first and deletes the files of purged items after,
// and the file of a purged item whose key is still present is kept (the item held
// as a deferred purge) until a drain has written the file of a newer version of
// that key, or the key has left the cache. A purged item without a file is
// released at once, so at most the versions that have files wait, about one per
// key. Holding the item also keeps a disk item's data file, which its backup names.
//
// Invariants:
//   - An item is in the queue or among the deferred purges at most once, and then
//     the queue holds one reference on it. Its backupState says what is pending:
//     BackupWrite or BackupPurge while it is queued (or taken by a drain that has
//     not reached it yet, or deferred), BackupNone when nothing is.
//   - A queued write can turn into a purge; a queued purge never turns back into a
//     write (the item has left its cache; its data is gone).
//   - Nothing is queued before start() (the end of the daemon's start-up): the
//     restore at start-up fills the caches from their backup files and must not
//     write them all back.
//   - A write that fails, or whose item is busy (a writer holds it: the drain never
//     waits for an item), is queued again by the drain, to be retried at the next.
//
// Locks: lock_ (a Semaphore, count 1) guards items_ and the backupState of every
// item. It is taken alone and never held while waiting for anything else: add() is
// called with cache locks held (the cache's indexLock, or an item's accessLock), so
// nothing that holds lock_ may wait for a cache lock. drainLock_ (a Mutex) makes
// drains one at a time and guards the deferred purges; it is held across a drain's
// file work and cache look-ups and is taken before lock_ and the cache locks, never
// while holding them.
//
// Ownership: the queue owns one reference per queued or deferred item; the drain
// releases it once the operation is done, discard() and the destructor release
// those still held.
//
// Thread safety: every operation is thread-safe; drains run one at a time.
#pragma once

#include <atomic>
#include <vector>

#include "threads/Mutex.h"
#include "threads/Thread.h"

namespace corvane {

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
  // Entries waiting in the queue (deferred purges not counted).
  int length();
  // Purges deferred because their key is present with no newer backup file yet.
  int deferred();
  // Takes every queued item and carries out its pending operation: logs
  // "Backup [write|purge] ..." (flag 1), writes the backup files, then deletes the
  // files of the purged items (see above). Items queued meanwhile wait for the next
  // drain. Does nothing after close().
  void drain();
  // The drain at shutdown: drains until the queue is empty (a few passes at most:
  // a write that keeps failing stays behind), then closes the queue so that no
  // later drain starts while the process ends.
  void drain_and_close();
  // Empties the queue and the deferred purges without carrying anything out,
  // releasing their references (the daemon, before it deletes the caches the items
  // belong to).
  void discard();

 private:
  void drain_locked() REQUIRES(drainLock_);

  std::atomic<int> started_{0};
  Semaphore lock_{1, 0};
  std::vector<CacheItem*> items_ GUARDED_BY(lock_);  // one reference each
  Mutex drainLock_;
  std::vector<CacheItem*> deferred_ GUARDED_BY(drainLock_);  // purges, one reference each
  bool closed_ GUARDED_BY(drainLock_) = false;
};

}  // namespace corvane
