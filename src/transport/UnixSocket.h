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

namespace corvane {

// Local address, 106 bytes: a length byte (0), a family byte (1), the name NUL-padded.
struct LocalAddress {
  uint8_t length;
  uint8_t family;
  char name[104];
};
static_assert(sizeof(LocalAddress) == 106, "local address is 106 bytes");

// The socket path comes from the name in the local address (local_socket_path).
// Binding never takes a name from someone else: it removes only a stale socket file
// of this process's user that no server answers on, and refuses (errno EPERM) a
// socket of another user, (ENOTSOCK) a file that is not a socket, and (EPERM) a
// directory every user may write to without the sticky bit, where another user could
// replace the socket later; local_name_refusal() says which. Before it listens, the
// new socket gets its group (set_access; by default the process's) and its mode (by
// default 0600: its owner only), so nobody else can connect in between. Closing a
// listening endpoint removes the socket file it created (when the file is still that
// socket), and so does unlink_name() at once.
class UnixSocket : public Socket {
 public:
  UnixSocket();
  explicit UnixSocket(int fd);
  // Mode (permission bits) and group (-1: leave the process's) of the socket file
  // that the next bind creates.
  void set_access(int mode, int group) {
    mode_ = mode;
    group_ = group;
  }
  // Removes the socket file this endpoint bound, if it is still that socket; the
  // descriptor stays open. Not safe against a concurrent close of this endpoint.
  void unlink_name() { forget_file(); }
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
  int mode_ = 0600;
  int group_ = -1;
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

// Why binding the local endpoint name failed with err, as the end of a log line
// ("belongs to another user (uid 1001)", "is not a socket", "is in a directory that
// every user may write to (mode 0777, no sticky bit)"); empty when err is not one of
// the refusals above or the cause has gone meanwhile.
String local_name_refusal(const char* name, int err);

}  // namespace corvane
