// Socket: the abstract endpoint that every byte channel implements (TCP and UDP
// sockets, the local stream endpoint, files, and the wrappers that own one of
// them), and the descriptor calls the implementations share.
//
// Failures are return values: -1 with errno set. An operation an endpoint does not
// implement sets errno ENOSYS and returns -1 (accept returns null). An endpoint is
// used by one thread at a time.
#pragma once

namespace corvane {

// Abstract endpoint. The slot order of the virtual operations is fixed; the
// destructor of every endpoint closes it.
class Socket {
 public:
  virtual int listen(int backlog);
  // Waits for a connection; returns a new endpoint owned by the caller, or null
  // with errno set.
  virtual Socket* accept(void* address, int* length);
  virtual int close();
  virtual int read(void* buffer, int size);
  virtual int write(const void* buffer, int length);
  virtual int bind(const void* address, int length);
  virtual int connect_local(const void* address, int length);
  virtual int connect(const void* address, int length);
  virtual int recv(void* buffer, int size, int flags);
  virtual int recvfrom(void* buffer, int size, int flags, void* address, int* length);
  virtual int send(const void* buffer, int length, int flags);
  virtual int sendto(const void* buffer, int length, int flags, const void* address,
                     int address_length);
  virtual int setsockopt(int level, int option, const void* value, int length);
  virtual int shutdown(int how);
  virtual int sync();
  // The descriptor the endpoint reads from, or -1 when none is held.
  virtual int descriptor();
  virtual ~Socket();
};

// The calls the endpoint implementations share. Thread-safe.
namespace endpoint_io {

// -1 with errno ENOSYS: the operation is not implemented by this endpoint.
int not_implemented();
// -1 with errno ENOENT: the endpoint holds no descriptor (closed, or never opened).
int no_descriptor();
// Sets TCP_NODELAY on a TCP socket (failures are ignored).
void set_nodelay(int fd);
// Writes all of length bytes, retrying after a signal or a partial write; socket
// writes use send with MSG_NOSIGNAL. length, or -1 with errno.
int write_all(int fd, const void* buffer, int length, bool socket);
// recv, retried after a signal; a negative size reads nothing.
int recv_some(int fd, void* buffer, int size, int flags);

}  // namespace endpoint_io

}  // namespace corvane
