#include "daemon/Daemon.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "daemon/ServiceNotify.h"
#include "daemon/TransAction.h"
#include "transport/NetStream.h"
#include "util/Dprintf.h"

namespace corvane {

namespace {

std::atomic<Daemon*> g_current{nullptr};

// Entries of the listener and timer threads.
void inet_thread(void* data, int port) { static_cast<Daemon*>(data)->serve_inet(port); }
void datagram_thread(void* data, int port) { static_cast<Daemon*>(data)->serve_datagram(port); }
// Calls tick() once and ends, so an override that wants periodic work must do its own waiting and
// looping.
void timer_thread(void* data) { static_cast<Daemon*>(data)->tick(); }

// Carries the name to the new thread, since a thread entry takes only a pointer and an int. It is
// heap allocated because start_local_service may return before the thread reads it.
struct LocalArgs {
  Daemon* daemon;
  String name;
};

// Owns the arguments from here on. The name is copied to this thread's stack before they are
// deleted, because serve_local uses the text for as long as it runs.
void local_thread(void* data) {
  LocalArgs* a = static_cast<LocalArgs*>(data);
  Daemon* d = a->daemon;
  String name = a->name;
  delete a;
  d->serve_local(name.c_str());
}

// The result of a service thread's start: the thread number, or -errno (-1 when
// errno says nothing) after logging failure_line with errno as its one %d.
int thread_started(int rc, const char* failure_line) __attribute__((format(printf, 2, 0)));
int thread_started(int rc, const char* failure_line) {
  if (rc >= 0) return rc;
  int err = errno;
  Dprintf(D_GENERAL, failure_line, err);
  return err > 0 ? -err : -1;
}

// Sleeps ms milliseconds on a timer of the calling thread.
void retry_sleep(int ms) {
  Timer t;
  t.wait(ms);
}

}  // namespace

// Doubles the delay up to the cap. Were the cap 5000, a delay of 2000 would give 4000 and then
// 5000. Testing the cap before doubling also keeps a huge delay from overflowing.
int next_listen_delay(int delay_ms) {
  if (delay_ms >= ListenRetryCapMs) return ListenRetryCapMs;
  int next = delay_ms * 2;
  return next > ListenRetryCapMs ? ListenRetryCapMs : next;
}

AcceptAction accept_action(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    // Network errors of the connection being accepted: that connection is lost,
    // the listener is sound.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH: return AcceptAction::Again;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptAction::Wait;
    default: return AcceptAction::Relisten;
  }
}

// Returns the delay to wait now and stores the doubled one for the next failure: at 100 it returns
// 100 and leaves 200, or CapMs if that is less. The failure count stops at 2, so a long episode
// cannot overflow it.
int AcceptBackoff::failed() {
  int wait = delay_;
  delay_ = delay_ * 2 > CapMs ? CapMs : delay_ * 2;
  if (failures_ < 2) ++failures_;
  return wait;
}

// Raises the soft limit to the hard one, which needs no privilege. On false the old limit still
// holds.
bool raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int ConnectionEndpoint::close() {
  std::lock_guard<std::mutex> hold(lock_);
  return stream_->close();
}

// Shuts the connection down but leaves the descriptor open, so a thread blocked on it wakes and
// the owner still closes it. Sharing the lock with close() keeps the number from being closed and
// reused between the read and the shutdown.
void ConnectionEndpoint::interrupt() {
  std::lock_guard<std::mutex> hold(lock_);
  int fd = stream_->descriptor();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool ConnectionEndpoint::is_local() const {
  if (dynamic_cast<UnixStream*>(stream_) != nullptr) return true;
  InetStream* in = dynamic_cast<InetStream*>(stream_);
  if (in == nullptr) return false;
  uint32_t ip = ntohl(in->address().sin_addr.s_addr);
  return (ip >> 24) == 127;
}

String ConnectionEndpoint::describe() const {
  InetStream* in = dynamic_cast<InetStream*>(stream_);
  if (in == nullptr) return String("local socket");
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &in->address().sin_addr, text, sizeof text);
  return String::format("%s:%d", text, ntohs(in->address().sin_port));
}

// ---- Connection limits -------------------------------------------------------------

namespace {

bool is_loopback(uint32_t address) { return (ntohl(address) >> 24) == 127; }

}  // namespace

void ConnectionLimits::configure(int max_total, int max_per_address) {
  maxTotal_ = max_total > 0 ? max_total : DefaultMaxTotal;
  maxPerAddress_ = max_per_address >= 0 ? max_per_address : DefaultMaxPerAddress;
}

ConnectionLimits::Decision ConnectionLimits::admit(bool local_socket, uint32_t address) {
  Decision d;
  const bool loopback = !local_socket && is_loopback(address);
  const bool per_address = !local_socket && maxPerAddress_ > 0;
  LockGuard<Mutex> hold(lock_);
  PerAddress* entry = nullptr;
  if (!local_socket) {
    auto found = addresses_.find(address);
    if (found != addresses_.end()) entry = &found->second;
  }
  if (open_ >= maxTotal_) {
    d.limit = Limit::Total;
    d.open = open_;
    d.first_of_episode = !refusingTotal_;
    refusingTotal_ = true;
  } else if (per_address && entry != nullptr && entry->open >= maxPerAddress_) {
    d.limit = Limit::PerAddress;
    d.open = entry->open;
    d.first_of_episode = !entry->refusing;
    entry->refusing = true;
  }
  if (d.limit == Limit::None) {
    if (per_address) {
      // The only allocation: the first connection of an address (none per request).
      if (entry == nullptr) entry = &addresses_[address];
      ++entry->open;
    }
    ++open_;
    d.open = open_;
    return d;
  }
  if (local_socket || loopback) {
    if (!local_socket && entry == nullptr) entry = &addresses_[address];
    int& origin = local_socket ? localAdminOnly_ : entry->adminOnly;
    if (origin < AdminReserve && adminOnly_ < AdminReserveTotal) {
      // The limit's episode is logged all the same; the administrator gets in.
      ++origin;
      ++adminOnly_;
      d.verdict = Verdict::AdminOnly;
      return d;
    }
    d.verdict = Verdict::Refused;
    d.limit = Limit::Reserve;
    d.first_of_episode = !refusingReserve_;
    refusingReserve_ = true;
    if (!local_socket) {
      auto found = addresses_.find(address);
      if (found != addresses_.end() && found->second.open == 0 && found->second.adminOnly == 0)
        addresses_.erase(found);
    }
    return d;
  }
  d.verdict = Verdict::Refused;
  return d;
}

void ConnectionLimits::release(bool local_socket, uint32_t address, Verdict verdict) {
  if (verdict == Verdict::Refused) return;
  LockGuard<Mutex> hold(lock_);
  PerAddress* entry = nullptr;
  auto found = local_socket ? addresses_.end() : addresses_.find(address);
  if (found != addresses_.end()) entry = &found->second;
  if (verdict == Verdict::AdminOnly) {
    if (adminOnly_ > 0) --adminOnly_;
    if (local_socket && localAdminOnly_ > 0) --localAdminOnly_;
    if (entry != nullptr && entry->adminOnly > 0) --entry->adminOnly;
    refusingReserve_ = false;
  } else {
    if (open_ > 0) --open_;
    if (open_ < maxTotal_) refusingTotal_ = false;
    if (entry != nullptr && maxPerAddress_ > 0 && entry->open > 0) {
      if (--entry->open < maxPerAddress_) entry->refusing = false;
    }
  }
  if (entry != nullptr && entry->open == 0 && entry->adminOnly == 0) addresses_.erase(found);
}

int ConnectionLimits::open() {
  LockGuard<Mutex> hold(lock_);
  return open_;
}

int ConnectionLimits::admin_only() {
  LockGuard<Mutex> hold(lock_);
  return adminOnly_;
}

Peer::~Peer() {
  // Released before the connection closes: a client that sees the close can count
  // on its place being free.
  if (limits_ != nullptr) limits_->release(localSocket_, address_, verdict_);
  delete stream_;
}
HostRecord* Peer::host() { return nullptr; }

Daemon::Daemon() { g_current.store(this, std::memory_order_release); }

Daemon::~Daemon() {
  Daemon* self = this;
  // Clears the pointer only if it still names this daemon, so a later one stays registered.
  g_current.compare_exchange_strong(self, nullptr);
}

Daemon* Daemon::current() { return g_current.load(std::memory_order_acquire); }

// ---- Services ----------------------------------------------------------------------

int Daemon::start_inet_service(int port, const char* service) {
  port = service_port(port, service, 1);
  return thread_started(start_thread(&inet_thread, this, port, 5),
                        "Cannot start new Stream Connection thread. rc = %d.\n");
}

int Daemon::start_local_service(const char* name) {
  auto args = std::make_unique<LocalArgs>(LocalArgs{this, String(name)});
  int rc = thread_started(start_thread(&local_thread, args.get(), 0, 4),
                          "Cannot start new Stream Connection thread. rc = %d.\n");
  if (rc >= 0) args.release();  // the thread owns them now
  return rc;
}

int Daemon::start_datagram_service(int port, const char* service) {
  port = service_port(port, service, 2);
  return thread_started(start_thread(&datagram_thread, this, port, 5),
                        "Cannot start new datagram Connection thread. rc = %d.\n");
}

int Daemon::start_timer() {
  return thread_started(start_thread(&timer_thread, this, 0, 4),
                        "Cannot start new Timer thread. rc = %d\n");
}

// ---- Listening ---------------------------------------------------------------------

InetStream* Daemon::listen_inet(int port) {
  int delay = ListenRetryFirstMs;
  while (!shutting_down()) {
    InetStream* s = InetStream::create(1, 0);
    if (s != nullptr && s->listen_at(listen_address_, port, -1) >= 0) {
      Dprintf(D_GENERAL, "Listening on port %d, fd=%d\n", port, s->descriptor());
      // Port 0 lets the system choose a free port: tell clients which one it is.
      if (port == 0) Dprintf(D_GENERAL, "Bound to port %d\n", s->local_port());
      inetPort_.store(s->local_port() > 0 ? s->local_port() : port, std::memory_order_relaxed);
      return s;
    }
    int err = errno;
    if (err == EADDRINUSE) {
      Dprintf(D_GENERAL, "Cannot listen on port %d, errno = %d (address in use).\n", port, err);
      service_notifier().sendf("STATUS=Port %d is in use; retrying in %d s", port, delay / 1000);
    } else {
      Dprintf(D_GENERAL, "Cannot start main socket. errno = %d\n", err);
      service_notifier().sendf("STATUS=Cannot listen on port %d (errno %d); retrying in %d s", port,
                               err, delay / 1000);
    }
    delete s;
    Dprintf(D_GENERAL, "Delaying %d seconds and retrying ...\n", delay / 1000);
    retry_sleep(delay);
    delay = next_listen_delay(delay);
  }
  return nullptr;
}

UnixStream* Daemon::listen_local(const char* name) {
  int delay = ListenRetryFirstMs;
  while (!shutting_down()) {
    UnixStream* s = UnixStream::create(1, 0);
    if (s != nullptr && s->listen_on(name, -1, local_mode_, local_group_) >= 0) {
      Dprintf(D_FRAMEWORK, "Listening on Unix socket %s, fd=%d\n", name, s->descriptor());
      return s;
    }
    int err = errno;
    String refusal = local_name_refusal(name, err);
    if (err == EADDRINUSE) {
      Dprintf(D_GENERAL, "Unix socket \"%s\" is in use by another application..\n", name);
      service_notifier().sendf("STATUS=Unix socket %s is in use; retrying in %d s", name,
                               delay / 1000);
    } else if (!refusal.empty()) {
      // Someone else's file, or a place where someone else could replace ours: never
      // removed or used; the operator moves it (or the socket) away.
      Dprintf(D_GENERAL, "Unix socket \"%s\" %s: not replacing it.\n", name, refusal.c_str());
      service_notifier().sendf("STATUS=Unix socket %s %s; retrying in %d s", name, refusal.c_str(),
                               delay / 1000);
    } else {
      Dprintf(D_GENERAL, "Cannot start main socket. errno = %d\n", err);
      service_notifier().sendf("STATUS=Cannot create Unix socket %s (errno %d); retrying in %d s",
                               name, err, delay / 1000);
    }
    delete s;
    Dprintf(D_GENERAL, "Delaying %d seconds and retrying ...\n", delay / 1000);
    retry_sleep(delay);
    delay = next_listen_delay(delay);
  }
  return nullptr;
}

bool Daemon::admit(SocketStream* accepted, bool local, ConnectionLimits::Verdict* verdict,
                   uint32_t* address) {
  *address = 0;
  if (!local) {
    if (InetStream* in = dynamic_cast<InetStream*>(accepted))
      *address = in->address().sin_addr.s_addr;
  }
  ConnectionLimits::Decision d = limits_.admit(local, *address);
  if (d.verdict == ConnectionLimits::Verdict::AdminOnly && admin_table_ == nullptr) {
    limits_.release(local, *address, d.verdict);
    d.verdict = ConnectionLimits::Verdict::Refused;
  }
  *verdict = d.verdict;
  if (d.first_of_episode) {
    char from[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = *address;
    inet_ntop(AF_INET, &a, from, sizeof from);
    switch (d.limit) {
      case ConnectionLimits::Limit::Total:
        Dprintf(D_GENERAL,
                "Connection limit reached: %d connections open (max-connections = %d); new "
                "connections are closed, those from this machine served for administration only, "
                "until some end.\n",
                d.open, limits_.max_total());
        break;
      case ConnectionLimits::Limit::PerAddress:
        Dprintf(D_GENERAL,
                "Connection limit for %s reached: %d connections open from it "
                "(max-connections-per-address = %d); its new connections are closed%s until "
                "some end.\n",
                from, d.open, limits_.max_per_address(),
                is_loopback(*address) ? ", or served for administration only," : "");
        break;
      case ConnectionLimits::Limit::Reserve:
        Dprintf(D_GENERAL,
                "Connection limits reached and the administration reserve of %s taken: closing "
                "its new connections until some end.\n",
                *address == 0 ? "the local socket" : from);
        break;
      case ConnectionLimits::Limit::None: break;
    }
  }
  return d.verdict != ConnectionLimits::Verdict::Refused;
}

void Daemon::start_session(SocketStream* accepted, bool local, ConnectionLimits::Verdict verdict,
                           uint32_t address) {
  SharedLock hold(session_lock_);
  Peer* peer = local ? new_local_peer(accepted) : new_inet_peer(accepted);
  peer->hold_admission(&limits_, local, address, verdict);
  CommandTable* table =
      verdict == ConnectionLimits::Verdict::AdminOnly ? admin_table_ : command_table_;
  StreamTransAction* reader = new StreamTransAction(peer, table, this);
  // A request record must be complete within the connection time-out, however its
  // bytes are spread out.
  reader->stream().set_record_deadline(true);
  int rc = start_thread(&StreamTransAction::session_thread, reader, 0, 4);
  if (rc < 0) {
    Dprintf(D_GENERAL, "Cannot start new TransAction thread. rc = %d\n", errno);
    // Not run: release the reader, its peer and so the connection.
    delete reader;
  }
}

// The accept loops. A failed accept is retried at once when only that connection
// was lost; when descriptors or memory ran out the listener is kept and the loop
// waits a growing delay (logging once per episode): closing and re-creating the
// listener would succeed at once with the descriptor it just freed and spin. On any
// other error the listener is re-created, also after the delay, so a listener that
// keeps failing cannot spin either.
//
// With port 0 the system chooses the port at the first listen; a listener made
// again after an error listens on that same port, the one clients were told.
void Daemon::serve_inet(int port) {
  accept_loop(
      [this, &port] {
        InetStream* s = listen_inet(port);
        if (s != nullptr && port == 0 && s->local_port() > 0) port = s->local_port();
        return s;
      },
      false);
}

void Daemon::serve_local(const char* name) {
  accept_loop([this, name] { return listen_local(name); }, true);
}

// listen() makes a new listening stream (null once shutting down). The TCP loop
// logs its new connections and accept errors at flag 8; the local loop logs only
// its new connections.
template <class Listen>
void Daemon::accept_loop(Listen listen, bool local) {
  AcceptBackoff backoff;
  bool bound_before = false;
  for (;;) {
    auto* listener = listen();
    if (listener == nullptr) return;
    if (!adopt_listener(listener)) {
      delete listener;  // listening stopped meanwhile
      return;
    }
    if (!bound_before) {
      bound_before = true;
      readiness_step();
    }
    for (;;) {
      SocketStream* s = listener->accept_stream();
      if (s != nullptr) {
        backoff.succeeded();
        Dprintf(D_FRAMEWORK, local ? "New unix socket, fd=%d\n" : "New inet socket, fd=%d\n",
                s->descriptor());
        ConnectionLimits::Verdict verdict;
        uint32_t address;
        if (admit(s, local, &verdict, &address))
          start_session(s, local, verdict, address);
        else
          delete s;  // beyond the limits: closed at once, nothing read
        continue;
      }
      int err = errno;
      if (shutting_down()) break;  // stop_listening ended the accept
      AcceptAction action = accept_action(err);
      if (action == AcceptAction::Again) continue;
      if (action == AcceptAction::Relisten) {
        if (!local) Dprintf(D_FRAMEWORK, "Error in accept, errno = %d\n", err);
        break;
      }
      int wait = backoff.failed();
      if (!local && backoff.first_of_episode())
        Dprintf(D_FRAMEWORK, "Error in accept, errno = %d\n", err);
      retry_sleep(wait);
    }
    drop_listener(listener);
    if (shutting_down()) return;
    retry_sleep(backoff.failed());
  }
}

bool Daemon::adopt_listener(InetStream* listener) {
  LockGuard<Mutex> hold(listeners_lock_);
  if (listening_stopped_) return false;
  inet_listener_ = listener;
  return true;
}

bool Daemon::adopt_listener(UnixStream* listener) {
  LockGuard<Mutex> hold(listeners_lock_);
  if (listening_stopped_) return false;
  local_listener_ = listener;
  return true;
}

void Daemon::drop_listener(InetStream* listener) {
  LockGuard<Mutex> hold(listeners_lock_);
  if (inet_listener_ == listener) inet_listener_ = nullptr;
  delete listener;
}

void Daemon::drop_listener(UnixStream* listener) {
  LockGuard<Mutex> hold(listeners_lock_);
  if (local_listener_ == listener) local_listener_ = nullptr;
  delete listener;  // removes its socket file, when still there
}

void Daemon::stop_listening() {
  shutting_down_.store(1, std::memory_order_relaxed);
  LockGuard<Mutex> hold(listeners_lock_);
  if (listening_stopped_) return;
  listening_stopped_ = true;
  // Shutting a listening socket down makes its pending accept fail at once and
  // refuses new connections; the accept loop then sees the flag and ends. The
  // objects stay with their loops, which delete them under this lock.
  if (inet_listener_ != nullptr && inet_listener_->descriptor() >= 0)
    ::shutdown(inet_listener_->descriptor(), SHUT_RDWR);
  if (local_listener_ != nullptr) {
    local_listener_->remove_name();
    if (local_listener_->descriptor() >= 0) ::shutdown(local_listener_->descriptor(), SHUT_RDWR);
  }
}

void Daemon::readiness_step() {
  if (readiness_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Dprintf(D_FRAMEWORK, "Ready\n");
  service_notifier().sendf("READY=1\nSTATUS=Serving on port %d", inet_port());
}

void Daemon::serve_datagram(int port) {
  while (!shutting_down()) {
    InetStream* s = InetStream::create(2, 0);
    if (s == nullptr) return;
    if (s->bind_port(port, nullptr) >= 0)
      Dprintf(D_GENERAL, "Listening on port %d\n", port);
    else if (errno == EADDRINUSE)
      Dprintf(D_GENERAL, "Cannot listen on port %d, errno = %d (address in use).\n", port, errno);
    else
      Dprintf(D_GENERAL, "Cannot start socket on port %d, errno = %d\n", port, errno);
    Peer* peer = new_datagram_peer(s);
    DatagramTransAction session(peer, command_table_, this);
    while (s->descriptor() >= 0 && !shutting_down()) session.run();
  }
}

Peer* Daemon::new_datagram_peer(SocketStream* endpoint) { return new Peer(endpoint); }
Peer* Daemon::new_inet_peer(SocketStream* endpoint) { return new Peer(endpoint); }
Peer* Daemon::new_local_peer(SocketStream* endpoint) { return new Peer(endpoint); }

// ---- The rest of the framework -----------------------------------------------------

void Daemon::tick() {}
void Daemon::lock() { session_lock_.p(); }
void Daemon::unlock() { session_lock_.v(); }
void Daemon::run() {}

void Daemon::exit(int status) {
  Dprintf(D_FRAMEWORK, "Exiting.\n");
  end_process(status);
}

void end_process(int status) {
  // Other threads are still running: leave without running static destructors
  // under their feet. Every log line is already flushed; flush stdio for the rest.
  fflush(nullptr);
  _exit(status);
}

HostRecord* Daemon::identify_peer(RecordStream&, Peer*) { return nullptr; }
int Daemon::connection_timeout() { return 30; }
void Daemon::session_done() {}
const char* Daemon::name() { return "Daemon"; }
const char* Daemon::debug_name() { return "daemon_debug"; }

void Daemon::shutdown() {
  Dprintf(D_FRAMEWORK, "Shutting down\n");
  shutting_down_.store(1, std::memory_order_relaxed);
}

}  // namespace corvane
