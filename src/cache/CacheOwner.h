// CacheOwner: what the cache engine asks of the program that holds its caches.
//
// The engine sits below the daemon, the session commands and the replication code
// and must not include them; the daemon implements this interface instead and
// hands it to each cache (Cache::SetOwner). Every operation has a default that
// keeps a cache usable on its own (tests, tools): no backup queue, no session
// commands, cold starts instead of synchronization, nothing to restore.
//
// Thread safety: queue_backup and write_backup are called from session, expiration
// and backup threads with cache locks held (see each), so they must not take any
// lock of the calling cache. The others run on the daemon's main thread during
// Initialize.
#pragma once

#include "util/String.h"

namespace corvane {

class Cache;
class CacheItem;
class CommandTable;

// Result of a cache's start-up.
enum InitResult {
  Started = 0,          // serving; the daemon makes it Active
  Deferred = 1,         // waits for a synchronization; the daemon makes it Pending
  StartedInactive = 2,  // started but not serving; the daemon leaves it Inactive
  Failed = 3,           // cannot start; the daemon destroys it
};

// Pending backup operations of an item (CacheItem::backupState).
enum { BackupNone = 0, BackupWrite = 1, BackupPurge = 2 };

class CacheOwner {
 public:
  virtual ~CacheOwner() = default;

  // Queues `item` for a backup write (op BackupWrite) or purge (op BackupPurge);
  // called only for caches whose sync-type is disk. The owner takes its own
  // reference (item->AddRef()) when it keeps the item. Called with the cache's
  // indexLock held (a purge; a write after a dependency change) or with the
  // item's accessLock held exclusively and indexLock shared (a write at a
  // writer's close), so it must
  // guard its queue with a lock of its own and must not wait for the item's
  // accessLock. The backup write itself (write_backup) runs later, with no cache
  // lock held, and takes the accessLock shared, without waiting, to read the data.
  // Order: the engine asks for a write only while the item is current (in its
  // cache's index, under indexLock), and for a purge as the item leaves the
  // index; so for one item no write request of the engine follows its purge
  // request. A write request that comes after a purge request for the same item
  // all the same (the owner's own retries) must be ignored: its data is gone.
  // Default: nothing.
  virtual void queue_backup(CacheItem* item, int op);

  // Registers the session command handlers of `cache` into `table` (codes and
  // names of the session registry). Called once by Initialize. Default: none.
  virtual void register_commands(Cache& cache, CommandTable& table);

  // Starts the start-up synchronization of a warm or hot cache from its sync-site.
  // Returns Started (serve now), Deferred (wait for it) or Failed (unknown site).
  // Default: Started, so the cache serves at once, cold (no peer is asked).
  virtual InitResult start_sync(Cache& cache, const String& site, int port, int content, int mode,
                                int type);

  // Restores the backup files of a disk-sync cache from its sync-root during
  // Initialize. True when the restore succeeded. Default: true with nothing
  // restored, so the cache starts empty.
  virtual bool restore_backups(Cache& cache);

  // Writes the backup file of `item` (1 written, 0 not: failed, or the item was
  // busy, which it never waits for). Default: 1, nothing written.
  virtual int write_backup(CacheItem* item);
};

}  // namespace corvane
