// Peer machine queues and the synchronization request.
//
// Every (host, port) a cache synchronizes from has one PeerQueue, created on first
// use and kept for the life of the process; it is stored in the host record's
// peer-queue slot, a sparse table keyed by port, changed under the host-table lock
// so that two starts for the same host never make two queues.
//
// A PeerQueue is an outbound record-stream queue whose conversations are bound to a
// cache on the peer: bind() opens (or re-binds) the session with the client
// library's exchange, after_send() ends it with the records 1 and 0. bind and
// after_send run on the queue's service thread only.
#pragma once

#include "transport/MachRecStreamQueue.h"
#include "util/String.h"

struct CacheHandle;
namespace corvane {

class Cache;
class HostRecord;
class SyncDaemon;

class PeerQueue : public MachRecStreamQueue {
 public:
  explicit PeerQueue(int port);
  ~PeerQueue() override;

  // Ends the bound session (records 1, then 0) and forgets the binding.
  void after_send(RecordStream& stream) override;
  // The client handle bound to cache `name` on the peer over the current stream, or
  // null (errno from the client library).
  CacheHandle* bind(const char* name, RecordStream& stream);

 private:
  CacheHandle* handle_ = nullptr;  // service thread only
  String boundName_;               // service thread only
};

// The request of one synchronization, queued on the peer's queue.
class SyncRequest : public QueuedTransAction {
 public:
  SyncRequest(int code, int content, int mode, SyncDaemon* daemon, Cache* cache);

  // Binds, asks for the items, receives them, tells the daemon. The result of the
  // receive (0: try again on the next connection).
  int execute() override;
  // Does not write the code: execute() does, after binding.
  int send(RecordStream& stream) override;
  // Keeps the request for six more tries; the seventh call abandons it
  // ("Abort_Synchronize") and makes the cache active.
  int retry(int error) override;

  int retries() const { return retries_; }

 private:
  int content_;
  int mode_;
  SyncDaemon* daemon_;
  Cache* cache_;
  int retries_ = 0;
};

// Finds or creates the queue of (host, port) and enqueues the request on it (the
// queue owns it from then on). Thread-safe.
void enqueue_sync(HostRecord* host, QueuedTransAction* request, int port);
// The queue of (host, port), or null when none was made. Thread-safe.
PeerQueue* find_peer_queue(HostRecord* host, int port);

}  // namespace corvane
