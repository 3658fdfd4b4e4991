// UnixStream: a stream on the local endpoint, with its local address and a bound
// flag.
//
// Failures: -1 (null from the creating and accepting calls) with errno. Used by one
// thread at a time.
#pragma once

#include "transport/SocketStream.h"
#include "transport/UnixSocket.h"

namespace corvane {

class UnixStream : public SocketStream {
 public:
  // Creates the endpoint and wraps it; null (errno) when it cannot.
  static UnixStream* create(int type, int protocol);

  int listen(int backlog) override;                             // -1: use listen_on
  Socket* accept(void* address, int* length) override;          // null, errno ENOSYS
  int bind(const void* address, int length) override;           // -1
  int connect_local(const void* address, int length) override;  // -1
  int connect(const void* address, int length) override;        // -1

  // Listens on the local endpoint name (cut to 104 bytes); the socket file gets
  // mode and group (-1: the process's) first (UnixSocket). EADDRINUSE when a server
  // answers on it; -1 with errno on any failure, else the result of listen.
  int listen_on(const char* name, int backlog, int mode = 0600, int group = -1);
  // Removes the socket file of a listening stream at once (UnixSocket::unlink_name).
  void remove_name();
  // Connects to the local endpoint name: 0, or -1 with errno (nobody serving it:
  // ECONNREFUSED or ENOENT).
  int connect_to(const char* name);
  // Accepts a client; the listening stream stays listening on the same name. The
  // new stream carries that name as its address (a local client has none). Returns
  // a new stream owned by the caller, or null with errno.
  UnixStream* accept_stream();

  const LocalAddress& address() const { return address_; }
  int bound() const { return bound_; }

 private:
  friend class SocketStream;  // accept_as builds the accepted stream
  UnixStream(Socket* endpoint, int type, int protocol);
  void set_name(const char* name);

  LocalAddress address_{};
  int bound_ = 0;
};

}  // namespace corvane
