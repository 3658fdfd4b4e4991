// InetStream: a TCP (type 1) or UDP (type 2) stream with its internet address, and
// the service-database lookup of ports.
//
// Failures: -1 (null from the creating and accepting calls) with errno. Used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "transport/SocketStream.h"

namespace corvane {

// Internet address, laid out as the socket calls expect it (16 bytes).
using InetAddress = sockaddr_in;

class InetStream : public SocketStream {
 public:
  // Creates the socket and wraps it; null (errno from socket) when it cannot.
  static InetStream* create(int type, int protocol);

  int listen(int backlog) override;                             // -1: use listen_on
  Socket* accept(void* address, int* length) override;          // null, errno ENOSYS
  int bind(const void* address, int length) override;           // copies, binds that
  int connect_local(const void* address, int length) override;  // -1
  int connect(const void* address, int length) override;        // -1

  // Binds any interface on the port (service_port when service is not null) and
  // listens; -1 with errno when bind fails, otherwise the result of listen.
  int listen_on(int port, const char* service, int backlog);
  // The same on one IPv4 address (network order; INADDR_ANY for every interface).
  int listen_at(uint32_t ip, int port, int backlog);
  // Accepts a connection; returns a new stream owned by the caller carrying the
  // peer's address, or null with errno. This stream's address stays its own.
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
  friend class SocketStream;  // accept_as builds the accepted stream
  InetStream(Socket* endpoint, int type, int protocol);

  InetAddress address_{};
};

// The port of service in the service database for "tcp" (type 1) or "udp" (other
// types), in host byte order; port when service is null or not found. Thread-safe.
int service_port(int port, const char* service, int type);

}  // namespace corvane
