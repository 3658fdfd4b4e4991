// Byte channels: TCP and UDP sockets, the local stream endpoint and plain files,
// all behind one interface of virtual operations modelled on the socket calls, and
// the address-carrying wrappers (SocketStream, InetStream, UnixStream) that the
// server framework, the record streams and the outbound connections use.
//
// Failures are return values: -1 (or a null endpoint from the creating calls) with
// errno set. An operation an endpoint does not implement sets errno ENOSYS and
// returns -1 (accept returns null). Nothing here throws or logs, except the
// "UnixSocket::read error %d\n" line on standard output.
//
// An endpoint is used by one thread at a time. Every TCP socket, accepted or
// created, has TCP_NODELAY set. Writes on sockets never raise SIGPIPE: a vanished
// peer makes the write fail with EPIPE.
//
// The local stream endpoint on Linux is an AF_UNIX stream socket. Its logical name
// (the default "%s\zilk_corvane" with TMP, or "zilk_corvane") is mapped to a socket
// path by local_socket_path(); both the daemon and the client library reach it only
// through UnixStream, so they always agree on the path.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

#include "util/Domain.h"  // is_inet_address
#include "util/String.h"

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

// Creates an endpoint: family AF_INET (2) gives an InetSocket through socket()
// (null with errno when that fails); any other family gives a UnixSocket that
// holds no descriptor yet.
Socket* new_socket(int family, int type, int protocol);

// A TCP or UDP socket. Field: the descriptor, -1 when none. setsockopt passes
// through to the socket, so the keep-alive that connect_addr asks for is on.
class InetSocket : public Socket {
 public:
  explicit InetSocket(int fd);
  int listen(int backlog) override;  // backlog -1 means the largest int
  Socket* accept(void* address, int* length) override;
  int close() override;
  int read(void* buffer, int size) override;
  int write(const void* buffer, int length) override;
  int bind(const void* address, int length) override;
  int connect(const void* address, int length) override;
  int recv(void* buffer, int size, int flags) override;
  int setsockopt(int level, int option, const void* value, int length) override;
  int shutdown(int how) override;
  int descriptor() override;
  ~InetSocket() override;

 private:
  int fd_;
};

// The local stream endpoint: an AF_UNIX stream socket whose file-system path comes
// from the name in the local address (local_socket_path). Binding removes a stale
// socket file that no server answers on, and makes the new one accessible to its
// owner only (mode 0600) before it listens. Closing a listening endpoint removes
// the socket file it created (when the file is still that socket).
class UnixSocket : public Socket {
 public:
  UnixSocket();
  explicit UnixSocket(int fd);
  int listen(int backlog) override;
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

// A file opened by descriptor (statistics and backup files).
class FileStream : public Socket {
 public:
  // Opens path with the caller's flags and permission: null with errno from open
  // when that fails (ENOMEM when the object cannot be made). Caller owns the result.
  static FileStream* open(const char* path, int flags, int permission);
  // Read form: the caller's flags, permission 0.
  static FileStream* open_read(const char* path, int flags);
  // Write form: create, truncate, write-only with the given permission.
  static FileStream* open_write(const char* path, int permission);

  explicit FileStream(int fd);
  int close() override;
  int read(void* buffer, int size) override;
  int write(const void* buffer, int length) override;  // writes all of it or fails
  // Flushes every buffered C stream and forces this file's data to disk;
  // 0, or -1 with errno.
  int sync() override;
  int descriptor() override;
  ~FileStream() override;

 private:
  int fd_;
};

// Internet address, laid out as the socket calls expect it (16 bytes).
using InetAddress = sockaddr_in;

// Local address, 106 bytes: a length byte (0), a family byte (1), the name NUL-padded.
struct LocalAddress {
  uint8_t length;
  uint8_t family;
  char name[104];
};
static_assert(sizeof(LocalAddress) == 106, "local address is 106 bytes");

// Wrapper that owns one endpoint and forwards every operation to it; it remembers
// the family, type (1 stream, 2 datagram) and protocol. Deleting it deletes the
// endpoint. Operations on a stream without an endpoint fail with errno ENOENT.
class SocketStream : public Socket {
 public:
  SocketStream(Socket* endpoint, int family, int type, int protocol);
  int listen(int backlog) override;
  Socket* accept(void* address, int* length) override;
  int close() override;
  int read(void* buffer, int size) override;
  int write(const void* buffer, int length) override;
  int bind(const void* address, int length) override;
  int connect_local(const void* address, int length) override;
  int connect(const void* address, int length) override;
  int recv(void* buffer, int size, int flags) override;
  int recvfrom(void* buffer, int size, int flags, void* address, int* length) override;
  int send(const void* buffer, int length, int flags) override;
  int sendto(const void* buffer, int length, int flags, const void* address,
             int address_length) override;
  int setsockopt(int level, int option, const void* value, int length) override;
  int shutdown(int how) override;
  int sync() override;
  int descriptor() override;
  ~SocketStream() override;

  Socket* endpoint() const { return endpoint_; }
  int family() const { return family_; }
  int type() const { return type_; }
  int protocol() const { return protocol_; }

 protected:
  // Replaces the owned endpoint (the old one is deleted).
  void replace_endpoint(Socket* endpoint);

  Socket* endpoint_;
  int family_;
  int type_;
  int protocol_;
};

// A TCP (type 1) or UDP (type 2) stream with its internet address.
class InetStream : public SocketStream {
 public:
  // Creates the socket and wraps it; null (errno from socket) when it cannot.
  static InetStream* create(int type, int protocol);

  int listen(int backlog) override;                       // -1: use listen_on
  Socket* accept(void* address, int* length) override;    // null, errno ENOSYS
  int bind(const void* address, int length) override;     // copies, binds that
  int connect_local(const void* address, int length) override;  // -1
  int connect(const void* address, int length) override;        // -1

  // Binds any interface on the port (service_port when service is not null) and
  // listens; -1 with errno when bind fails, otherwise the result of listen.
  int listen_on(int port, const char* service, int backlog);
  // Accepts a connection; returns a new stream owned by the caller carrying the
  // peer's address, or null with errno.
  InetStream* accept_stream();
  // As listen_on without the listen (datagram use).
  int bind_port(int port, const char* service);
  // Connects to host (a dotted address or a name; every resolved address is tried
  // in order) on service_port(port, service, type). 0, or -1 with errno.
  int connect_to(const char* host, const char* service, int port);
  // Connects to ip (network byte order) and port (host order). 0, or -1 with errno.
  int connect_addr(uint32_t ip, int family, int port);

  // The stream's address: the peer's for an accepted stream, the bound or
  // connected-to address otherwise.
  const InetAddress& address() const { return address_; }
  // The local port the socket is bound to (after listen_on with port 0), or -1.
  int local_port();

 private:
  InetStream(Socket* endpoint, int type, int protocol);

  InetAddress address_{};
};

// A stream on the local endpoint, with its local address and a bound flag.
class UnixStream : public SocketStream {
 public:
  // Creates the endpoint and wraps it; null (errno) when it cannot.
  static UnixStream* create(int type, int protocol);

  int listen(int backlog) override;                       // -1: use listen_on
  Socket* accept(void* address, int* length) override;    // null, errno ENOSYS
  int bind(const void* address, int length) override;     // -1
  int connect_local(const void* address, int length) override;  // -1
  int connect(const void* address, int length) override;        // -1

  // Listens on the local endpoint name (cut to 104 bytes). EADDRINUSE when a
  // server answers on it; -1 with errno on any failure, else the result of listen.
  int listen_on(const char* name, int backlog);
  // Connects to the local endpoint name: 0, or -1 with errno (nobody serving it:
  // ECONNREFUSED or ENOENT).
  int connect_to(const char* name);
  // Accepts a client; the listening stream stays listening on the same name.
  // Returns a new stream owned by the caller, or null with errno.
  UnixStream* accept_stream();

  const LocalAddress& address() const { return address_; }
  int bound() const { return bound_; }

 private:
  UnixStream(Socket* endpoint, int type, int protocol);
  void set_name(const char* name);

  LocalAddress address_{};
  int bound_ = 0;
};

// The port of service in the service database for "tcp" (type 1) or "udp" (other
// types), in host byte order; port when service is null or not found. Thread-safe.
int service_port(int port, const char* service, int type);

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
