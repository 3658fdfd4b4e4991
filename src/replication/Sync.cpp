// Synchronization of a cache with the cache of the same name on a peer daemon: the
// start, both sides of the item exchange, and the two session commands.
//
// Both sides keep the conversation in step for every content and mode: the server
// reads an answer to every token, sends data only for a taken item (always closed by
// the end marker, so an item of size 0 is one empty transfer) and dependency names
// only for a taken item; a declined item is one token and one answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "cache/CacheLog.h"
#include "cache/HashTbl.h"
#include "cache/ItemHandle.h"
#include "cache/ItemStore.h"
#include "cache/TranLog.h"
#include "protocol/Wire.h"
#include "replication/Machine.h"
#include "replication/SyncCache.h"
#include "util/Domain.h"

namespace corvane {

namespace {

// Applies the daemon's rules without logging, for caches whose owner is no daemon.
class QuietSyncDaemon : public SyncDaemon {
 public:
  void deferred_init_done(Cache* cache, const void* result, int) override {
    if (cache == nullptr) return;
    if (result != nullptr || cache->SyncType() == SyncHot) {
      if (!cache->IsInactive()) cache->SetActive();
    } else {
      cache->Deactivate(nullptr);
    }
  }
};

// Where one item's bytes come from while it is served.
struct ItemSource {
  const char* buffer = nullptr;  // memory store
  int fd = -1;                   // disk store, owned
  int size = 0;
  ~ItemSource() {
    if (fd >= 0) ::close(fd);
  }
};

// Called with the item's accessLock held shared: no writer has the item, and none
// ever will (a write makes a new item), so its data stays as it is from then on
// while a reference is held.
void open_source(CacheItem& item, ItemSource& src) {
  ItemStore* store = item.Store();
  if (store->kind() == Memory) {
    src.buffer = store->memory_data();
    src.size = store->size();
    return;
  }
  const String* path = store->file_path();
  src.fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (src.fd >= 0 && ::fstat(src.fd, &st) == 0)
    src.size = st.st_size > INT_MAX ? INT_MAX : static_cast<int>(st.st_size);
}

// Sends the bytes as acknowledged chunks, the end marker, and reads the receiver's
// total. The total, or -1 when the stream broke.
int send_data(RecordStream& s, ItemSource& src, std::unique_ptr<char[]>& chunk) {
  int sent = 0;
  while (sent < src.size) {
    int n = src.size - sent < MaxChunk ? src.size - sent : MaxChunk;
    const char* bytes;
    if (src.buffer != nullptr) {
      bytes = src.buffer + sent;
    } else {
      if (!chunk) chunk.reset(new char[MaxChunk]);
      ssize_t got = src.fd >= 0 ? ::read(src.fd, chunk.get(), static_cast<size_t>(n)) : -1;
      if (got <= 0) break;  // the file shrank: the total will say so
      n = static_cast<int>(got);
      bytes = chunk.get();
    }
    if (send_chunk(s, bytes, n) < 0) return -1;
    sent += n;
  }
  int total = 0;
  if (!send_end_marker(s) || !receive_int_record(s, total)) return -1;
  return total;
}

// The item's dependency names: int count and the names, or int 0. Reads the
// receiver's count of added names when there were any. The names are copied under
// indexLock (shared), and sent without it.
bool send_dependencies(RecordStream& s, Cache& cache, CacheItem& item) {
  std::vector<String> names;
  if (cache.HasHashing()) {
    SharedLock hold(cache.IndexLock());
    for (DepLink* link = item.Deps(); link != nullptr; link = link->nextName)
      names.push_back(link->record->name);
  }
  int count = static_cast<int>(names.size());
  if (count == 0) return send_int_record(s, 0);
  Dprintf(D_GENERAL, "Deplist for %s exists with %d objects\n", item.KeyText(), count);
  s.set_encode();
  bool ok = s.put_get_int(count);
  for (String& name : names) {
    if (!ok) break;
    ok = s.put_get_String(name);
    if (ok) Dprintf(D_GENERAL, "Dependency for %s: %s - sent.\n", item.KeyText(), name.c_str());
  }
  int added = 0;
  return ok && s.end_of_record(true) && receive_int_record(s, added);
}

// The reference to the item being served: released when the walk moves on or ends.
class ItemReference {
 public:
  ItemReference() = default;
  ~ItemReference() { reset(nullptr); }
  ItemReference(const ItemReference&) = delete;
  ItemReference& operator=(const ItemReference&) = delete;
  CacheItem* get() const { return item_; }
  void reset(CacheItem* item) {
    if (item_ != nullptr) item_->Release();
    item_ = item;
  }

 private:
  CacheItem* item_ = nullptr;
};

}  // namespace

SyncCache::SyncCache(const char* cacheName, int port) : Cache(cacheName, port) {}
SyncCache::SyncCache(const char* cacheName, const Cache& base) : Cache(cacheName, base) {}

SyncDaemon* SyncCache::sync_daemon() {
  static QuietSyncDaemon quiet;
  SyncDaemon* daemon = dynamic_cast<SyncDaemon*>(&Owner());
  return daemon != nullptr ? daemon : &quiet;
}

// ---- Start ----------------------------------------------------------------------

bool SyncCache::names_this_daemon(const String& site, int port) {
  int own = sync_daemon()->serving_port();
  if (own <= 0 || port != own) return false;
  uint32_t address = 0;
  bool self;
  if (inet_address_value(site.c_str(), &address)) {
    self = is_local_address(address);
  } else if (is_local_host(site.c_str()) != 0) {
    self = true;
  } else {
    self = false;
    HostRecord* host = lookup_host(site.c_str());
    std::vector<uint32_t> addresses;
    if (host != nullptr) {
      ExclusiveLock hold(host_table_lock());
      for (const uint32_t* const* a = host->addresses; a != nullptr && *a != nullptr; ++a)
        addresses.push_back(**a);
    }
    for (uint32_t each : addresses) self = self || is_local_address(each);
  }
  if (self)
    SESSION_LOG(D_GENERAL, 'A', "Synchronize", LogThreadNumber(), name.c_str(),
                " Refused synchronization with %s port %d: that is this daemon.\n", site.c_str(),
                port);
  return self;
}

InitResult SyncCache::start_sync(const String& site, int port, int content, int mode, int type) {
  // Its own items are all a cache would get from itself; and the request would take
  // one of this daemon's session threads to serve what this one receives.
  if (names_this_daemon(site, port)) return Started;
  HostRecord* host = lookup_host(site.c_str());
  bool known = false;
  if (host != nullptr) {
    ExclusiveLock hold(host_table_lock());
    known = host->addresses != nullptr && host->addresses[0] != nullptr;
  }
  if (!known) {
    SESSION_LOG(D_GENERAL, 'A', "Init", LogThreadNumber(), name.c_str(),
                " Cannot find machine %s for synchronization.\n", site.c_str());
    return Failed;
  }
  // Pending before the request can run, so its end cannot be overtaken.
  if (type == SyncWarm && !IsInactive()) SetPending();
  enqueue_sync(host,
               new SyncRequest(SessionCmd::HandleSynchronize, content, mode, sync_daemon(), this),
               port);
  return type == SyncWarm ? Deferred : Started;
}

// ---- Server side ----------------------------------------------------------------

int SyncCache::serve_sync(RecordStream& s, int content) {
  int sent = 0;
  int errors = 0;
  std::unique_ptr<char[]> chunk;
  bool withData = content == SyncAll || content == SyncDataOnly;
  bool withNames = content == SyncAll || content == SyncDependenciesOnly;
  // One item, held by a reference and no lock: a requester that answers slowly, or
  // not at all, holds up nobody but itself. An item a writer still has is sent as
  // locked, and the requester declines it; so is a place the walk could not fill
  // (items purged since the count was sent), with no key and CacheNA.
  auto serve = [&](CacheItem* item) {
    ItemSource src;
    bool readable = false;
    if (item != nullptr && item->accessLock.p_shared(0) == 0) {
      SharedLock access(item->accessLock, std::adopt_lock);
      open_source(*item, src);
      readable = true;
    }
    CorvaneToken token(item != nullptr ? item->Key() : nullptr,
                       item != nullptr ? item->KeyLength() : 0, src.size);
    token.result = readable ? CacheNo : item != nullptr ? CacheLocked : CacheNA;
    token.disposition = CacheWO;
    s.set_encode();
    int reply = 0;
    bool ok = token.xdr(s) && s.end_of_record(true) && receive_int_record(s, reply);
    if (ok && reply == 2) {
      // Taken. An item offered as unreadable that is taken all the same (a requester
      // that takes every token) gets an empty transfer and no names, so the
      // conversation stays in step; it counts as an error.
      if (withData) {
        int total = send_data(s, src, chunk);
        ok = total >= 0;
        if (ok && readable) ++(total == src.size ? sent : errors);
      } else if (readable) {
        ++sent;
      }
      if (ok && withNames)
        ok = readable ? send_dependencies(s, *this, *item) : send_int_record(s, 0);
      if (!readable) ++errors;
    } else if (ok && item != nullptr && !readable) {
      ++errors;
    }
    return ok;
  };
  // The count of the items there are now; the walk then visits them in key order,
  // one look-up under indexLock each, and sends exactly that many tokens.
  int n = ItemCount();
  bool ok = send_int_record(s, n);
  ItemReference current;
  bool walking = true;
  for (int i = 0; ok && i < n; ++i) {
    CacheItem* next = walking ? ReferenceNext(current.get()) : nullptr;
    walking = next != nullptr;
    current.reset(next);
    ok = serve(next);
  }
  SESSION_LOG(D_MANAGER, 'M', "Synchronize", LogThreadNumber(), name.c_str(),
              " Synchronization - %d objects sent, %d errors\n", sent, errors);
  return ok ? 1 : 0;
}

// ---- Requester side -------------------------------------------------------------

int SyncCache::receive_sync(RecordStream& s, int content, int mode) {
  int n = 0;
  if (!receive_int_record(s, n)) return 0;
  int result = 1;
  int received = 0;
  for (int i = 0; i < n && result != 0; ++i) {
    CorvaneToken token;
    s.set_decode();
    bool read = token.xdr(s);
    if (!s.skip_record()) {
      result = 0;  // the stream is gone
      break;
    }
    bool take = false;
    if (read && token.result == CacheNo) {
      if (mode == 1)
        take = true;
      else if (mode == 2)
        take = QueryKey(token) == nullptr;
    }
    result = take ? receive_item(s, token, content) : decline_item(s);
    if (take && result != 0) ++received;
  }
  SESSION_LOG(D_MANAGER, 'M', "Synchronize", LogThreadNumber(), name.c_str(),
              " Synchronization - %d objects requested, %d received\n", n, received);
  return result;
}

int SyncCache::receive_item(RecordStream& s, CorvaneToken& token, int content) {
  if (!send_int_record(s, 2)) return 0;
  int result = 1;
  if (content == SyncAll || content == SyncDataOnly) result = receive_data(s, token);
  if (result != 0 && (content == SyncAll || content == SyncDependenciesOnly))
    result = receive_dependencies(s, token);
  return result;
}

int SyncCache::decline_item(RecordStream& s) { return send_int_record(s, 0) ? 1 : 0; }

int SyncCache::receive_data(RecordStream& s, CorvaneToken& token) {
  token.disposition = CacheWO;
  token.result = CacheNo;
  int total = 0;
  if (ItemHandle* handle = OpenItem(token)) {
    total = handle->write(s);
    CloseItem(handle);
  } else {
    // No room: take the chunks anyway, acknowledging none, up to the end marker.
    char none;
    int kept = 0;
    for (;;) {
      ChunkStatus st = receive_chunk(s, &none, 0, kept);
      if (st == ChunkStatus::End) break;
      if (st != ChunkStatus::Data) return 0;
    }
  }
  return send_int_record(s, total) ? 1 : 0;
}

// Adds the received names as dependencies of the token's key. A name the cache
// cannot add (no such item, no hashing) is not counted; the conversation goes on.
int SyncCache::receive_dependencies(RecordStream& s, const CorvaneToken& token) {
  s.set_decode();
  int count = 0;
  if (!s.put_get_int(count)) return 0;
  int added = 0;
  for (int i = 0; i < count; ++i) {
    char* record = nullptr;
    if (!s.put_get_string(record)) break;
    if (record != nullptr && AddDependency(token.key, token.keyLength, record) == CacheFound)
      ++added;
    delete[] record;
  }
  if (!s.skip_record()) return 0;
  if (count <= 0) return 1;
  return send_int_record(s, added) ? 1 : 0;
}

// ---- Session commands -----------------------------------------------------------

int handle_synchronize(RecordStream& s, Cache* cache) {
  int content = 0;
  s.set_decode();
  if (!s.put_get_int(content)) return 0;
  s.skip_record();
  if (cache == nullptr) return 0;
  tran_event(cache, "Service_Synchronize");
  int result = cache->serve_sync(s, content);
  tran_end(cache, "End_Synchronize");
  return result;
}

int api_synchronize(RecordStream& s, Cache* cache) {
  String site;
  int port = 0, mode = 0, content = 0, type = 0;
  s.set_decode();
  bool read = s.put_get_String(site) && s.put_get_int(port) && s.put_get_int(mode) &&
              s.put_get_int(content) && s.put_get_int(type);
  s.skip_record();
  bool valid =
      read && (mode == 1 || mode == 2) && content >= 1 && content <= 3 && type >= 1 && type <= 4;
  int r = 2;
  SyncCache* own = dynamic_cast<SyncCache*>(cache);
  if (valid && own != nullptr && own->names_this_daemon(site, port)) {
    r = 2;  // refused, and logged
  } else if (valid && cache != nullptr) {
    tran_event(cache, "API_Synchronize");
    r = cache->start_sync(site, port, content, mode, type);
    // A warm start (r == 1) was made pending by start_sync before its request was
    // queued: setting it here could overwrite the outcome of a peer that already
    // answered.
    if (r == 0) cache->SetActive();
  }
  send_int_record(s, r);
  return valid ? 1 : 0;
}

}  // namespace corvane
