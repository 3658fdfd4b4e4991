// The server-side command objects: their root class, the cache session (CacheInit,
// its command loop and CacheTerm) and the helpers the daemon's command files share
// (the data, dependency, query and administration commands derive from
// CorvaneCommand in daemon/DataCmds.cpp and daemon/AdminCmds.cpp).
//
// Layering: this sits above the cache engine and the server framework (the root
// class TransAction, the connection endpoints) and below the daemon object, which it
// reaches only through CommandHost (protocol/CommandHost.h).
//
// Every command runs as a short-lived object on the connection's thread, built on
// the stack by the handler that a CommandTable holds for its code: the handler
// builds it from (record stream, peer host, context), asks its refusal hook, and
// returns its run(). Session commands run with their session's command lock held.
// Results: 0 ends the connection (or the session, which then closes the
// connection), any other value goes on.
//
// Lock order: the global session-list lock, then a session's command lock (taken
// only by the stoppers, CacheExit and CacheDeactivate); a session takes the
// session-list lock only to join and leave the list, never inside a command; the
// cache's locks are taken by the commands inside the command lock.
#pragma once

#include <atomic>
#include <vector>

#include "cache/CacheItem.h"
#include "daemon/TransAction.h"
#include "threads/Thread.h"

class CorvaneToken;
namespace corvane {

class Cache;
class HostRecord;
class ItemHandle;
class RecordStream;
class CacheSession;

// The root of the command classes.
class CorvaneCommand : public TransAction {
 public:
  CorvaneCommand(RecordStream& stream, HostRecord* host, CacheSession* session);

  // Slot order: destructor, execute, before, after, refused, sendAck.
  ~CorvaneCommand() override;
  // With the timing flag (0x4000) set: the "Transaction %d starts" / "ends" lines,
  // and after the end the "took" line with the command's name and its time in
  // microseconds.
  void before() override;
  void after() override;
  // Non-zero when the command must not run (the handler then returns 0).
  virtual int refused();
  // One record holding int 1; 1 when it was sent, else 0.
  virtual int sendAck();

  RecordStream& stream() const { return stream_; }
  HostRecord* host() const { return host_; }
  CacheSession* session() const { return session_; }

 protected:
  // The name column of the "took" line: the session's cache, else empty.
  const char* timing_cache() const;

  RecordStream& stream_;
  HostRecord* host_;
  CacheSession* session_;  // null at connection level
  int transaction_ = 0;    // number of the timing lines
  int number_;             // the serving thread's number
};

// The cache session: the CacheInit command object, alive while the session loop
// runs on the connection's thread.
//
// A bound session is in the global session list, and counted in its cache's
// sessions counter, from before its "bound" reply goes out until its loop has
// ended: a client that has the reply finds itself counted.
//
// The open handles belong to the session's thread. The command lock is held while
// one command runs and by a stopper while it stops the session; shuttingDown_ is
// set under it. The global list links are guarded by the session-list lock.
class CacheSession : public CorvaneCommand {
 public:
  CacheSession(RecordStream& stream, HostRecord* host, CacheSession* unused);
  ~CacheSession() override;

  // Binds the cache named by the request and runs the session loop. Returns the
  // loop's result when a session ran (1: ended by code 0 or CacheTerm), else 0.
  int execute() override;

  Cache* cache() const { return cache_; }
  int session_number() const { return number_; }

  // Open handles, at most one per key.
  ItemHandle* find_handle(const CorvaneToken& token) const;
  void add_handle(ItemHandle* handle);
  // Removes the token's handle, if any, and closes it (CloseItem).
  void drop_handle(const CorvaneToken& token);
  // Closes every open handle; writes the termination line when there were any.
  void release_all();

  // Used by CacheExit and CacheDeactivate with the session-list lock held: waits
  // for the running command (at most wait_ms; -1 for no limit), marks the session
  // shutting down, ends its connection so that its pending read fails and
  // deactivates its cache. With done, the session is a participant of it (joined
  // here) and leaves once it has ended. Returns false, doing nothing, when the time
  // ran out.
  bool stop(Completion* done, int wait_ms) REQUIRES(list_lock()) EXCLUDES(commandLock_);
  // The latency kind of the command running now (daemon/Latency.h): its code,
  // unless the command says otherwise (an open for writing). Session thread only.
  void set_latency_kind(int kind) { latencyKind_ = kind; }

  // Used with the session-list lock held (the session cannot end meanwhile): ends
  // the session's connection without waiting for its command, so a command blocked
  // on a client that sends or reads nothing fails at once through its own failure
  // path and gives the command lock back; an open waiting for an item another
  // session holds gives up (CacheLocked), and so does every later one.
  void interrupt() REQUIRES(list_lock());
  // How this session's opens wait for an item's lock: at most the connection
  // time-out (none when it is 0), and until interrupt().
  ItemWait item_wait();

  // The global session list and its lock.
  static Semaphore& list_lock();
  static CacheSession* list_head() REQUIRES(list_lock());
  CacheSession* list_next() const REQUIRES(list_lock()) { return next_; }

 private:
  int loop();
  // The end of a bound session: its handles closed, out of the list, its stopper
  // (if any) told.
  void finish();
  void join_list() EXCLUDES(list_lock());
  void leave_list() EXCLUDES(list_lock());

  Cache* cache_ = nullptr;
  std::vector<ItemHandle*> handles_;
  int latencyKind_ = 0;  // session thread only
  Semaphore commandLock_{1, 0};
  std::atomic<bool> shuttingDown_{false};
  Interruption itemWaits_;                               // the session thread's item-lock waits
  Completion* done_ GUARDED_BY(commandLock_) = nullptr;  // set by a stopper
  CacheSession* prev_ GUARDED_BY(list_lock()) = nullptr;
  CacheSession* next_ GUARDED_BY(list_lock()) = nullptr;
};

// Handler of a command class: builds it on the stack and runs it.
template <class Command>
int run_command(RecordStream& stream, HostRecord* host, void* context) {
  Command cmd(stream, host, static_cast<CacheSession*>(context));
  if (cmd.refused() != 0) return 0;
  return cmd.run();
}

// The handlers of CacheInit (connection level: binds a session and runs its loop)
// and CacheTerm (session level).
int handle_cache_init(RecordStream& stream, HostRecord* host, void* context);
int handle_cache_term(RecordStream& stream, HostRecord* host, void* context);

// ---- Helpers shared by the command files -------------------------------------------

// Whether the peer on the stream may use administration (codes 3, 11 to 16 and 19)
// and ApiSynchronize: the local socket and loopback TCP peers always, other hosts
// only when the manager setting "remote-admin" allows them; a peer whose origin
// cannot be told is refused. When not, writes the refusal line "Refused <what>
// from <peer>" (D_GENERAL) and returns false.
bool administration_allowed(RecordStream& stream, const char* what, int number);

// Longest cache or record name a request may carry (characters).
inline constexpr int MaxNameLength = 1 << 20;
// Decodes a counted string of at most MaxNameLength characters into name (count 0:
// empty, the form of an absent name). A longer claim fails before anything is
// stored. False when the stream fails.
bool get_name(RecordStream& stream, String& name);

// A token's key for "%.*s": never null.
const char* key_text(const CorvaneToken& token);

}  // namespace corvane
