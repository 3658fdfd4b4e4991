#include "daemon/BackupQueue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_set>

#include "cache/Cache.h"
#include "cache/CacheItem.h"
#include "cache/CacheOwner.h"
#include "protocol/Wire.h"
#include "util/Dprintf.h"
#include "util/String.h"

namespace corvane {

namespace {

const char* backup_word(int op) {
  switch (op) {
    case BackupWrite: return "write";
    case BackupPurge: return "purge";
    default: return "unknown";
  }
}

// The item's cache and key, as one string: versions of one key share it.
std::string key_of(CacheItem* item) {
  Cache* cache = item->Owner();
  std::string id(reinterpret_cast<const char*>(&cache), sizeof cache);
  id.append(item->KeyText(), static_cast<size_t>(item->KeyLength()));
  return id;
}

// True when the item's cache holds an item of its key (a newer version: the item
// itself has left the index).
bool key_present(CacheItem* item) {
  CorvaneToken token(item->Key(), item->KeyLength());
  return item->Owner()->QueryKey(token) != nullptr;
}

bool file_exists(const String& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

BackupQueue::~BackupQueue() { discard(); }

void BackupQueue::discard() {
  std::vector<CacheItem*> left;
  {
    LockGuard drains(drainLock_);
    left.swap(deferred_);
  }
  {
    ExclusiveLock hold(lock_);
    left.insert(left.end(), items_.begin(), items_.end());
    items_.clear();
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

int BackupQueue::deferred() {
  LockGuard drains(drainLock_);
  return static_cast<int>(deferred_.size());
}

void BackupQueue::drain() {
  LockGuard drains(drainLock_);
  if (!closed_) drain_locked();
}

void BackupQueue::drain_and_close() {
  LockGuard drains(drainLock_);
  if (closed_) return;
  for (int pass = 0; pass < 4; ++pass) {
    drain_locked();
    if (length() == 0) break;
  }
  closed_ = true;
}

void BackupQueue::drain_locked() {
  std::vector<CacheItem*> work;
  {
    ExclusiveLock hold(lock_);
    work.swap(items_);
  }
  std::vector<CacheItem*> purges;
  purges.swap(deferred_);
  std::unordered_set<std::string> written;  // keys with a file written by this drain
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
    Dprintf(D_GENERAL, "Backup [%s] cache = %s dump_id = %s key = %.*s keylen = %d\n",
            backup_word(op), item->Owner()->name.c_str(), dumpId.c_str(), item->KeyLength(),
            item->KeyText(), item->KeyLength());
    if (op == BackupPurge) {
      purges.push_back(item);  // after the writes; keeps the reference
      continue;
    }
    if (op == BackupWrite) {
      // A write that failed (or found the item busy) is retried at the next drain;
      // a purge queued meanwhile wins over this request.
      if (item->write_backup() == 1)
        written.insert(key_of(item));
      else
        add(item, BackupWrite);
    }
    item->Release();
  }
  for (CacheItem* item : purges) {
    String file = item->backup_name();
    // The only file of a key still in the cache stays until a newer version has one.
    if (written.count(key_of(item)) == 0 && file_exists(file) && key_present(item)) {
      deferred_.push_back(item);
      continue;
    }
    ::unlink(file.c_str());
    item->Release();
  }
}

}  // namespace corvane
