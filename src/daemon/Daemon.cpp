#include "daemon/Daemon.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "daemon/TransAction.h"
#include "transport/NetStream.h"
#include "util/Dprintf.h"

namespace {

std::atomic<Daemon*> g_current{nullptr};

// Entries of the listener and timer threads.
void inet_thread(void* data, int port) { static_cast<Daemon*>(data)->serve_inet(port); }
void datagram_thread(void* data, int port) { static_cast<Daemon*>(data)->serve_datagram(port); }
void timer_thread(void* data) { static_cast<Daemon*>(data)->tick(); }

struct LocalArgs {
  Daemon* daemon;
  String name;
};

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
    case ENETUNREACH:
      return AcceptAction::Again;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptAction::Wait;
    default:
      return AcceptAction::Relisten;
  }
}

int AcceptBackoff::failed() {
  int wait = delay_;
  delay_ = delay_ * 2 > CapMs ? CapMs : delay_ * 2;
  if (failures_ < 2) ++failures_;
  return wait;
}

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

Peer::~Peer() { delete stream_; }
HostRecord* Peer::host() { return nullptr; }

Daemon::Daemon() { g_current.store(this, std::memory_order_release); }

Daemon::~Daemon() {
  Daemon* self = this;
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
    if (s != nullptr && s->listen_on(port, nullptr, -1) >= 0) {
      Dprintf(D_GENERAL, "Listening on port %d, fd=%d\n", port, s->descriptor());
      // Port 0 lets the system choose a free port: tell clients which one it is.
      if (port == 0) Dprintf(D_GENERAL, "Bound to port %d\n", s->local_port());
      inetPort_.store(s->local_port() > 0 ? s->local_port() : port, std::memory_order_relaxed);
      return s;
    }
    int err = errno;
    if (err == EADDRINUSE)
      Dprintf(D_GENERAL, "Cannot listen on port %d, errno = %d (address in use).\n", port, err);
    else
      Dprintf(D_GENERAL, "Cannot start main socket. errno = %d\n", err);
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
    if (s != nullptr && s->listen_on(name, -1) >= 0) {
      Dprintf(D_FRAMEWORK, "Listening on Unix socket %s, fd=%d\n", name, s->descriptor());
      return s;
    }
    int err = errno;
    if (err == EADDRINUSE)
      Dprintf(D_GENERAL, "Unix socket \"%s\" is in use by another application..\n", name);
    else
      Dprintf(D_GENERAL, "Cannot start main socket. errno = %d\n", err);
    delete s;
    Dprintf(D_GENERAL, "Delaying %d seconds and retrying ...\n", delay / 1000);
    retry_sleep(delay);
    delay = next_listen_delay(delay);
  }
  return nullptr;
}

void Daemon::start_session(SocketStream* accepted, bool local) {
  SharedLock hold(session_lock_);
  Peer* peer = local ? new_local_peer(accepted) : new_inet_peer(accepted);
  StreamTransAction* reader = new StreamTransAction(peer, command_table_, this);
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
  for (;;) {
    auto* listener = listen();
    if (listener == nullptr) return;
    for (;;) {
      SocketStream* s = listener->accept_stream();
      if (s != nullptr) {
        backoff.succeeded();
        Dprintf(D_FRAMEWORK, local ? "New unix socket, fd=%d\n" : "New inet socket, fd=%d\n",
                s->descriptor());
        start_session(s, local);
        continue;
      }
      int err = errno;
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
    delete listener;
    if (shutting_down()) return;
    retry_sleep(backoff.failed());
  }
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
