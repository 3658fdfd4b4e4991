// SyncCache: a cache that can fill itself from the cache of the same name on a peer
// daemon, serve its own items to a peer, and come back from its backup files.
//
// The cache engine declares these operations and refuses them; SyncCache completes
// them. The daemon builds every configured cache as a SyncCache, registers the two
// session commands below, and implements SyncDaemon, through which a finished
// synchronization reports back.
//
// Synchronization exchange, per item (R requester, S server, one record a line):
//   S: token  — R: int 2 (take it) or int 0 (decline)
//   taken, content 1 or 2: S: chunks, each acknowledged, then always the end marker;
//                          R: int total stored
//   taken, content 1 or 3: S: int count, count names; R: int added (when count > 0)
// A declined item costs nothing more. S reads the answer for every content and sends
// an item whose data it cannot read at once (a writer holds it) with result
// CacheLocked, which R declines. S sends as many tokens as its count said: a place
// left by items purged during the exchange is a token without a key, CacheNA.
//
// A daemon never synchronizes a cache from itself (its own port, at a loopback
// address or name or an address of this machine): the request is refused with a log
// line, and a cache whose start-up names itself starts without its peer's data.
//
// Thread safety: every operation is thread-safe. serve_sync holds no cache lock
// while it talks to the requester: it takes a reference to one item at a time (under
// indexLock, shared, for the look-up only), so a silent requester delays no writer
// or reader of the cache. The receive side takes the cache's locks per item.
#pragma once

#include "cache/Cache.h"

namespace corvane {

class RecordStream;
struct BackupRecord;

// What a synchronization asks of the daemon when it ends.
class SyncDaemon {
 public:
  virtual ~SyncDaemon() = default;
  // The end of a synchronization of cache: result points at its outcome, or is null
  // when no session could be bound on the peer (error: the error number).
  virtual void deferred_init_done(Cache* cache, const void* result, int error) = 0;
  // The TCP port the daemon serves, which a synchronization must not name on this
  // machine; 0 when it has none (or it is not known yet). Thread-safe.
  virtual int serving_port() { return 0; }
};

class SyncCache : public Cache {
 public:
  explicit SyncCache(const char* name = nullptr, int syncPort = 7175);
  SyncCache(const char* name, const Cache& base);

  // Queues a synchronization from site:port on the site's peer queue. Returns
  // Started (serve now), Deferred (warm: the cache is Pending until the daemon's
  // deferred_init_done) or Failed ("Cannot find machine", unknown site). A site
  // that is this daemon (names_this_daemon) is not asked: Started, the cache serves
  // without its data.
  InitResult start_sync(const String& site, int port, int content, int mode, int type) override;
  // True, with the log line "Refused synchronization ...", when site:port is this
  // daemon: port is the daemon's serving port and the site a loopback name, a
  // loopback address or an address of this machine (by name, any address it
  // resolves to). A site that does not resolve is not this daemon.
  bool names_this_daemon(const String& site, int port);
  // Server side: sends every item (in key order) with its data and dependency names.
  // 1 when the exchange went through, 0 when the stream broke.
  int serve_sync(RecordStream& stream, int content) override;
  // Requester side, after the request record: receives the items. The last item's
  // result (0 when the stream broke).
  int receive_sync(RecordStream& stream, int content, int mode) override;
  int receive_item(RecordStream& stream, CorvaneToken& token, int content) override;
  int decline_item(RecordStream& stream) override;
  // Restores the backup files of the sync-root (see replication/Backup.h): false when
  // the sync-root cannot be listed or a file cannot be read or stored. Sets the item
  // sequence so that new items are numbered above every restored file.
  bool restore_backups() override;

  // Skipped: not this cache's (the file stays); Dropped: nothing can be restored
  // from it (data file gone or torn, no room): the restore deletes the file.
  enum RestoreOutcome { RestoreFailed = 0, Restored = 1, RestoreSkipped = 2, RestoreDropped = 3 };
  // One file of the sync-root; dumpId and key get the record's.
  RestoreOutcome restore_file(const String& file, int& dumpId, ByteString& key);
  // Makes the item of a decoded record, its data read from stream (memory items).
  RestoreOutcome insert_restored(const BackupRecord& record, RecordStream& stream);

  // The daemon that hears about finished synchronizations: the owner when it is a
  // SyncDaemon, else a built-in one that applies the same state rules quietly.
  SyncDaemon* sync_daemon();

 private:
  // Receives the item's data into a new item, or drains it when none can be made.
  int receive_data(RecordStream& stream, CorvaneToken& token);
  int receive_dependencies(RecordStream& stream, const CorvaneToken& token);
};

// Session command 23 (HandleSynchronize) on `cache`: reads the content, serves the
// items. Returns serve_sync's result (0 ends the connection).
int handle_synchronize(RecordStream& stream, Cache* cache);
// Session command 21 (ApiSynchronize): reads site, port, mode, content and type,
// starts the synchronization of `cache` and replies int 0, 1, 3, or 2 when refused.
// Returns 1 for a valid request, 0 otherwise.
int api_synchronize(RecordStream& stream, Cache* cache);
// Writes the backup file of item (the CacheOwner hook): 1 written, 0 not (logged,
// except when the item was busy: a writer holds it or waits for it; the item is
// never waited for). A retry is the caller's to queue.
int write_backup_file(CacheItem& item);

}  // namespace corvane
