#include "cache/CacheItem.h"

#include <cstring>
#include <new>

#include "cache/Cache.h"
#include "cache/HashTbl.h"
#include "cache/ItemStore.h"
#include "protocol/Wire.h"

namespace corvane {

CacheItem* CacheItem::Create(Cache* cache, const void* key, int keyLength, ItemStore* store,
                             int sequence, long now, int lifetime) {
  if (keyLength < 0) keyLength = 0;
  // A fresh small memory store moves into the item's allocation (MemoryStore).
  bool embed = store != nullptr && MemoryStore::embeddable(*store);
  static_assert(alignof(MemoryStore) <= alignof(void*));
  size_t slot = StoreSlot(keyLength);
  size_t size = slot + (embed ? MemoryStore::embedded_size(store->accounted()) : sizeof(store));
  char* memory = static_cast<char*>(::operator new(size));
  if (embed) {
    MemoryStore* fresh = static_cast<MemoryStore*>(store);
    MemoryStore::embed_fresh(*fresh, memory + slot);
    delete fresh;
  } else {
    new (memory + slot) ItemStore*(store);
  }
  CacheItem* item = new (memory) CacheItem(cache, keyLength, embed, sequence, now, lifetime);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(item + 1);
  if (keyLength > 0) memcpy(bytes, key, static_cast<size_t>(keyLength));
  bytes[keyLength] = 0;
  return item;
}

CacheItem::CacheItem(Cache* cache, int keyLength, bool embedded, int sequence, long now,
                     int lifetime)
    : lifetime_(lifetime),
      lastOpen_(now),
      created_(now),
      keyAndForm_(keyLength * 2 + (embedded ? 1 : 0)),
      sequence_(sequence) {
  (void)cache;  // the store knows the cache
}

Cache* CacheItem::Owner() const { return Store()->cache(); }

CacheItem::~CacheItem() {
  // An embedded store lives in this allocation, which Release frees.
  if (keyAndForm_ & 1)
    Store()->~ItemStore();
  else
    delete Store();
}

int CacheItem::HoldForHandle(bool shared, RwLock& indexLock,
                             const ItemWait& wait) NO_THREAD_SAFETY_ANALYSIS {
  if (shared) return accessLock.p_shared_releasing(indexLock, wait.timeoutMs, wait.interruption);
  return accessLock.p_releasing(indexLock, wait.timeoutMs, wait.interruption);
}

void CacheItem::ReleaseHandleHold() NO_THREAD_SAFETY_ANALYSIS { accessLock.v(); }

void CacheItem::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~CacheItem();
  ::operator delete(this);
}

void CacheItem::BuildInfo(ItemInfo& info, long now) const {
  CorvaneToken& token = info.token;
  token.setKey(Key(), KeyLength());
  token.length = Store()->size();
  token.created = created_;
  token.lastOpened = LastOpen();
  token.expires = now + lifetime_;
  token.result = CacheNo;
  token.disposition = CacheNone;
  info.dependencies.clear();
  for (const DepLink* link = deps; link; link = link->nextName)
    info.dependencies.add(ByteString::from_text(link->record->name.c_str(), true));
}

int CacheItem::CompareKey(const void* key, int keyLength) const {
  return compare_keys(Key(), KeyLength(), key, keyLength);
}

int CacheItem::CompareLastOpen(long t) const {
  long mine = LastOpen();
  return mine < t ? -1 : mine > t ? 1 : 0;
}

void CacheItem::Shrink(int n) { Store()->shrink(n); }

int CacheItem::write_backup() { return Owner()->Owner().write_backup(this); }

String CacheItem::backup_name() const {
  return String::format("%sbackup_%d", Owner()->syncRoot.c_str(), sequence_);
}

}  // namespace corvane
