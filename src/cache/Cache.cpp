// The cache object: construction and destruction, the key index and the LRU
// list, item open and close, purge, clear, key queries and command dispatch.
//
// Invariant: every current item is in the index and in the LRU list, or in
// neither; the two hold one reference each. lastOpen grows from the oldest end of
// the LRU list to the newest (opens move items to the newest end), which the
// expiration sweep relies on.
#include "cache/Cache.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include "cache/CacheLog.h"
#include "cache/HashTbl.h"
#include "cache/ItemHandle.h"
#include "cache/ItemStore.h"
#include "cache/TranLog.h"
#include "protocol/CommandTable.h"
#include "protocol/Wire.h"
#include "util/Dprintf.h"

namespace corvane {

namespace {
CacheOwner& DefaultOwner() {
  static CacheOwner owner;
  return owner;
}
}  // namespace

Cache::Cache(const char* cacheName, int port) : CacheConfig(cacheName, port) { Init(); }

Cache::Cache(const char* cacheName, const CacheConfig& base) : CacheConfig(cacheName, base) {
  Init();
}

void Cache::Init() {
  owner_ = &DefaultOwner();
  clock_ = &CacheClock::System();
  tranLogger_ = std::make_unique<Logger>(nullptr, 0);
  commands_ = std::make_unique<CommandTable>(CommandTableSize);
}

void Cache::SetOwner(CacheOwner* owner) { owner_ = owner ? owner : &DefaultOwner(); }

void Cache::SetClock(const CacheClock* clock) { clock_ = clock ? clock : &CacheClock::System(); }

Cache::~Cache() {
  if (expireRunning_.load()) {
    expireStop_.store(true);
    expireWake_.post();
    expireDone_.wait();
  }
  // Stop the statistics thread and wait for every statistics thread to end;
  // each writes its closing line before it ends.
  Completion drained;
  StopStatisticsWith(&drained);
  drained.wait();

  // Items are not purged (no counters, no backups); the index's and the list's
  // references go, so items nobody holds are freed with their stores.
  CacheItem* item = lruNewest_;
  lruNewest_ = lruOldest_ = nullptr;
  while (item) {
    CacheItem* older = item->lruOlder;
    if (DepLink** names = item->DepsSlot()) *names = nullptr;
    item->Release();
    item->Release();
    item = older;
  }
  index_.destroy();
  delete depTable_;
}

// ---- Index and LRU list (indexLock held exclusively; the LRU move also with ----
// ---- indexLock shared and lruLock_) ------------------------------------------

CacheItem* Cache::FindLocked(const void* key, int keyLength) {
  return cursor_.find(ItemKey{key, keyLength});
}

void Cache::LruPushNewest(CacheItem* item) {
  item->lruNewer = nullptr;
  item->lruOlder = lruNewest_;
  if (lruNewest_)
    lruNewest_->lruNewer = item;
  else
    lruOldest_ = item;
  lruNewest_ = item;
}

void Cache::LruUnlink(CacheItem* item) {
  if (item->lruNewer)
    item->lruNewer->lruOlder = item->lruOlder;
  else
    lruNewest_ = item->lruOlder;
  if (item->lruOlder)
    item->lruOlder->lruNewer = item->lruNewer;
  else
    lruOldest_ = item->lruNewer;
  item->lruNewer = item->lruOlder = nullptr;
}

void Cache::LruMoveNewest(CacheItem* item) {
  if (lruNewest_ == item) return;
  LruUnlink(item);
  LruPushNewest(item);
}

// The list's rule is "indexLock exclusively, or shared with lruLock_", which the
// attributes cannot state: the declaration asks for the second form, and the body
// is the one place that writes the list under it.
void Cache::LruMoveNewestShared(CacheItem* item) NO_THREAD_SAFETY_ANALYSIS { LruMoveNewest(item); }

void Cache::PurgeItem(CacheItem* item, const RecordEntry* record) {
  // Only a current item is purged: one the index no longer holds is in neither
  // the index nor the LRU list, and owns none of their references.
  if (FindLocked(item->Key(), item->KeyLength()) != item) return;
  if (depTable_) depTable_->Detach(*item, record);
  if (syncType == SyncDisk) owner_->queue_backup(item, BackupPurge);
  cursor_.removeAtCursor();
  LruUnlink(item);
  AddKeyBytes(-item->KeyLength());
  Count(counters.purges);
  item->Release();  // the index's reference
  item->Release();  // the list's reference
}

void Cache::PurgeKey(const CorvaneToken& token) {
  ExclusiveLock hold(indexLock);
  if (CacheItem* item = FindLocked(token.key, token.keyLength)) PurgeItem(item, nullptr);
}

void Cache::Clear() {
  ExclusiveLock hold(indexLock);
  while (CacheItem* item = cursor_.first()) PurgeItem(item, nullptr);
}

void Cache::PurgeIfCurrent(CacheItem* item) {
  ExclusiveLock hold(indexLock);
  if (FindLocked(item->Key(), item->KeyLength()) == item) PurgeItem(item, nullptr);
}

// ---- Open and close ----------------------------------------------------------

ItemHandle* Cache::OpenItem(CorvaneToken& token, const ItemWait& wait) {
  int disposition = token.disposition;
  switch (disposition) {
    case CacheRO: Count(counters.readOpens); break;
    case CacheWO: Count(counters.writeOpens); break;
    case CacheWOQ: Count(counters.queryWriteOpens); break;
    default:
      SESSION_LOG(D_OPEN, 'O', "Open", LogThreadNumber(), name.c_str(),
                  " Invalid disp for cache item open\n");
      return nullptr;
  }

  if (token.keyLength > maxKeyLength) {
    // No such key can be in the cache, and none is made.
    token.result = CacheTooLong;
    SESSION_LOG(D_OPEN, 'O', "Open", LogThreadNumber(), name.c_str(),
                " key of %d bytes refused: longer than max-key-length (%d)\n", token.keyLength,
                maxKeyLength);
    return nullptr;
  }
  if (disposition == CacheRO) return OpenForRead(token, wait);

  indexLock.p();
  token.result = CacheNo;
  CacheItem* item = FindLocked(token.key, token.keyLength);
  if (item) Count(disposition == CacheWO ? counters.writeHits : counters.queryWriteHits);
  bool queryHit = false;
  if (disposition == CacheWOQ) {
    if (item)
      queryHit = true;
    else
      token.disposition = disposition = CacheWO;
  }
  if (disposition == CacheWO) {
    if (item) {
      PurgeItem(item, nullptr);
      item = nullptr;
    }
    int sequence = NextSequence();
    if (!ReserveKeyBytes(token.keyLength, nullptr)) {
      token.result = CacheTooLong;
      SESSION_LOG(D_GENERAL, 'A', "Open(WO)", LogThreadNumber(), name.c_str(),
                  " key of %d bytes refused: longer than key-mem-size (%d)\n", token.keyLength,
                  KeyBudget());
    } else if (ItemStore* store = AllocateStore(token)) {
      item = InsertLocked(token.key, token.keyLength, store, sequence);
    }
  }

  ItemHandle* handle = nullptr;
  bool found = item != nullptr;
  if (item) {
    if (queryHit) LruMoveNewest(item);
    item->AddRef();                                   // this open's reference
    handle = OpenFound(token, item, queryHit, wait);  // releases indexLock
  } else {
    indexLock.v();
  }
  LogOpen(token, found && token.result != CacheLocked);
  return handle;
}

// A read open changes nothing in the index, so it holds indexLock shared (with
// a cursor of its own) and readers of different items never wait for each other;
// its LRU move is the one change it makes, under lruLock_.
ItemHandle* Cache::OpenForRead(CorvaneToken& token, const ItemWait& wait) {
  indexLock.p_shared();
  token.result = CacheNo;
  ItemCursor cursor(index_);
  CacheItem* item = cursor.find(ItemKey{token.key, token.keyLength});
  ItemHandle* handle = nullptr;
  if (item) {
    Count(counters.readHits);
    {
      LockGuard move(lruLock_);
      LruMoveNewestShared(item);
    }
    item->AddRef();                                // this open's reference
    handle = OpenFound(token, item, false, wait);  // releases indexLock
  } else {
    indexLock.v();
  }
  LogOpen(token, item != nullptr && token.result != CacheLocked);
  return handle;
}

int Cache::NextSequence() {
  int next = counters.itemSequence.load(std::memory_order_relaxed);
  for (;;) {
    if (next >= INT_MAX || next < 0) {
      // Wrapped: the numbers name item and backup files, so those still in use
      // are skipped (a rare scan: once per 2^31 items).
      next = 1;
      CollectSequencesInUse();
    } else {
      ++next;
    }
    if (sequencesInUse_.empty()) break;
    if (next > sequencesInUse_.back()) {
      sequencesInUse_.clear();
      sequencesInUse_.shrink_to_fit();
      break;
    }
    if (!std::binary_search(sequencesInUse_.begin(), sequencesInUse_.end(), next)) break;
  }
  counters.itemSequence.store(next, std::memory_order_relaxed);
  return next;
}

ItemHandle* Cache::OpenFound(CorvaneToken& token, CacheItem* item, bool queryHit,
                             const ItemWait& wait) {
  // The open's time is the time of the request: a reader that waits for a writer
  // is judged (expired or not) and stamped as of when it asked.
  long now = Now();
  if (queryHit) {
    // Reported, not opened: the hold ends here.
    if (item->accessLock.p_shared_releasing(indexLock, wait.timeoutMs, wait.interruption) != 0) {
      token.result = CacheLocked;
      item->Release();
      return nullptr;
    }
    {
      SharedLock access(item->accessLock, std::adopt_lock);
      Opened(token, item, now, true);
      token.length = item->Store()->size();
    }
    item->Release();
    return nullptr;
  }
  bool reader = token.disposition == CacheRO;
  if (item->HoldForHandle(reader, indexLock, wait) != 0) {
    // Gave up waiting for the item's writer (or for whoever holds a new item).
    token.result = CacheLocked;
    if (!reader) PurgeIfCurrent(item);
    item->Release();
    return nullptr;
  }
  Opened(token, item, now, reader);
  ItemHandle* handle = item->Store()->open(token, item);
  if (handle) return handle;  // the handle keeps the hold
  item->ReleaseHandleHold();
  // A new item whose data cannot be opened for writing holds nothing: it leaves
  // the cache at once, as an empty write does at its close.
  if (!reader) PurgeIfCurrent(item);
  item->Release();
  return nullptr;
}

void Cache::Opened(CorvaneToken& token, CacheItem* item, long now, bool reader) {
  long previous = item->Touch(now);
  if (reader && previous + item->Lifetime() < now)
    token.result = CacheExpired;
  else
    token.result = CacheFound;
  token.created = item->Created();
  token.lastOpened = previous;
  token.expires = now + item->Lifetime();
}

void Cache::CloseItem(ItemHandle* handle) {
  if (!handle) return;
  Count(counters.closes);
  delete handle;
}

void Cache::ItemClosed(CacheItem* item, int disposition) {
  if (disposition != CacheWO) return;
  if (item->Store()->size() != 0) {
    if (syncType == SyncDisk) MarkWrittenItem(item);
    return;
  }
  PurgeIfCurrent(item);
}

// A writer whose item was replaced, purged or expired while it wrote has had the
// item's backup purge asked for already; a write asked for after it would bring
// back a backup file of data that is gone. So the write is asked for only while
// the index still holds the item, under indexLock: a purge needs indexLock
// exclusively, so it comes wholly before (no write asked) or after (its purge
// request follows). Shared is enough, with a cursor of its own.
void Cache::MarkWrittenItem(CacheItem* item) {
  SharedLock hold(indexLock);
  ItemCursor cursor(index_);
  if (cursor.find(ItemKey{item->Key(), item->KeyLength()}) == item)
    owner_->queue_backup(item, BackupWrite);
}

void Cache::LogOpen(const CorvaneToken& token, bool found) {
  if (!tranLogger_->enabled(TranLogFlag)) return;
  if (token.disposition == CacheRO) {
    if (found)
      tran_key_count(this, "CacheOpen_RO", token.key, token.keyLength, token.length);
    else
      tran_key(this, "CacheOpen_RO", token.key, token.keyLength);
  } else if (token.disposition == CacheWO) {
    tran_key(this, "CacheOpen_WO", token.key, token.keyLength);
  } else {
    tran_key_count(this, "CacheOpen_WOQ", token.key, token.keyLength, token.length);
  }
}

void Cache::TranLog(const char* format, ...) {
  if (!tranLogger_->enabled(TranLogFlag)) return;
  va_list args;
  va_start(args, format);
  tranLogger_->vprintf(TranLogFlag, format, args);
  va_end(args);
}

// ---- Queries -----------------------------------------------------------------

std::unique_ptr<ItemInfo> Cache::QueryKey(const CorvaneToken& token) {
  std::unique_ptr<ItemInfo> info;
  long now = Now();
  SharedLock hold(indexLock);
  ItemCursor cursor(index_);
  if (CacheItem* item = cursor.find(ItemKey{token.key, token.keyLength})) {
    info = std::make_unique<ItemInfo>();
    item->BuildInfo(*info, now);
  }
  return info;
}

void Cache::QueryAll(std::vector<ItemInfo>& list) {
  long now = Now();
  SharedLock hold(indexLock);
  ItemCursor cursor(index_);
  list.reserve(list.size() + static_cast<size_t>(index_.count()));
  for (CacheItem* item = cursor.first(); item; item = cursor.next()) {
    list.emplace_back();
    item->BuildInfo(list.back(), now);
  }
}

void Cache::VisitItems(const std::function<bool(int count)>& begin,
                       const std::function<bool(CacheItem& item)>& each) {
  SharedLock hold(indexLock);
  ItemCursor cursor(index_);
  if (begin(index_.count())) {
    for (CacheItem* item = cursor.first(); item; item = cursor.next()) {
      if (!each(*item)) break;
    }
  }
}

CacheItem* Cache::ReferenceNext(const CacheItem* after) {
  SharedLock hold(indexLock);
  ItemCursor cursor(index_);
  CacheItem* item;
  if (after == nullptr) {
    item = cursor.first();
  } else {
    cursor.find(ItemKey{after->Key(), after->KeyLength()});  // found or not, next follows it
    item = cursor.next();
  }
  if (item) item->AddRef();
  return item;
}

CacheItem* Cache::AdoptItem(const void* key, int keyLength, ItemStore* store, int sequence) {
  ExclusiveLock hold(indexLock);
  if (CacheItem* old = FindLocked(key, keyLength)) PurgeItem(old, nullptr);
  if (keyLength > maxKeyLength || !ReserveKeyBytes(keyLength, nullptr)) {
    delete store;
    return nullptr;
  }
  return InsertLocked(key, keyLength, store, sequence);
}

CacheItem* Cache::InsertLocked(const void* key, int keyLength, ItemStore* store, int sequence) {
  CacheItem* item = CacheItem::Create(this, key, keyLength, store, sequence, Now(), lifetime);
  FindLocked(key, keyLength);  // purges for room moved the cursor
  if (cursor_.insert(item) != 0) {
    // The index cannot grow (out of memory): the item goes at once, with its
    // store and the space reserved for it, rather than live on in the LRU list
    // outside the index.
    SESSION_LOG(D_GENERAL, 'A', "Open", LogThreadNumber(), name.c_str(),
                " Cannot index item %.*s\n", item->KeyLength(), item->KeyText());
    item->Release();
    return nullptr;
  }
  item->AddRef();  // the index's reference is Create's; this is the list's
  LruPushNewest(item);
  AddKeyBytes(keyLength);
  return item;
}

int Cache::ItemCount() {
  SharedLock hold(indexLock);
  return index_.count();
}

bool Cache::CheckInvariants() {
  bool ok = true;
  auto fail = [&](const char* what) {
    fprintf(stderr, "cache %s: %s\n", name.c_str(), what);
    ok = false;
  };
  ExclusiveLock hold(indexLock);
  int listed = 0;
  CacheItem* newer = nullptr;
  for (CacheItem* item = lruNewest_; item; item = item->lruOlder) {
    ++listed;
    if (item->lruNewer != newer) fail("LRU back link broken");
    if (FindLocked(item->Key(), item->KeyLength()) != item) fail("LRU item not in the index");
    newer = item;
  }
  if (newer != lruOldest_) fail("LRU oldest end wrong");
  long long keys = 0;
  for (CacheItem* item = lruNewest_; item; item = item->lruOlder) keys += item->KeyLength();
  if (keys != keyBytes_.load()) fail("key bytes gauge != the items' keys");
  if (KeyNameBytes() > KeyBudget()) fail("keys and record names exceed key-mem-size");
  if (listed != index_.count()) fail("index and LRU list differ in size");
  ItemCursor cursor(index_);
  CacheItem* previous = nullptr;
  for (CacheItem* item = cursor.first(); item; item = cursor.next()) {
    if (previous && previous->CompareKey(item->Key(), item->KeyLength()) >= 0)
      fail("index out of key order");
    previous = item;
  }
  ExclusiveLock space(spaceLock);
  if (Read(counters.memoryFree) != memSize - Read(counters.memoryUsed))
    fail("memory free != mem-size - memory used");
  if (Read(counters.diskFree) != fsSize - Read(counters.diskUsed))
    fail("disk free != fs-size - disk used");
  return ok;
}

// ---- Commands ----------------------------------------------------------------

bool Cache::IsValidCommand(int code) const { return commands_->has(code); }

int Cache::DispatchCommand(int code, RecordStream& stream, HostRecord* host, void* session) {
  SESSION_LOG(D_TRANSACTION, 'T', "Transaction", LogThreadNumber(), name.c_str(),
              " Dispatching %s command\n", commands_->name(code).c_str());
  return commands_->call(code, stream, host, session);
}

// ---- Replication hooks ---------------------------------------------------------

int Cache::serve_sync(RecordStream&, int) { return 0; }
int Cache::receive_sync(RecordStream&, int, int) { return 0; }
int Cache::receive_item(RecordStream&, CorvaneToken&, int) { return 0; }
int Cache::decline_item(RecordStream& stream) { return send_int_record(stream, 0) ? 1 : 0; }

InitResult Cache::start_sync(const String& site, int port, int content, int mode, int type) {
  return owner_->start_sync(*this, site, port, content, mode, type);
}

bool Cache::restore_backups() { return owner_->restore_backups(*this); }

}  // namespace corvane
