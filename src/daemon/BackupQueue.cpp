#include "daemon/BackupQueue.h"

#include <unistd.h>

#include "cache/Cache.h"
#include "cache/CacheItem.h"
#include "cache/CacheOwner.h"
#include "util/Dprintf.h"
#include "util/String.h"

namespace {

const char* backup_word(int op) {
  switch (op) {
    case BackupWrite: return "write";
    case BackupPurge: return "purge";
    default: return "unknown";
  }
}

}  // namespace

BackupQueue::~BackupQueue() { discard(); }

void BackupQueue::discard() {
  std::vector<CacheItem*> left;
  {
    ExclusiveLock hold(lock_);
    left.swap(items_);
    for (CacheItem* item : left) item->backupState.store(BackupNone, std::memory_order_relaxed);
  }
  for (CacheItem* item : left) item->Release();
}

void BackupQueue::add(CacheItem* item, int op) {
  if (started_.load(std::memory_order_acquire) == 0) return;
  ExclusiveLock hold(lock_);
  int pending = item->backupState.load(std::memory_order_relaxed);
  if (pending == BackupNone) {
    item->backupState.store(op, std::memory_order_relaxed);
    item->AddRef();
    items_.push_back(item);
  } else if (pending == BackupWrite && op == BackupPurge) {
    item->backupState.store(BackupPurge, std::memory_order_relaxed);
  }
}

int BackupQueue::length() {
  ExclusiveLock hold(lock_);
  return static_cast<int>(items_.size());
}

void BackupQueue::drain() {
  std::vector<CacheItem*> work;
  {
    ExclusiveLock hold(lock_);
    work.swap(items_);
  }
  for (CacheItem* item : work) {
    // Take the pending operation out in one step: a purge that comes after a write
    // was taken queues the item anew, so the file written now is deleted next time.
    int op;
    {
      ExclusiveLock hold(lock_);
      op = item->backupState.load(std::memory_order_relaxed);
      if (op == BackupWrite) item->backupState.store(BackupNone, std::memory_order_relaxed);
    }
    String dumpId = item->backup_name();
    Dprintf(D_GENERAL, "Backup [%s] cache = %s dump_id = %s key = %.*s keylen = %d\n", backup_word(op),
            item->Owner()->name.c_str(), dumpId.c_str(), item->KeyLength(), item->KeyText(),
            item->KeyLength());
    if (op == BackupWrite) {
      // A write that failed is retried at the next drain; a purge queued meanwhile
      // wins over this request.
      if (item->write_backup() == 0) add(item, BackupWrite);
    } else if (op == BackupPurge) {
      unlink(dumpId.c_str());
    }
    item->Release();
  }
}
