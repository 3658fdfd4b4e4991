// The abstract endpoint, every operation unimplemented, and the shared descriptor
// calls.
#include "transport/Socket.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane {

namespace endpoint_io {

int not_implemented() {
  errno = ENOSYS;
  return -1;
}

int no_descriptor() {
  errno = ENOENT;
  return -1;
}

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Continues after a short write from where it stopped: with length 10 and 4 bytes taken, p moves
// on by 4 and the next call offers the remaining 6. A length of 0 returns 0 without a system call.
// After -1 some leading bytes may already have gone out, and the caller is not told how many.
int write_all(int fd, const void* buffer, int length, bool socket) {
  const char* p = static_cast<const char*>(buffer);
  int left = length;
  while (left > 0) {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
    // default ends the process; with it the call fails with EPIPE.
    ssize_t n = socket ? ::send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL)
                       : ::write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    left -= static_cast<int>(n);
  }
  return length;
}

int recv_some(int fd, void* buffer, int size, int flags) {
  for (;;) {
    // Clamped before the cast, because a negative size turned into size_t would become a huge
    // length.
    ssize_t n = ::recv(fd, buffer, static_cast<size_t>(size < 0 ? 0 : size), flags);
    // A result of 0 (end of stream) and errors other than EINTR go straight back to the caller.
    if (n >= 0 || errno != EINTR) return static_cast<int>(n);
  }
}

}  // namespace endpoint_io

using endpoint_io::not_implemented;

int Socket::listen(int) { return not_implemented(); }
Socket* Socket::accept(void*, int*) {
  errno = ENOSYS;
  return nullptr;
}
int Socket::close() { return not_implemented(); }
int Socket::read(void*, int) { return not_implemented(); }
int Socket::write(const void*, int) { return not_implemented(); }
int Socket::bind(const void*, int) { return not_implemented(); }
int Socket::connect_local(const void*, int) { return not_implemented(); }
int Socket::connect(const void*, int) { return not_implemented(); }
int Socket::recv(void*, int, int) { return not_implemented(); }
int Socket::recvfrom(void*, int, int, void*, int*) { return not_implemented(); }
int Socket::send(const void*, int, int) { return not_implemented(); }
int Socket::sendto(const void*, int, int, const void*, int) { return not_implemented(); }
int Socket::setsockopt(int, int, const void*, int) { return not_implemented(); }
int Socket::shutdown(int) { return not_implemented(); }
int Socket::sync() { return not_implemented(); }
// Unlike the other defaults this leaves errno alone, so the -1 carries no reason.
int Socket::descriptor() { return -1; }
Socket::~Socket() = default;

}  // namespace corvane
