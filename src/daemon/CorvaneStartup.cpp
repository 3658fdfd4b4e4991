// Cache start-up, the end of deferred starts, the backup queue and its drain, and
// the shutdown of every cache.
//
// The backup queue holds one reference on each queued item; an item is queued at
// most once (its backupState says what is pending), and a queued write can turn
// into a purge but a queued purge never back into a write.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "daemon/Corvane.h"
#include "util/Dprintf.h"

namespace {

void periodic_thread(void* daemon) { static_cast<Corvane*>(daemon)->periodic_loop(); }

const char* backup_word(int op) {
  switch (op) {
    case BackupWrite: return "write";
    case BackupPurge: return "purge";
    default: return "unknown";
  }
}

}  // namespace

void Corvane::run() {
  bool need_periodic = false;
  std::vector<Cache*> failed;
  for (Cache* c : caches_in_order()) {
    c->DumpSettings();
    if (c->SyncType() == SyncDisk) need_periodic = true;
    switch (c->Initialize()) {
      case Started:
        c->SetActive();
        break;
      case Deferred:
        Dprintf(1, "Deferred start cache %s.\n", c->name.c_str());
        cacheTableLock_.p();
        if (c->IsPending()) c->SetPending();
        cacheTableLock_.v();
        break;
      case StartedInactive:
        Dprintf(1, "Cache %s initialized but inactive.\n", c->name.c_str());
        break;
      case Failed:
        Dprintf(1, "Cannot start cache %s.  Deleting...\n", c->name.c_str());
        failed.push_back(c);
        break;
      default:
        break;
    }
  }
  for (Cache* c : failed) {
    remove_cache(c);
    delete c;
  }
  if (cache_count() == 0) {
    Dprintf(1, "No startable caches.  Exiting ...\n");
    fprintf(stderr, "No startable caches.  Check log for more information.  Exiting ...\n");
    exit(1);
  }
  String service = serviceName_;
  start_inet_service(port_, service.c_str());
  start_local_service(localName_.c_str());
  if (need_periodic) {
    int rc = start_thread(&periodic_thread, this, 0, 4);
    if (rc < 0) Dprintf(1, "Cannot start new backup thread. rc = %d\n", errno);
  }
  mark_started();
}

void Corvane::periodic_loop() {
  for (;;) {
    intervalTimer_->wait(syncInterval_);
    drain_backups();
  }
}

void Corvane::queue_backup(CacheItem* item, int op) {
  if (started_.load(std::memory_order_acquire) == 0) return;
  backupLock_.p();
  int pending = item->backupState.load(std::memory_order_relaxed);
  if (pending == BackupNone) {
    item->backupState.store(op, std::memory_order_relaxed);
    item->AddRef();
    backupQueue_.push_back(item);
  } else if (pending == BackupWrite && op == BackupPurge) {
    item->backupState.store(BackupPurge, std::memory_order_relaxed);
  }
  backupLock_.v();
}

int Corvane::backup_queue_length() {
  backupLock_.p();
  int n = static_cast<int>(backupQueue_.size());
  backupLock_.v();
  return n;
}

void Corvane::drain_backups() {
  std::vector<CacheItem*> work;
  backupLock_.p();
  work.swap(backupQueue_);
  backupLock_.v();
  for (CacheItem* item : work) {
    // Take the pending operation out in one step: a purge that comes after a write
    // was taken queues the item anew, so the file written now is deleted next time.
    backupLock_.p();
    int op = item->backupState.load(std::memory_order_relaxed);
    if (op == BackupWrite) item->backupState.store(BackupNone, std::memory_order_relaxed);
    backupLock_.v();
    String dumpId = item->backup_name();
    Dprintf(1, "Backup [%s] cache = %s dump_id = %s key = %.*s keylen = %d\n", backup_word(op),
            item->Owner()->name.c_str(), dumpId.c_str(), item->KeyLength(), item->KeyText(),
            item->KeyLength());
    if (op == BackupWrite) {
      if (item->write_backup() == 0) queue_backup(item, BackupWrite);
    } else if (op == BackupPurge) {
      unlink(dumpId.c_str());
    }
    item->Release();
  }
}

void Corvane::deferred_init_done(Cache* cache, const void* result, int error) {
  if (cache == nullptr) return;
  cacheTableLock_.p();
  if (result != nullptr || cache->SyncType() == SyncHot) {
    if (cache->IsInactive()) {
      Dprintf(1, "Deferred initialization not completed because cache %s is marked inactive.\n",
              cache->name.c_str());
    } else {
      cache->SetActive();
      if (result != nullptr)
        Dprintf(1, "Deferred initialization complete.  Cache %s started.\n", cache->name.c_str());
      else
        Dprintf(1, "Optional deferred initialization failed.  Cache %s started cold.\n",
                cache->name.c_str());
    }
  } else {
    Dprintf(1, "Deferred initialization failed.  Cache %s deactivated. Init errno = %d\n",
            cache->name.c_str(), error);
    cache->Deactivate(nullptr);
  }
  cacheTableLock_.v();
}

void Corvane::terminate() {
  Dprintf(1, "Terminating caches\n");
  cacheTableLock_.p();
  Completion done;
  for (Cache* c = cacheCursor_.first(); c != nullptr; c = cacheCursor_.next()) c->Deactivate(&done);
  done.wait();
  cacheTableLock_.v();
  shutdown();
  exit(0);
  end_process(0);
}
