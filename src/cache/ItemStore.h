// ItemStore: where an item's data lives — a memory buffer (MemoryStore) or a file
// under the cache root (DiskStore) — and the space it holds in the cache's budget.
//
// A store is made by the cache's AllocateMemoryStore / AllocateDiskStore after the
// space was reserved (AllocMem / AllocDisk), and belongs to one item. `accounted`
// is what the store holds in the cache's gauges: the reservation until the store
// is opened for writing, then its size; shrink gives back the difference and the
// destructor gives back what is left (FreeMemory / FreeDisk). So a store that was
// never opened, or whose file could not be opened, still returns its reservation.
// A memory store whose reservation passed to its embedded form has accounted -1
// and returns nothing.
//
// Thread safety: the data and the size change only under the item's accessLock
// held exclusively (write open, shrink at close); readers hold it shared. `size`
// is atomic because key queries read it under indexLock alone.
#pragma once

#include <atomic>
#include <cstddef>

#include "util/String.h"

class CorvaneToken;
namespace corvane {

class Cache;
class CacheItem;
class ItemHandle;
class RecordStream;

enum StoreKind { Memory = 1, Disk = 2 };

class ItemStore {
 public:
  explicit ItemStore(Cache* cache, int reserved) : cache_(cache), accounted_(reserved) {}
  // Virtual operations, in slot order.
  // Returns the store's space to the cache (and deletes a disk file).
  virtual ~ItemStore() = default;
  virtual StoreKind kind() const = 0;
  // Opens the data for token.disposition (CacheRO or CacheWO) and returns a handle
  // for `item`, or null when the data cannot be opened. A read open sets
  // token.length to the data size; a write open sets the store up for
  // token.length bytes.
  virtual ItemHandle* open(CorvaneToken& token, CacheItem* item) = 0;
  // Shrinks the store to what was written (n bytes for memory; the file's real size
  // for disk), giving the difference back to the cache.
  virtual void shrink(int n) = 0;
  // Sends the data (memory: the buffer's bytes as opaque[size]; disk: nothing).
  virtual bool send(RecordStream& stream) = 0;
  // Takes the data of a received item record: memory reads opaque[size] into a new
  // buffer; disk adopts the file (which must be the store's own path). `size` must
  // equal the reservation. False on failure.
  virtual bool receive(RecordStream& stream, int size, const String& path) = 0;
  // The data file's path, or null for a memory store.
  virtual const String* file_path() const = 0;
  // A memory store's data (size() bytes; null while it has none), or null for a
  // disk store.
  virtual const char* memory_data() const = 0;

  int size() const { return size_.load(std::memory_order_relaxed); }
  int accounted() const { return accounted_; }
  Cache* cache() const { return cache_; }

  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;

 protected:
  void set_size(int n) { size_.store(n, std::memory_order_relaxed); }

  Cache* const cache_;
  std::atomic<int> size_{0};  // bytes of data held
  int accounted_;             // bytes held in the cache's gauges
};

// What the two memory stores share: the handles over their data, sending it,
// receiving it and the accounting of a shrink. Where the data lives is theirs.
class MemoryData : public ItemStore {
 public:
  ~MemoryData() override;  // gives back what is accounted (nothing when -1)
  StoreKind kind() const override { return Memory; }
  const String* file_path() const override { return nullptr; }

 protected:
  using ItemStore::ItemStore;
  // A read open over `data` (size() bytes).
  ItemHandle* open_read(CorvaneToken& token, CacheItem* item, char* data);
  // A write open over `data`, which has room for the reservation: zero-filled,
  // the size set to it.
  ItemHandle* open_write(CacheItem* item, char* data);
  // The accounting of a shrink to n bytes (n < size()).
  void account_shrink(int n);
  // Sends size() bytes of `data`.
  bool send_data(RecordStream& stream, char* data) const;
  // Checks a received item record of n bytes against the reservation (false: it
  // does not fit, or the store has data already).
  bool can_receive(int n, bool hasData) const { return n == accounted_ && n >= 0 && !hasData; }
};

// A memory store keeps its data in a buffer of its own. A small store that was
// never opened can instead be rebuilt inside its item's block (embed_fresh,
// called by CacheItem::Create) with its data room behind the item's key: one heap
// block per item instead of three. That embedded store carries no buffer pointer
// (its data room is found from its place in the block) and shrinks in place (its
// room goes with the item), so only reservations up to kEmbedLimit are embedded.
class MemoryStore : public MemoryData {
 public:
  MemoryStore(Cache* cache, int reserved) : MemoryData(cache, reserved) {}
  ~MemoryStore() override;
  ItemHandle* open(CorvaneToken& token, CacheItem* item) override;
  void shrink(int n) override;
  bool send(RecordStream& stream) override;
  bool receive(RecordStream& stream, int size, const String& path) override;
  const char* memory_data() const override { return buffer_; }

  const char* buffer() const { return buffer_; }

  static constexpr int kEmbedLimit = 1024;
  // True when `store` is a plain memory store never opened, holding no data, whose
  // reservation is at most kEmbedLimit.
  static bool embeddable(const ItemStore& store);
  // The data room an embedded form of `fresh` (embeddable) needs: its reservation.
  static size_t embedded_data_size(const ItemStore& fresh);
  // Builds the embedded form of `fresh` (embeddable) at `place`, right behind its
  // item (CacheItem::kEmbeddedStoreSize bytes, aligned for a pointer), whose block
  // has embedded_data_size bytes of room behind the key. The reservation passes
  // to the new store: `fresh` returns nothing when it is destroyed.
  static ItemStore* embed_fresh(MemoryStore& fresh, void* place);

 private:
  char* buffer_ = nullptr;  // owned, size() bytes
};

class DiskStore : public ItemStore {
 public:
  DiskStore(Cache* cache, int reserved, String path)
      : ItemStore(cache, reserved), path_(static_cast<String&&>(path)) {}
  ~DiskStore() override;
  StoreKind kind() const override { return Disk; }
  ItemHandle* open(CorvaneToken& token, CacheItem* item) override;
  void shrink(int n) override;
  bool send(RecordStream& stream) override;
  bool receive(RecordStream& stream, int size, const String& path) override;
  const String* file_path() const override { return &path_; }
  const char* memory_data() const override { return nullptr; }
  // The file outlives the store: it is still named by a backup (a cache whose
  // start failed after it adopted the file). Set before the store is destroyed, by
  // the thread that destroys it.
  void keep_file() { keepFile_ = true; }

 private:
  String path_;  // constant after construction
  bool keepFile_ = false;
};

}  // namespace corvane
