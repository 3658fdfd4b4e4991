/*
 * Builds, describes and destroys cache items, each packed into one heap block of its own size.
 * Create fixes the layout in the form bits, and later reads of the key, store and name list
 * compute their addresses from those bits. Calls that need the cache reach it through the store,
 * so a store must be in place first. Release ends the item's life by undoing the placement
 * construction and freeing the raw block.
 */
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
  // A fresh small memory store moves into the item's block (MemoryStore).
  bool embed = store != nullptr && MemoryStore::embeddable(*store);
  uint8_t form = static_cast<uint8_t>((embed ? kEmbedded : 0) |
                                      (cache != nullptr && cache->HasHashing() ? kDeps : 0) |
                                      (keyLength >= kLongKeyLength ? kLongKey : 0));
  // With an embedded store, a name list and a 5-byte key, the key starts at 56 + 8 + 16 + 8 = 88,
  // and the block takes 88 + 5 + 1 = 94 bytes plus the store's data.
  size_t keyAt = KeyOffset(form);
  size_t size = keyAt + static_cast<size_t>(keyLength) + 1 +
                (embed ? MemoryStore::embedded_data_size(*store) : 0);
  char* memory = static_cast<char*>(::operator new(size));
  CacheItem* item = new (memory) CacheItem(keyLength, form, sequence, now, lifetime);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(memory + keyAt);
  if (keyLength > 0) memcpy(bytes, key, static_cast<size_t>(keyLength));
  bytes[keyLength] = 0;
  if (form & kLongKey) {
    uint32_t n = static_cast<uint32_t>(keyLength);
    memcpy(bytes - sizeof n, &n, sizeof n);
  }
  // The block is raw memory, so the list head must be set to null before Deps() can read it.
  if (form & kDeps) new (item->DepsSlot()) DepLink*(nullptr);
  // The store last: an embedded one finds its data room behind the key.
  char* slot = memory + sizeof(CacheItem);
  if (embed) {
    MemoryStore* fresh = static_cast<MemoryStore*>(store);
    MemoryStore::embed_fresh(*fresh, slot);
    delete fresh;
  } else {
    new (slot) ItemStore*(store);
  }
  return item;
}

// A length of 65535 or more is stored as 65535; KeyLength() then reads the real one from the 4
// bytes before the key.
CacheItem::CacheItem(int keyLength, uint8_t form, int sequence, long now, int lifetime)
    : lifetime_(lifetime),
      lastOpen_(Seconds(now)),
      created_(Seconds(now)),
      sequence_(sequence),
      keyLength_(static_cast<uint16_t>(keyLength < kLongKeyLength ? keyLength : kLongKeyLength)),
      form_(form) {}

Cache* CacheItem::Owner() const { return Store()->cache(); }

CacheItem::~CacheItem() {
  // An embedded store lives in this block, which Release frees.
  if (form_ & kEmbedded)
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
  // Acquire-release order lets the thread that drops the last reference see the other holders'
  // writes before it destroys the item.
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
  // Counted from the time of this call: created at 1000, described at 1500 with lifetime 600, the
  // item expires at 2100.
  token.expires = now + lifetime_;
  token.result = CacheNo;
  token.disposition = CacheNone;
  info.dependencies.clear();
  for (const DepLink* link = Deps(); link; link = link->nextName)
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
