#include "cache/ItemStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <typeinfo>

#include "cache/Cache.h"
#include "cache/CacheLog.h"
#include "cache/ItemHandle.h"
#include "protocol/Wire.h"
#include "transport/RecordStream.h"

namespace corvane {

// ---- MemoryStore ---------------------------------------------------------------

MemoryStore::~MemoryStore() {
  delete[] buffer_;
  if (accounted_ >= 0) cache_->FreeMemory(accounted_);
}

namespace {

// A memory store inside its item's allocation, its data room (the reservation
// it was made with) right behind it. The buffer, once made, is always that room:
// the only write open comes before any shrink, and reserves what the store was
// made with; a shrink keeps the data in place.
class EmbeddedMemoryStore final : public MemoryStore {
 public:
  EmbeddedMemoryStore(Cache* cache, int reserved) : MemoryStore(cache, reserved) {}
  ~EmbeddedMemoryStore() override { buffer_ = nullptr; }  // the room goes with the item

  ItemHandle* open(CorvaneToken& token, CacheItem* item) override {
    if (token.disposition == CacheRO) return MemoryStore::open(token, item);
    int n = accounted_;
    buffer_ = n > 0 ? room() : nullptr;
    if (n > 0) memset(buffer_, 0, static_cast<size_t>(n));
    set_size(n);
    return new MemoryHandle(item, CacheWO, buffer_, n);
  }
  void shrink(int n) override {
    int old = size();
    if (n < 0) n = 0;
    if (n >= old) return;
    cache_->ReallocMemory(old - n);
    set_size(n);
    accounted_ = n;
  }
  bool receive(RecordStream& stream, int n, const String&) override {
    if (n != accounted_ || n < 0 || buffer_) return false;
    if (n > 0 && !stream.put_get_opaque(room(), n)) return false;
    buffer_ = n > 0 ? room() : nullptr;
    set_size(n);
    return true;
  }

 private:
  char* room() { return reinterpret_cast<char*>(this + 1); }
};

}  // namespace

size_t MemoryStore::embedded_size(int reserved) {
  return sizeof(EmbeddedMemoryStore) + static_cast<size_t>(reserved > 0 ? reserved : 0);
}

bool MemoryStore::embeddable(const ItemStore& store) {
  if (typeid(store) != typeid(MemoryStore)) return false;
  const auto& m = static_cast<const MemoryStore&>(store);
  return m.buffer_ == nullptr && m.size() == 0 && m.accounted_ >= 0 && m.accounted_ <= kEmbedLimit;
}

MemoryStore* MemoryStore::embed_fresh(MemoryStore& fresh, void* place) {
  MemoryStore* embedded = new (place) EmbeddedMemoryStore(fresh.cache_, fresh.accounted_);
  fresh.accounted_ = -1;
  return embedded;
}

ItemHandle* MemoryStore::open(CorvaneToken& token, CacheItem* item) {
  if (token.disposition == CacheRO) {
    token.length = size();
    return new MemoryHandle(item, CacheRO, buffer_, size());
  }
  // A write open makes the buffer, zero-filled, of the size reserved for it.
  delete[] buffer_;
  int n = accounted_;
  buffer_ = n > 0 ? new char[static_cast<size_t>(n)]() : nullptr;
  set_size(n);
  return new MemoryHandle(item, CacheWO, buffer_, n);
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
  cache_->ReallocMemory(old - n);
  set_size(n);
  accounted_ = n;
}

bool MemoryStore::send(RecordStream& stream) {
  int n = size();
  return n == 0 || stream.put_get_opaque(buffer_, n);
}

bool MemoryStore::receive(RecordStream& stream, int n, const String&) {
  if (n != accounted_ || n < 0 || buffer_) return false;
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
