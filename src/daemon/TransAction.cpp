/*
 * Carries one connection from its first record to its close. session_thread() calls run(), whose
 * execute() identifies the peer and then repeats dispatch_next(), which hands each command code to
 * its handler in the table. The handler's result comes back up to decide whether the loop goes on.
 * The daemon hears that the session is done before the reader, and the peer with it, is deleted.
 */
#include "daemon/TransAction.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "daemon/Daemon.h"
#include "daemon/Latency.h"
#include "protocol/CommandTable.h"
#include "transport/NetStream.h"
#include "util/Dprintf.h"

namespace corvane {

TransAction::~TransAction() = default;
void TransAction::before() {}
void TransAction::after() {}

int TransAction::run() {
  start_ = time_of_day();
  before();
  int r = execute();
  // Taken before after(), so that an override can work out the elapsed time from start_ and end_.
  end_ = time_of_day();
  after();
  return r;
}

StreamTransAction::StreamTransAction(Peer* peer, CommandTable* table, Daemon* daemon)
    : table_(table),
      stream_(peer->endpoint(), daemon->connection_timeout()),
      peer_(peer),
      daemon_(daemon) {
  DaemonFigures& f = daemon_figures();
  f.connections_served.fetch_add(1, std::memory_order_relaxed);
  f.connections_open.fetch_add(1, std::memory_order_relaxed);
  // Writes get the same limit as reads: a client that stops reading cannot hold a
  // command (and the session's locks) for ever.
  int seconds = daemon->connection_timeout();
  if (seconds > 0) {
    timeval limit{seconds, 0};
    peer->stream()->setsockopt(SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
}

StreamTransAction::~StreamTransAction() {
  delete peer_;
  daemon_figures().connections_open.fetch_sub(1, std::memory_order_relaxed);
}

void StreamTransAction::before() {}

void StreamTransAction::after() { daemon_->session_done(); }

int StreamTransAction::execute() {
  HostRecord* host = daemon_->identify_peer(stream_, peer_);
  if (host == nullptr) return 0;
  for (;;) {
    stream_.set_decode();
    int r = dispatch_next(host);
    if (r == 0) return 0;
    // The -1 of a normal end becomes result 1 here; a handler's own 1 reads the next command
    // instead.
    if (r == -1) return 1;
  }
}

int StreamTransAction::dispatch_next(HostRecord* host) {
  int code = 0;
  int r;
  if (!stream_.put_get_int(code)) {
    Dprintf(D_GENERAL, "Cannot receive command from client\n");
    r = 0;
  } else if (table_ == nullptr || !table_->has(code)) {
    Dprintf(D_GENERAL, "Got unknown command (%d)\n", code);
    r = 0;
  } else if (code == 0) {
    // has() accepts code 0 even without a handler, and call() would then return 0, not -1.
    r = -1;
  } else {
    set_current_command_name(table_->name(code).c_str());
    r = table_->call(code, stream_, host, nullptr);
    set_current_command_name(nullptr);
  }
  // The connection may be gone (a handler closed it, or the read failed); finishing
  // the record then fails, which changes nothing.
  stream_.set_decode();
  // Drops what a handler left unread, so that the next read starts at a command code.
  stream_.skip_record();
  return r;
}

void StreamTransAction::session_thread(void* reader) {
  StreamTransAction* t = static_cast<StreamTransAction*>(reader);
  t->run();
  delete t;
}

int DatagramTransAction::execute() {
  HostRecord* host = daemon()->identify_peer(stream(), peer());
  if (host == nullptr) return 0;
  stream().set_decode();
  // No loop: a -1 is returned unchanged.
  return dispatch_next(host);
}

}  // namespace corvane
