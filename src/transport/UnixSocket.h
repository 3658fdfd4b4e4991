// UnixSocket: the local stream endpoint, and the names it is reached by.
//
// On Linux the local endpoint is an AF_UNIX stream socket. Its logical name (the
// default "%s\zilk_corvane" with TMP, or "zilk_corvane") is mapped to a socket path
// by local_socket_path(); both the daemon and the client library reach it only
// through UnixStream, so they always agree on the path. Failures: -1 (null from
// accept) with errno. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "transport/Socket.h"
#include "util/String.h"

// Local address, 106 bytes: a length byte (0), a family byte (1), the name NUL-padded.
struct LocalAddress {
  uint8_t length;
  uint8_t family;
  char name[104];
};
static_assert(sizeof(LocalAddress) == 106, "local address is 106 bytes");

// The socket path comes from the name in the local address (local_socket_path).
// Binding removes a stale socket file that no server answers on, and makes the new
// one accessible to its owner only (mode 0600) before it listens. Closing a
// listening endpoint removes the socket file it created (when the file is still
// that socket).
class UnixSocket : public Socket {
 public:
  UnixSocket();
  explicit UnixSocket(int fd);
  int listen(int backlog) override;
  // The address is left as it is: a local client has no name of its own.
  Socket* accept(void* address, int* length) override;
  int close() override;
  int read(void* buffer, int size) override;  // prints "UnixSocket::read error %d\n"
  int write(const void* buffer, int length) override;
  int bind(const void* address, int length) override;
  int connect_local(const void* address, int length) override;
  int recv(void* buffer, int size, int flags) override;
  int shutdown(int how) override;  // does nothing, returns 0
  int descriptor() override;
  ~UnixSocket() override;

 private:
  int open_socket();
  void forget_file();

  int listening_ = 0;
  int fd_ = -1;
  // The socket file this endpoint bound, removed on close when it is still ours.
  String bound_path_;
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
};

// The default local endpoint name: with TMP set and not empty, its value cut at the
// first ';', then "\zilk_corvane"; otherwise "zilk_corvane". A TMP whose part
// before ';' would make the name longer than 103 characters (it could not be
// carried in the local address) is ignored, giving "zilk_corvane". The daemon and
// the client library both call this.
String default_local_name();

// Maps a local endpoint name to its AF_UNIX socket path, written NUL-terminated
// into path (size bytes): every '\' becomes '/'; a name that then starts with '/'
// is the path itself, any other name lives in /tmp ("/tmp/" + name). Returns 0,
// or -1 with errno ENAMETOOLONG when the path does not fit size or a socket
// address, EINVAL for an empty name.
int local_socket_path(const char* name, char* path, int size);
