#include "cache/ItemStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <typeinfo>

#include "cache/Cache.h"
#include "cache/CacheItem.h"
#include "cache/CacheLog.h"
#include "cache/ItemHandle.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"

namespace corvane {

// ---- MemoryData: what both memory stores share --------------------------------

MemoryData::~MemoryData() {
  if (accounted_ >= 0) cache_->FreeMemory(accounted_);
}

ItemHandle* MemoryData::open_read(CorvaneToken& token, CacheItem* item, char* data) {
  token.length = size();
  return new MemoryHandle(item, CacheRO, data, size());
}

ItemHandle* MemoryData::open_write(CacheItem* item, char* data) {
  int n = accounted_;
  if (n > 0) memset(data, 0, static_cast<size_t>(n));
  set_size(n);
  return new MemoryHandle(item, CacheWO, data, n);
}

void MemoryData::account_shrink(int n) {
  cache_->ReallocMemory(size() - n);
  set_size(n);
  accounted_ = n;
}

bool MemoryData::send_data(RecordStream& stream, char* data) const {
  int n = size();
  return n == 0 || stream.put_get_opaque(data, n);
}

// ---- MemoryStore ---------------------------------------------------------------

MemoryStore::~MemoryStore() { delete[] buffer_; }

namespace {

// A memory store inside its item's block, right behind the item, its data room
// (the reservation it was made with) right behind the item's key. The data is
// always that room: the only write open comes before any shrink, and reserves
// what the store was made with; a shrink keeps the data in place. The store has
// data once size() is above 0 (a write open or a receive of at least a byte).
class EmbeddedMemoryStore final : public MemoryData {
 public:
  EmbeddedMemoryStore(Cache* cache, int reserved) : MemoryData(cache, reserved) {}

  ItemHandle* open(CorvaneToken& token, CacheItem* item) override {
    if (token.disposition == CacheRO) return open_read(token, item, data());
    return open_write(item, data());
  }
  void shrink(int n) override {
    if (n < 0) n = 0;
    if (n < size()) account_shrink(n);
  }
  bool send(RecordStream& stream) override { return send_data(stream, data()); }
  bool receive(RecordStream& stream, int n, const String&) override {
    if (!can_receive(n, size() > 0)) return false;
    if (n > 0 && !stream.put_get_opaque(data(), n)) return false;
    set_size(n);
    return true;
  }
  const char* memory_data() const override {
    return size() > 0 ? const_cast<EmbeddedMemoryStore*>(this)->data() : nullptr;
  }

 private:
  char* data() { return CacheItem::ItemOfEmbeddedStore(this)->EmbeddedData(); }
};
static_assert(sizeof(EmbeddedMemoryStore) == CacheItem::kEmbeddedStoreSize,
              "the item's layout counts on the embedded store's size");
static_assert(alignof(EmbeddedMemoryStore) <= alignof(void*));

}  // namespace

bool MemoryStore::embeddable(const ItemStore& store) {
  if (typeid(store) != typeid(MemoryStore)) return false;
  const auto& m = static_cast<const MemoryStore&>(store);
  return m.buffer_ == nullptr && m.size() == 0 && m.accounted_ >= 0 && m.accounted_ <= kEmbedLimit;
}

size_t MemoryStore::embedded_data_size(const ItemStore& fresh) {
  return static_cast<size_t>(fresh.accounted() > 0 ? fresh.accounted() : 0);
}

ItemStore* MemoryStore::embed_fresh(MemoryStore& fresh, void* place) {
  ItemStore* embedded = new (place) EmbeddedMemoryStore(fresh.cache_, fresh.accounted_);
  fresh.accounted_ = -1;
  return embedded;
}

ItemHandle* MemoryStore::open(CorvaneToken& token, CacheItem* item) {
  if (token.disposition == CacheRO) return open_read(token, item, buffer_);
  // A write open makes the buffer, zero-filled, of the size reserved for it.
  delete[] buffer_;
  int n = accounted_;
  buffer_ = n > 0 ? new char[static_cast<size_t>(n)] : nullptr;
  return open_write(item, buffer_);
}

void MemoryStore::shrink(int n) {
  int old = size();
  if (n < 0) n = 0;
  if (n >= old) return;
  char* smaller = nullptr;
  if (n > 0) {
    smaller = new char[static_cast<size_t>(n)];
    memcpy(smaller, buffer_, static_cast<size_t>(n));
  }
  delete[] buffer_;
  buffer_ = smaller;
  account_shrink(n);
}

bool MemoryStore::send(RecordStream& stream) { return send_data(stream, buffer_); }

bool MemoryStore::receive(RecordStream& stream, int n, const String&) {
  if (!can_receive(n, buffer_ != nullptr)) return false;
  char* data = n > 0 ? new char[static_cast<size_t>(n)] : nullptr;
  if (n > 0 && !stream.put_get_opaque(data, n)) {
    delete[] data;
    return false;
  }
  buffer_ = data;
  set_size(n);
  return true;
}

// ---- DiskStore -----------------------------------------------------------------

DiskStore::~DiskStore() {
  if (!path_.empty() && !keepFile_) ::unlink(path_.c_str());
  cache_->FreeDisk(accounted_);
}

ItemHandle* DiskStore::open(CorvaneToken& token, CacheItem* item) {
  bool reading = token.disposition == CacheRO;
  // A reader learns the item's size even when its file cannot be opened: the
  // open's transaction line reports it, not the length the client sent.
  if (reading) token.length = size();
  int fd = reading ? ::open(path_.c_str(), O_RDONLY | O_CLOEXEC)
                   : ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int error = errno;
    SESSION_LOG(D_GENERAL, 'A', "Open", LogThreadNumber(), "",
                " Cannot open file %s.  errno = %d\n", path_.c_str(), error);
    return nullptr;
  }
  if (reading) return new DiskHandle(item, CacheRO, fd, 0);
  set_size(accounted_);
  return new DiskHandle(item, CacheWO, fd, accounted_);
}

void DiskStore::shrink(int) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return;
  int old = size();
  if (st.st_size >= old) return;
  int real = static_cast<int>(st.st_size);
  cache_->ReallocDisk(old - real);
  set_size(real);
  accounted_ = real;
}

bool DiskStore::send(RecordStream&) { return true; }

bool DiskStore::receive(RecordStream&, int n, const String& path) {
  // Only the store's own file is adopted: the destructor deletes the file it
  // names, so a path taken from a record must never point elsewhere.
  if (n != accounted_ || n < 0 || !(path == path_)) return false;
  set_size(n);
  return true;
}

}  // namespace corvane
