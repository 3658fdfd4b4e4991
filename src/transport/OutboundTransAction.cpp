// The outbound queue: enqueue, the retry loop and the queued transaction's states.
//
// Invariant: at most one service thread exists per queue; serviceThread_ is -1
// exactly when none exists (or none is about to start), and it is changed only under
// queueLock_. A transaction is in at most one place: the queue, a service pass's
// list, or being sent.
#include "transport/OutboundTransAction.h"

#include <climits>

#include "util/Domain.h"
#include "util/Dprintf.h"

namespace corvane {

std::atomic<int> OutboundTransAction::defaultFirstDelay_{1000};
std::atomic<int> OutboundTransAction::defaultMaxDelay_{60000};

// ---- QueuedTransAction ----------------------------------------------------------

QueuedTransAction::QueuedTransAction(int code) : code_(code) {}

QueuedTransAction::~QueuedTransAction() {
  std::shared_ptr<Signal> done;
  {
    ExclusiveLock hold(stateLock_);
    done = done_;
  }
  if (done) done->post();
}

void QueuedTransAction::before() {}
void QueuedTransAction::after() {}

int QueuedTransAction::run() {
  start_ = time_of_day();
  before();
  int result = execute();
  end_ = time_of_day();
  after();
  return result;
}

int QueuedTransAction::send(RecordStream& stream) {
  stream_ = &stream;
  stream.set_encode();
  int code = code_;
  if (!stream.put_get_int(code)) return result_ = 0;
  return result_ = run();
}

void QueuedTransAction::attach(OutboundTransAction* queue) {
  owner_ = queue;
  ExclusiveLock hold(stateLock_);
  state_ = 1;
}

int QueuedTransAction::mark_queued() {
  ExclusiveLock hold(stateLock_);
  int rc = state_ == 3 ? 3 : 0;
  if (rc == 0) state_ = 1;
  return rc;
}

int QueuedTransAction::mark_taken() {
  ExclusiveLock hold(stateLock_);
  int rc = state_ == 3 ? 3 : 0;
  if (rc == 0) state_ = 2;
  return rc;
}

int QueuedTransAction::state() {
  ExclusiveLock hold(stateLock_);
  return state_;
}

// done_ is a gate: posted once, at the deletion; every canceller waits for it
// and posts it again, for the next one.
void QueuedTransAction::cancel_and_wait() {
  stateLock_.p();
  std::shared_ptr<Signal> done = done_;
  if (state_ == 3 && done) {
    // Cancelled before: wait with the first canceller for the deletion.
    done->wait_releasing(stateLock_);
    done->post();
    return;
  }
  done = std::make_shared<Signal>();
  done_ = done;
  int was = state_;
  state_ = 3;
  OutboundTransAction* owner = owner_;
  stateLock_.v();
  // Still queued: nobody else will meet it once it is off the queue. Otherwise the
  // service thread that took it (or will find it cancelled) deletes it.
  if (was == 1 && owner != nullptr && owner->remove(this))
    delete this;
  else if (was == 0)
    delete this;
  done->wait();
  done->post();  // lets a later canceller through as well
}

void QueuedTransAction::dispose() { delete this; }

int QueuedTransAction::retry(int) { return 1; }

int QueuedTransAction::read_ack() {
  if (stream_ == nullptr) return 0;
  stream_->set_decode();
  int value = 0;
  if (!stream_->put_get_int(value)) return 0;
  stream_->skip_record();
  return 1;
}

// ---- OutboundTransAction --------------------------------------------------------

void OutboundTransAction::set_default_delays(int first_ms, int cap_ms) {
  defaultFirstDelay_.store(first_ms > 0 ? first_ms : 1000);
  defaultMaxDelay_.store(cap_ms >= first_ms ? cap_ms : first_ms);
}

OutboundTransAction::OutboundTransAction(const char* service, int port, int type)
    : service_(service),
      port_(port),
      type_(type),
      firstDelay_(defaultFirstDelay_.load()),
      maxDelay_(defaultMaxDelay_.load()) {
  reset_interval();
}

OutboundTransAction::~OutboundTransAction() {
  stop_service();
  flush();
}

void OutboundTransAction::stop_service() {
  bool running;
  {
    ExclusiveLock hold(queueLock_);
    closing_ = true;
    running = serviceThread_ != -1;
  }
  if (!running) return;
  flush();  // nothing left to wait for: the retry loop gives up
  // The thread may be just about to sleep when an interrupt comes: repeat it.
  do { retryTimer_.interrupt(); } while (ended_.wait(10) != 0);
}

void OutboundTransAction::set_target(HostRecord* host) {
  String name;
  if (host != nullptr) {
    ExclusiveLock hold(host_table_lock());
    name = host->name;
  }
  ExclusiveLock hold(connectionLock_);
  retryTimer_.interrupt();
  disconnect();
  target_ = host;
  targetName_ = name;
  lastReset_ = time_of_day().seconds;
  reset_interval();
}

int OutboundTransAction::prune(int error) {
  TransList dropped;
  int left;
  {
    ExclusiveLock hold(queueLock_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if ((*it)->retry(error) <= 0) {
        dropped.push_back(*it);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    left = static_cast<int>(queue_.size());
  }
  for (QueuedTransAction* t : dropped) delete t;
  return left;
}

int OutboundTransAction::has_work() { return 0; }

void OutboundTransAction::flush() {
  TransList taken;
  {
    ExclusiveLock hold(queueLock_);
    taken.swap(queue_);
  }
  for (QueuedTransAction* t : taken) t->dispose();
}

void OutboundTransAction::counts(int& total, int& pending) {
  ExclusiveLock hold(queueLock_);
  total = total_;
  pending = static_cast<int>(queue_.size()) + inFlight_;
}

void OutboundTransAction::before_send(RecordStream&) {}
void OutboundTransAction::after_send(RecordStream&) {}
int OutboundTransAction::retry_seconds() { return 30; }

void OutboundTransAction::reset_interval() {
  long ms = static_cast<long>(retry_seconds()) * 1000;
  retryInterval_ = (ms <= 0 || ms > INT_MAX) ? 30000 : static_cast<int>(ms);
}

void OutboundTransAction::disconnect() {
  delete connection_;
  connection_ = nullptr;
}

// set_target, the other writer of connection_, runs only while no service thread
// exists, and this thread is one until it has left queueLock_; taking
// connectionLock_ here would invert the lock order. The analysis cannot see that.
void OutboundTransAction::disconnect_ending() NO_THREAD_SAFETY_ANALYSIS { disconnect(); }

int OutboundTransAction::connect(RecordStream*& stream_out) {
  int delay = firstDelay_;
  String host;
  {
    ExclusiveLock hold(connectionLock_);
    lastReset_ = time_of_day().seconds;
    host = targetName_;
  }
  for (;;) {
    int error = 0;
    bool connected = false;
    InetStream* socket = InetStream::create(type_, 0);
    if (socket == nullptr) {
      error = errno;
      Dprintf(D_FRAMEWORK, "Cannot create AF_INET socket.  errno = %d\n", error);
    } else {
      ExclusiveLock hold(connectionLock_);
      connection_ = socket;
      delete stream_out;  // the stream of a failed attempt
      stream_out = new RecordStream(socket, 30);
      host = targetName_;
      Dprintf(D_FRAMEWORK, "Trying to connect to %s on service %s port %d\n", host.c_str(),
              service_.c_str(), port_);
      if (socket->connect_to(host.c_str(), nullptr, port_) == 0) {
        connected = true;
        Dprintf(D_FRAMEWORK, "Connected to %s service %s port %d.\n", host.c_str(),
                service_.c_str(), port_);
      } else {
        error = errno;
      }
    }
    if (connected) {
      int n;
      {
        ExclusiveLock hold(queueLock_);
        n = static_cast<int>(queue_.size());
      }
      if (n > 0) return n;
      ExclusiveLock hold(connectionLock_);
      disconnect();
      return 0;
    }
    bool reset = false;
    if (socket != nullptr) {
      ExclusiveLock hold(connectionLock_);
      if (connection_ != nullptr) {
        disconnect();
      } else {
        reset = true;  // set_target dropped the connection meanwhile
        delay = firstDelay_;
      }
    }
    if (reset)
      Dprintf(D_GENERAL, "Connection to %s port %d reset.  Retrying.\n", host.c_str(), port_);
    else
      Dprintf(D_GENERAL, "Cannot connect to %s \"%s\" on port %d. errno %d.\n", host.c_str(),
              service_.c_str(), port_, error);
    if (prune(error) == 0 || stopping()) return 0;
    Dprintf(D_FRAMEWORK, "Delaying %d seconds and retrying ...\n", delay / 1000);
    retryTimer_.wait(delay);
    delay = delay > maxDelay_ / 2 ? maxDelay_ : delay * 2;
  }
}

void OutboundTransAction::enqueue(QueuedTransAction* transaction, HostRecord* host) {
  ExclusiveLock hold(queueLock_);
  queue_.push_back(transaction);
  transaction->attach(this);
  ++total_;
  if (serviceThread_ == -1 && !closing_) {
    // No service thread: nobody holds connectionLock_, so taking it here is safe.
    set_target(host);
    start_service_thread();
  }
}

void OutboundTransAction::service_thread(void* queue) {
  static_cast<OutboundTransAction*>(queue)->service();
}

int OutboundTransAction::start_service_thread() {
  // Caller holds queueLock_. The thread cannot get far before serviceThread_ is set:
  // its pass ends under queueLock_.
  serviceThread_ = 0;
  int rc = start_thread(&OutboundTransAction::service_thread, this, 0, 4);
  if (rc < 0) {
    // The service is shown by its port: the name is a text, the field a number.
    Dprintf(D_GENERAL, "Cannot start thread for service %d on port %d. rc = %d\n", port_, port_,
            rc);
    serviceThread_ = -1;
    return rc;
  }
  serviceThread_ = rc;
  return rc;
}

bool OutboundTransAction::remove(QueuedTransAction* transaction) {
  ExclusiveLock hold(queueLock_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (*it == transaction) {
      queue_.erase(it);
      return true;
    }
  }
  return false;
}

bool OutboundTransAction::stopping() {
  ExclusiveLock hold(queueLock_);
  return closing_;
}

bool OutboundTransAction::busy() {
  ExclusiveLock hold(queueLock_);
  return serviceThread_ != -1;
}

void OutboundTransAction::take_ready(TransList& list) {
  TransList taken;
  {
    ExclusiveLock hold(queueLock_);
    taken.swap(queue_);
  }
  TransList cancelled;
  for (QueuedTransAction* t : taken) {
    if (t->mark_taken() != 0)
      cancelled.push_back(t);
    else
      list.push_back(t);
  }
  for (QueuedTransAction* t : cancelled) delete t;
}

void OutboundTransAction::give_back(TransList& list) {
  TransList cancelled;
  {
    ExclusiveLock hold(queueLock_);
    while (!list.empty()) {
      QueuedTransAction* t = list.back();
      list.pop_back();
      if (t->mark_queued() != 0)
        cancelled.push_back(t);
      else
        queue_.push_front(t);
    }
  }
  for (QueuedTransAction* t : cancelled) delete t;
}

void OutboundTransAction::end_service(RecordStream* stream) {
  bool closing;
  {
    ExclusiveLock hold(queueLock_);
    delete stream;
    disconnect_ending();
    serviceThread_ = -1;
    closing = closing_;
    if (!queue_.empty() && !closing) start_service_thread();
  }
  if (closing) ended_.post();  // the last touch of this object by this thread
}

}  // namespace corvane
