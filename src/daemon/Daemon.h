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
// keeps the listeners from setting up more until unlock(). The listeners lock
// (registered listeners, stop_listening) and the connection limits' lock are each
// taken alone, for a few instructions.
//
// Each accepted connection is first admitted against the connection limits
// (ConnectionLimits): refused ones are closed at once, on the listener's thread,
// without a session; the rest get a session whose peer holds the admission until the
// connection ends. Session reads run under a deadline for each whole request record
// (RecordStream::set_record_deadline) of the connection time-out, so a client that
// trickles its bytes cannot keep a session and its thread for longer than that.
//
// Thread safety: the constructor and the start-up operations run on the daemon's
// main thread; the serve_* loops run on their listener threads; the shutting-down
// flag is an atomic read by the listeners without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "threads/Mutex.h"
#include "threads/Thread.h"
#include "transport/NetStream.h"

namespace corvane {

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
  int recv(void* buffer, int size, int flags) override {
    return stream_->recv(buffer, size, flags);
  }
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

// Admission of new connections, against two limits: at most `max_total` open at
// once, and at most `max_per_address` from one TCP client address (0: no such
// limit). A connection from this machine (the local socket, or TCP from a loopback
// address) that a limit would refuse is admitted for administration only, within a
// reserve: AdminReserve such connections per origin (the local socket is one origin,
// each loopback address another) and AdminReserveTotal in all. So an operator can
// still query and stop the daemon when clients have filled it, and a local client
// that floods one origin cannot take the others' reserve. Any other connection
// beyond a limit is refused, and its caller closes it at once.
//
// Each refusal tells whether it opens an episode (the first refusal since the limit
// was last below its bound, per limit and per address), so that the caller logs one
// line per episode. The per-address table holds an entry only for addresses that
// have connections open.
//
// Thread-safe: one short lock around the counters, taken once when a connection is
// accepted and once when it ends (never per request).
class ConnectionLimits {
 public:
  static constexpr int DefaultMaxTotal = 10000;
  static constexpr int DefaultMaxPerAddress = 2000;
  static constexpr int AdminReserve = 16;
  static constexpr int AdminReserveTotal = 64;

  enum class Verdict { Admitted, AdminOnly, Refused };
  // Which limit refused (or confined to administration) a connection.
  enum class Limit { None, Total, PerAddress, Reserve };
  struct Decision {
    Verdict verdict = Verdict::Admitted;
    Limit limit = Limit::None;
    bool first_of_episode = false;  // log it
    int open = 0;                   // connections open (total, or from the address)
  };

  // The limits; set before connections are admitted.
  void configure(int max_total, int max_per_address);
  int max_total() const { return maxTotal_; }
  int max_per_address() const { return maxPerAddress_; }

  // Decides on a new connection. address: the TCP client's IPv4 address in network
  // order; ignored for the local socket. Every Admitted or AdminOnly decision must be
  // matched by one release() with the same arguments and verdict.
  Decision admit(bool local_socket, uint32_t address);
  void release(bool local_socket, uint32_t address, Verdict verdict);

  // Connections admitted in full, and for administration only, now.
  int open();
  int admin_only();

 private:
  struct PerAddress {
    int open = 0;
    int adminOnly = 0;      // loopback addresses only
    bool refusing = false;  // an episode of refusals is under way
  };

  int maxTotal_ = DefaultMaxTotal;
  int maxPerAddress_ = DefaultMaxPerAddress;
  Mutex lock_;
  int open_ GUARDED_BY(lock_) = 0;
  int adminOnly_ GUARDED_BY(lock_) = 0;       // in all
  int localAdminOnly_ GUARDED_BY(lock_) = 0;  // on the local socket
  bool refusingTotal_ GUARDED_BY(lock_) = false;
  bool refusingReserve_ GUARDED_BY(lock_) = false;
  std::unordered_map<uint32_t, PerAddress> addresses_ GUARDED_BY(lock_);
};

// The other end of one accepted connection. Owns the connection's stream: deleting
// the peer closes the connection and gives its admission back.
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
  // The admission this connection holds; released when the peer is deleted.
  void hold_admission(ConnectionLimits* limits, bool local_socket, uint32_t address,
                      ConnectionLimits::Verdict verdict) {
    limits_ = limits;
    localSocket_ = local_socket;
    address_ = address;
    verdict_ = verdict;
  }

 private:
  SocketStream* stream_;  // owned
  ConnectionEndpoint endpoint_;
  ConnectionLimits* limits_ = nullptr;  // not owned; null when nothing is held
  bool localSocket_ = false;
  uint32_t address_ = 0;
  ConnectionLimits::Verdict verdict_ = ConnectionLimits::Verdict::Refused;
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
  void succeeded() {
    delay_ = FirstMs;
    failures_ = 0;
  }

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

  // The first step of a shutdown: sets the shutting-down flag (without its log line,
  // which shutdown() writes), closes both listeners so that no connection is accepted
  // any more, and removes the local socket's file. Thread-safe; later calls do nothing.
  void stop_listening() EXCLUDES(listeners_lock_);

  // Readiness: the daemon is ready once start-up has initialized the caches
  // (startup_done) and both listeners have been bound for the first time; then
  // "READY=1" goes to the service manager (ServiceNotify.h), once.
  void startup_done() { readiness_step(); }
  bool ready() const { return readiness_.load(std::memory_order_acquire) <= 0; }

  // The connection limits (set during configuration, before the listeners start).
  ConnectionLimits& limits() { return limits_; }
  // TCP listening address in network order; INADDR_ANY (0) for every interface.
  void set_listen_ip(uint32_t address) { listen_address_ = address; }
  uint32_t listen_ip() const { return listen_address_; }
  // Local socket's mode (permission bits) and group (-1: the daemon's own), applied
  // before it listens.
  void set_local_access(int mode, int group) {
    local_mode_ = mode;
    local_group_ = group;
  }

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
  // creation lock held shared): builds the peer with new_inet_peer or
  // new_local_peer, which takes over the admission, the session reader (on the
  // administration table for an AdminOnly admission) and its thread. A session that
  // cannot start is released with its connection and its admission.
  void start_session(SocketStream* accepted, bool local, ConnectionLimits::Verdict verdict,
                     uint32_t address) EXCLUDES(session_lock_);
  // Admits an accepted connection (ConnectionLimits), logging the first refusal of
  // an episode. False when it is refused: the caller closes it at once.
  bool admit(SocketStream* accepted, bool local, ConnectionLimits::Verdict* verdict,
             uint32_t* address);

 protected:
  int foreground_ = 0;
  CommandTable* command_table_ = nullptr;  // set by parse_args; read-only afterwards
  // The table of sessions admitted for administration only (ConnectionLimits): the
  // administration commands, and codes that end such a session. Null: connections
  // beyond a limit are refused whatever their origin. Set before the listeners start.
  CommandTable* admin_table_ = nullptr;
  std::atomic<int> shutting_down_{0};
  std::atomic<int> inetPort_{0};  // set by listen_inet
  Semaphore session_lock_{1, 0};  // the session-creation lock

 private:
  // One of the three readiness events (start-up done, each listener bound).
  void readiness_step();
  // The listener an accept loop made: registered so that stop_listening can close
  // it; false (and not registered) once listening has stopped.
  bool adopt_listener(InetStream* listener) EXCLUDES(listeners_lock_);
  bool adopt_listener(UnixStream* listener) EXCLUDES(listeners_lock_);
  // Unregisters and deletes it.
  void drop_listener(InetStream* listener) EXCLUDES(listeners_lock_);
  void drop_listener(UnixStream* listener) EXCLUDES(listeners_lock_);

  ConnectionLimits limits_;
  uint32_t listen_address_ = 0;  // constant once the listeners run
  int local_mode_ = 0600;        // likewise
  int local_group_ = -1;         // likewise
  std::atomic<int> readiness_{3};
  // Guards the two registered listeners against stop_listening; an accept loop
  // deletes its listener only under it, so stop_listening never touches a deleted one.
  Mutex listeners_lock_;
  InetStream* inet_listener_ GUARDED_BY(listeners_lock_) = nullptr;
  UnixStream* local_listener_ GUARDED_BY(listeners_lock_) = nullptr;
  bool listening_stopped_ GUARDED_BY(listeners_lock_) = false;
};

}  // namespace corvane
