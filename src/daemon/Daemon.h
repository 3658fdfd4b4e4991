// Daemon: the server framework under the cache manager.
//
// It owns the service machinery that does not depend on caches: a listener thread
// per service (TCP port, local endpoint name, datagram port), accept loops that
// retry with a growing delay (1, 2, 4 ... 256, then 300 s) while the endpoint cannot
// be set up, one session thread per accepted connection, the process exit and the
// shutting-down flag. What is particular to the cache manager is reached through the
// virtual operations that Corvane overrides; their slot order is fixed.
//
// Locks: the session-creation lock is held shared by a listener from the moment it
// has an accepted connection until the session thread runs (or the connection was
// released); lock() takes it exclusively, which waits for those set-ups and then
// keeps the listeners from setting up more until unlock().
//
// Thread safety: the constructor and the start-up operations run on the daemon's
// main thread; the serve_* loops run on their listener threads; the shutting-down
// flag is an atomic read by the listeners without a lock.
#pragma once

#include <atomic>
#include <mutex>

#include "threads/Thread.h"
#include "transport/NetStream.h"

class CommandTable;
class HostRecord;
class RecordStream;

// The endpoint a session's record stream reads and writes: forwards to the
// connection's stream, and lets another thread end the connection safely.
// interrupt() (from a stopper) and close() (the session's own thread, e.g. a read
// time-out) are serialized, so a stopper never touches a descriptor that was closed
// and perhaps reused by a newer connection.
class ConnectionEndpoint : public Socket {
 public:
  explicit ConnectionEndpoint(SocketStream* stream) : stream_(stream) {}
  int close() override;
  int read(void* buffer, int size) override { return stream_->read(buffer, size); }
  int write(const void* buffer, int length) override { return stream_->write(buffer, length); }
  int recv(void* buffer, int size, int flags) override { return stream_->recv(buffer, size, flags); }
  int recvfrom(void* buffer, int size, int flags, void* address, int* length) override {
    return stream_->recvfrom(buffer, size, flags, address, length);
  }
  int send(const void* buffer, int length, int flags) override {
    return stream_->send(buffer, length, flags);
  }
  int shutdown(int how) override { return stream_->shutdown(how); }
  int descriptor() override { return stream_->descriptor(); }

  // Thread-safe: makes the connection's pending and later reads fail (and its
  // writes), unless it is already closed. The descriptor stays open until the
  // session's thread closes it.
  void interrupt();
  SocketStream* stream() const { return stream_; }
  // True when the other end is on this machine: a local-socket client or a TCP
  // client from a loopback address (127.0.0.0/8).
  bool is_local() const;
  // The other end as text for log lines: "local socket" or the dotted address.
  String describe() const;

 private:
  SocketStream* stream_;  // not owned (the peer owns it)
  std::mutex lock_;       // serializes close and interrupt
};

// The other end of one accepted connection. Owns the connection's stream: deleting
// the peer closes the connection.
class Peer {
 public:
  explicit Peer(SocketStream* stream) : stream_(stream), endpoint_(stream) {}
  virtual ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The record of the host at the other end, or null (the framework's own peer).
  virtual HostRecord* host();
  SocketStream* stream() const { return stream_; }
  // What the session's record stream is built on.
  ConnectionEndpoint* endpoint() { return &endpoint_; }

 private:
  SocketStream* stream_;  // owned
  ConnectionEndpoint endpoint_;
};

// A peer whose host is known when it is made (TCP: the reverse lookup of the remote
// address; local endpoint: the daemon's own host).
class HostPeer : public Peer {
 public:
  HostPeer(SocketStream* stream, HostRecord* host) : Peer(stream), host_(host) {}
  HostRecord* host() override { return host_; }

 private:
  HostRecord* host_;  // host-table record, lives for ever
};

// The delay sequence of the listen retries: 1000 ms first, then doubled up to the
// cap of 300000 ms (1, 2, 4, ... 256, 300, 300 ... seconds).
inline constexpr int ListenRetryFirstMs = 1000;
inline constexpr int ListenRetryCapMs = 300000;
int next_listen_delay(int delay_ms);

// What an accept loop does after accept() failed with errno err.
//   Again:  accept again at once (a signal, or a connection that died in the queue).
//   Wait:   keep the listener and wait before accepting again: the process or the
//           system is short of descriptors or memory, and re-creating the listener
//           would only take back the descriptor that was just freed.
//   Relisten: close the listener and listen anew.
enum class AcceptAction { Again, Wait, Relisten };
AcceptAction accept_action(int err);

// The growing wait of an accept loop after failures: 10 ms, doubled up to 1 s, and
// back to 10 ms after a successful accept. It also tells whether a failure opens a
// new episode (the first since the last success), so that it is logged once.
// One object per accept loop; not thread-safe.
class AcceptBackoff {
 public:
  static constexpr int FirstMs = 10;
  static constexpr int CapMs = 1000;
  // A failure: returns the wait before the next attempt and grows the next one.
  int failed();
  // True when the last failed() opened an episode.
  bool first_of_episode() const { return failures_ == 1; }
  void succeeded() { delay_ = FirstMs; failures_ = 0; }

 private:
  int delay_ = FirstMs;
  int failures_ = 0;
};

// Raises the soft limit of open descriptors to the hard limit (every connection is
// one descriptor). Returns false, errno set, when the limits cannot be read or set.
bool raise_descriptor_limit();

// Ends the process with status at once (stdio flushed, no static destructors: other
// threads are still running). Never returns.
[[noreturn]] void end_process(int status);

class Daemon {
 public:
  // Zeroes the flags, creates the session-creation lock and records this object as
  // the current daemon.
  Daemon();

  // Slot order of the virtual operations is part of the design: keep it.
  virtual ~Daemon();
  // The datagram service and the timer thread (tick, start_timer) are never started.
  virtual void serve_datagram(int port);
  virtual int start_datagram_service(int port, const char* service);
  virtual Peer* new_datagram_peer(SocketStream* endpoint);
  virtual void serve_inet(int port);
  virtual int start_inet_service(int port, const char* service);
  virtual Peer* new_inet_peer(SocketStream* endpoint);
  virtual void serve_local(const char* name);
  virtual int start_local_service(const char* name);
  virtual Peer* new_local_peer(SocketStream* endpoint);
  virtual void tick();
  virtual int start_timer();
  // Take and give back the session-creation lock exclusively.
  virtual void lock() ACQUIRE(session_lock_);
  virtual void unlock() RELEASE(session_lock_);
  virtual void run();
  // Logs "Exiting.\n" (flag 8) and ends the process with status. Never returns.
  virtual void exit(int status);
  virtual void parse_args(int argc, char** argv) = 0;
  virtual void configure() = 0;
  virtual void prepare() = 0;
  virtual void usage() = 0;
  // The host record of the peer, or null (the connection is then closed unread).
  virtual HostRecord* identify_peer(RecordStream& stream, Peer* peer);
  virtual HostRecord* new_host() = 0;
  // Read time-out of a session's record stream, seconds; 0 for none.
  virtual int connection_timeout();
  virtual void session_done();
  virtual const char* name();
  virtual const char* debug_name();

  // Logs "Shutting down\n" (flag 8) and sets the shutting-down flag.
  void shutdown();
  bool shutting_down() const { return shutting_down_.load(std::memory_order_relaxed) != 0; }
  // The TCP port the listener is bound to (the one the system chose for port 0), or
  // 0 before it first listens.
  int inet_port() const { return inetPort_.load(std::memory_order_relaxed); }
  int foreground() const { return foreground_; }
  CommandTable* command_table() const { return command_table_; }

  // The current daemon: the object the last Daemon constructor recorded, or null.
  static Daemon* current();

  // Listening with retries (used by serve_inet and serve_local). Return the
  // listening stream, owned by the caller; they return null only once the
  // shutting-down flag is set.
  InetStream* listen_inet(int port);
  UnixStream* listen_local(const char* name);
  // The accept loop behind serve_inet and serve_local (defined in Daemon.cpp).
  template <class Listen>
  void accept_loop(Listen listen, bool local);

  // Turns one accepted connection into a running session (under the session-
  // creation lock held shared): builds the peer with make_peer, the session reader
  // and its thread. A session that cannot start is released with its connection.
  void start_session(SocketStream* accepted, bool local) EXCLUDES(session_lock_);


 protected:
  int foreground_ = 0;
  CommandTable* command_table_ = nullptr;  // set by parse_args; read-only afterwards
  std::atomic<int> shutting_down_{0};
  std::atomic<int> inetPort_{0};           // set by listen_inet
  Semaphore session_lock_{1, 0};           // the session-creation lock
};
