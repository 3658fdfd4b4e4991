// Outbound conversations: a queue of transactions for one remote target, served by a
// thread that exists only while there is work.
//
// A caller never talks to a remote daemon from its own thread: it builds a
// QueuedTransAction and enqueues it on the OutboundTransAction of the target. The
// first enqueue starts the service thread, which connects (retrying with a delay of
// 1, 2, 4, ... 60 seconds while some queued transaction still wants to wait), sends
// every queued transaction over one record stream, ends the conversation,
// disconnects and ends; an enqueue made meanwhile starts a new service thread.
//
// Ownership: a queued transaction belongs to its queue; the queue deletes it once it
// was sent, was dropped by its retry rule, or was flushed. The record stream and the
// connection belong to the service thread's pass.
//
// Locks: connectionLock_ before queueLock_, never the reverse in one thread.
//   connectionLock_ guards connection_ and targetName_ (exclusive to connect,
//   disconnect and set_target; shared around each send).
//   queueLock_ guards queue_, total_, inFlight_, serviceThread_, closing_.
// The one exception, set_target under queueLock_ from enqueue, happens only while no
// service thread exists, so nobody else can hold connectionLock_. The other way
// round, the service thread drops its connection at the end of its pass under
// queueLock_ alone (disconnect_ending), when no other thread can change it.
//
// Failures are return values; nothing throws.
#pragma once

#include <atomic>
#include <deque>
#include <memory>

#include "threads/Thread.h"
#include "threads/Timer.h"
#include "transport/NetStream.h"
#include "transport/RecordStream.h"
#include "util/String.h"

namespace corvane {

class HostRecord;
class OutboundTransAction;

// One transaction carried by an OutboundTransAction. run() is the transaction frame:
// start time, before(), execute(), end time, after().
//
// States: 0 new, 1 queued, 2 taken for sending, 3 finished or cancelled. The state and
// the completion signal are guarded by stateLock_. Used by one thread at a time,
// except cancel_and_wait, which any thread may call while the transaction exists.
class QueuedTransAction {
 public:
  explicit QueuedTransAction(int code);
  QueuedTransAction(const QueuedTransAction&) = delete;
  QueuedTransAction& operator=(const QueuedTransAction&) = delete;

  // Virtual operations, in slot order.
  // Releases whoever waits in cancel_and_wait.
  virtual ~QueuedTransAction();
  virtual int execute() = 0;
  virtual void before();
  virtual void after();
  // Remembers the stream, switches it to encoding, writes the command code as an int
  // and runs the transaction: its result, or 0 when the code could not be written.
  virtual int send(RecordStream& stream);
  // Remembers the owning queue; state 1.
  virtual void attach(OutboundTransAction* queue);
  // 0 and state 1 (or 2), or 3 when the transaction was cancelled meanwhile.
  virtual int mark_queued();
  virtual int mark_taken();
  // Cancels the transaction: one still queued is removed and deleted at once; one
  // being sent is waited for until its sender has deleted it. The transaction must
  // not be used by the caller afterwards.
  virtual void cancel_and_wait();
  // Deletes the transaction.
  virtual void dispose();
  // Asked after a failed connection attempt or send: > 0 keeps the transaction for
  // another try, <= 0 drops it. Here: 1.
  virtual int retry(int error);
  // Switches to decoding, reads an int and skips the rest of its record: 1, or 0.
  virtual int read_ack();

  int run();
  int code() const { return code_; }
  int result() const { return result_; }
  RecordStream* stream() const { return stream_; }
  OutboundTransAction* owner() const { return owner_; }
  int state();

 protected:
  int word_ = 1;    // set by every transaction of this system
  int result_ = 0;  // result of the last send
  int code_;        // command code written by send
  RecordStream* stream_ = nullptr;
  OutboundTransAction* owner_ = nullptr;
  TimeOfDay start_{};
  TimeOfDay end_{};

 private:
  Semaphore stateLock_{1, 0};
  // Set by cancel_and_wait, posted once by the destructor.
  std::shared_ptr<Signal> done_ GUARDED_BY(stateLock_);
  int state_ GUARDED_BY(stateLock_) = 0;
};

using TransList = std::deque<QueuedTransAction*>;

class OutboundTransAction {
 public:
  // A queue for TCP (family 2) targets on port, logging `service` with each attempt.
  OutboundTransAction(const char* service, int port, int type);
  OutboundTransAction(const OutboundTransAction&) = delete;
  OutboundTransAction& operator=(const OutboundTransAction&) = delete;

  // Virtual operations, in slot order.
  // Stops the service thread (stop_service) and deletes what is still queued.
  virtual ~OutboundTransAction();
  // Interrupts a retry sleep, drops the connection and aims at host from now on.
  virtual void set_target(HostRecord* host);
  // Drops every queued transaction whose retry(error) is <= 0; the number left.
  virtual int prune(int error);
  virtual int has_work();
  // Takes every queued transaction off the queue and disposes of it.
  virtual void flush();
  // The service thread's body.
  virtual void service() = 0;
  // Transactions ever queued; queued plus in flight.
  virtual void counts(int& total, int& pending);
  // Sends the list over the stream; the number of transactions left unsent.
  virtual int send_list(TransList& list, RecordStream& stream) = 0;
  virtual void before_send(RecordStream& stream);
  // Called with connectionLock_ held shared.
  virtual void after_send(RecordStream& stream) REQUIRES_SHARED(connectionLock_);
  virtual int retry_seconds();
  // The retry loop: connects to the target, handing the new record stream out
  // through stream_out (owned by the caller, also on failure). Returns the number of
  // queued transactions once connected (> 0), or 0 when connected with nothing to
  // send or when nobody wants to wait any longer.
  virtual int connect(RecordStream*& stream_out);
  virtual void reset_interval() REQUIRES(connectionLock_);

  // Appends the transaction (which the queue owns from now on) and starts a service
  // thread aimed at host when none runs. Thread-safe.
  void enqueue(QueuedTransAction* transaction, HostRecord* host);
  // Starts a thread running service(); its number, or < 0 (logged).
  int start_service_thread() REQUIRES(queueLock_);
  // Deletes the connection.
  void disconnect() REQUIRES(connectionLock_);
  // Removes the transaction from the queue: true when it was there. Thread-safe.
  bool remove(QueuedTransAction* transaction);
  // True while a service thread exists. Thread-safe.
  bool busy();
  // Flushes the queue, stops the service thread and waits until it has ended; no
  // thread starts afterwards. Every class that overrides an operation the service
  // thread calls calls this first in its destructor, so the thread never runs a
  // half-destroyed object. Idempotent; thread-safe.
  void stop_service();

  int port() const { return port_; }
  const String& service_name() const { return service_; }
  int retry_interval() const REQUIRES_SHARED(connectionLock_) { return retryInterval_; }

  // Retry delays of queues made from now on: first delay and cap in milliseconds
  // (1000 and 60000 unless changed). Tests shorten them; thread-safe.
  static void set_default_delays(int first_ms, int cap_ms);

 protected:
  // Under queueLock_: moves the queue into list and drops (deletes) every transaction
  // that was cancelled meanwhile; the others are now taken (state 2).
  void take_ready(TransList& list);
  // Returns unsent transactions to the front of the queue (state 1), dropping the
  // cancelled ones.
  void give_back(TransList& list);
  // The end of a service pass: releases the stream and the connection, marks the
  // thread gone and starts another one when work arrived meanwhile.
  void end_service(RecordStream* stream);
  // The end of the pass's connection, by the service thread under queueLock_ (see
  // the lock rules above).
  void disconnect_ending() REQUIRES(queueLock_);
  bool stopping();

  // Constant after construction.
  String service_;
  int port_;
  String localName_;
  int family_ = 2;
  int type_;
  int firstDelay_;
  int maxDelay_;

  int total_ GUARDED_BY(queueLock_) = 0;
  int inFlight_ GUARDED_BY(queueLock_) = 0;
  int serviceThread_ GUARDED_BY(queueLock_) = -1;
  bool closing_ GUARDED_BY(queueLock_) = false;
  TransList queue_ GUARDED_BY(queueLock_);

  SocketStream* connection_ GUARDED_BY(connectionLock_) = nullptr;
  HostRecord* target_ GUARDED_BY(connectionLock_) = nullptr;
  String targetName_ GUARDED_BY(connectionLock_);
  long lastReset_ GUARDED_BY(connectionLock_) = 0;
  int retryInterval_ GUARDED_BY(connectionLock_) = 30000;

  Semaphore queueLock_{1, 0};
  Semaphore connectionLock_{1, 0};
  Signal ended_;  // posted by the last service thread once closing_ is set
  Timer retryTimer_;

 private:
  static void service_thread(void* queue);
  static std::atomic<int> defaultFirstDelay_;
  static std::atomic<int> defaultMaxDelay_;
};

}  // namespace corvane
