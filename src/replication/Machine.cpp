// Peer queues per (host, port) and the synchronization request with its retry rule.
#include "replication/Machine.h"

#include <cerrno>

#include "cache/Cache.h"
#include "cache/TranLog.h"
#include "client/CacheAPI.h"
#include "protocol/Wire.h"
#include "replication/SyncCache.h"
#include "threads/SparseIdTable.h"
#include "util/Domain.h"
#include "util/Dprintf.h"

namespace corvane {

namespace {

using QueueTable = SparseIdTable<PeerQueue>;

// The host's slot is cast back to the table type here. With create false, a host that has no table
// yet gives null, so the caller must test for it.
QueueTable* queue_table(HostRecord* host, bool create) REQUIRES(host_table_lock()) {
  if (host->peer_queues == nullptr && create) host->peer_queues = new QueueTable;
  return static_cast<QueueTable*>(host->peer_queues);
}

}  // namespace

// ---- PeerQueue ------------------------------------------------------------------

PeerQueue::PeerQueue(int port) : MachRecStreamQueue("zilk_corvaned", port, 1) {}

PeerQueue::~PeerQueue() {
  // handle_ belongs to the service thread, so it is touched here only after the service has been
  // stopped.
  stop_service();
  if (handle_ != nullptr) CacheRelease(handle_);
}

CacheHandle* PeerQueue::bind(const char* name, RecordStream& stream) {
  // An empty boundName_ means no session is open, so a new one starts on this stream and any
  // leftover handle is released first.
  if (boundName_.empty() || handle_ == nullptr) {
    if (handle_ != nullptr) CacheRelease(handle_);
    handle_ = CacheInitStream(&stream, name);
  } else {
    handle_ = CacheSwitch(handle_, name);  // releases the handle when it fails
  }
  // The name is kept only along with a live handle, so after a failed switch the next bind starts
  // afresh.
  if (handle_ != nullptr)
    boundName_ = name;
  else
    boundName_.clear();
  return handle_;
}

void PeerQueue::after_send(RecordStream&) {
  // The session ends with its conversation. Clearing both fields sends the next bind() to
  // CacheInitStream.
  boundName_.clear();
  if (handle_ != nullptr) {
    CacheExit(handle_);  // records 1 and 0; the stream is not the handle's to close
    handle_ = nullptr;
  }
}

// ---- SyncRequest ----------------------------------------------------------------

SyncRequest::SyncRequest(int code, int content, int mode, SyncDaemon* daemon, Cache* cache)
    : QueuedTransAction(code), content_(content), mode_(mode), daemon_(daemon), cache_(cache) {}

int SyncRequest::send(RecordStream& stream) {
  stream_ = &stream;
  stream.set_encode();
  return result_ = run();
}

int SyncRequest::execute() {
  PeerQueue* queue = static_cast<PeerQueue*>(owner());
  CacheHandle* handle = queue->bind(cache_->name.c_str(), *stream_);
  int result = 0;
  int error = 0;
  if (handle != nullptr) {
    tran_event(cache_, "Request_Synchronize");
    RecordStream& s = *stream_;
    // bind() has just used this same stream, so the direction is set again before the request is
    // written.
    s.set_encode();
    int code = code_;
    int content = content_;
    bool sent = s.put_get_int(code) && s.put_get_int(content) && s.end_of_record(true);
    result = sent ? cache_->receive_sync(s, content_, mode_) : 0;
    tran_event(cache_, "End_Synchronize");
  } else {
    // Saved before tran_event, which could change errno.
    error = errno;
    tran_event(cache_, "Retry_Synchronization");
  }
  // Null means the bind failed. A receive that returned 0 still passes a non-null pointer, so the
  // daemon can tell the two apart.
  if (daemon_ != nullptr) daemon_->deferred_init_done(cache_, handle ? &result : nullptr, error);
  return result;
}

int SyncRequest::retry(int) {
  // Tested before the increment: values 0 to 5 pass, and 6 gives up.
  if (retries_ <= 5) {
    ++retries_;
    return 1;
  }
  tran_event(cache_, "Abort_Synchronize");
  // A warm start left the cache pending, and without this it could stay so once the request is
  // dropped.
  cache_->SetActive();
  return 0;
}

// ---- The queue table ------------------------------------------------------------

void enqueue_sync(HostRecord* host, QueuedTransAction* request, int port) {
  PeerQueue* queue;
  {
    // One hold covers both the look-up and the insertion.
    ExclusiveLock hold(host_table_lock());
    QueueTable* table = queue_table(host, true);
    queue = table->find(static_cast<uint32_t>(port));
    if (queue == nullptr) {
      Dprintf(D_GENERAL, "Initializing cache manager queue to machine %s\n", host->name.c_str());
      queue = new PeerQueue(port);
      table->set(static_cast<uint32_t>(port), queue);
    }
  }
  // Queued after the lock is released; the pointer stays good because queues are never removed
  // from the table here.
  queue->enqueue(request, host);
}

PeerQueue* find_peer_queue(HostRecord* host, int port) {
  ExclusiveLock hold(host_table_lock());
  QueueTable* table = queue_table(host, false);
  return table ? table->find(static_cast<uint32_t>(port)) : nullptr;
}

}  // namespace corvane
