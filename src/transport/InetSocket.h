// InetSocket: a TCP or UDP socket, a thin wrapper over its descriptor.
//
// Every TCP socket, accepted or created, has TCP_NODELAY set; writes never raise
// SIGPIPE (a vanished peer makes the write fail with EPIPE). Failures: -1 (null
// from accept) with errno. Used by one thread at a time.
#pragma once

#include "transport/Socket.h"

namespace corvane {

// Field: the descriptor, -1 when none. setsockopt passes through to the socket, so
// the keep-alive that InetStream::connect_addr asks for is on.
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

}  // namespace corvane
