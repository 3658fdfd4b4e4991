#include "transport/InetSocket.h"

#include <cerrno>
#include <climits>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane {

using endpoint_io::no_descriptor;

InetSocket::InetSocket(int fd) : fd_(fd) {}
InetSocket::~InetSocket() { close(); }

int InetSocket::listen(int backlog) {
  if (fd_ < 0) return no_descriptor();
  return ::listen(fd_, backlog == -1 ? INT_MAX : backlog);
}

Socket* InetSocket::accept(void* address, int* length) {
  if (fd_ < 0) {
    errno = ENOENT;
    return nullptr;
  }
  socklen_t n = length ? static_cast<socklen_t>(*length) : 0;
  int fd = ::accept4(fd_, static_cast<sockaddr*>(address), length ? &n : nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  if (length) *length = static_cast<int>(n);
  endpoint_io::set_nodelay(fd);  // only stream sockets accept
  auto* s = new (std::nothrow) InetSocket(fd);
  if (s == nullptr) {
    ::close(fd);
    errno = ENOMEM;
  }
  return s;
}

int InetSocket::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

int InetSocket::read(void* buffer, int size) { return recv(buffer, size, 0); }

int InetSocket::write(const void* buffer, int length) {
  if (fd_ < 0) return no_descriptor();
  return endpoint_io::write_all(fd_, buffer, length, true);
}

int InetSocket::bind(const void* address, int length) {
  if (fd_ < 0) return no_descriptor();
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return ::bind(fd_, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length));
}

int InetSocket::connect(const void* address, int length) {
  if (fd_ < 0) return no_descriptor();
  int rc = ::connect(fd_, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length));
  // A connect interrupted by a signal goes on in the background; wait for it.
  if (rc < 0 && errno == EINTR) {
    pollfd p{fd_, POLLOUT, 0};
    while ((rc = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {}
    if (rc < 0) return -1;
    int err = 0;
    socklen_t n = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &n) != 0) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
    return 0;
  }
  return rc;
}

int InetSocket::recv(void* buffer, int size, int flags) {
  if (fd_ < 0) return no_descriptor();
  return endpoint_io::recv_some(fd_, buffer, size, flags);
}

int InetSocket::setsockopt(int level, int option, const void* value, int length) {
  if (fd_ < 0) return no_descriptor();
  return ::setsockopt(fd_, level, option, value, static_cast<socklen_t>(length));
}

int InetSocket::shutdown(int how) {
  if (fd_ < 0) return no_descriptor();
  return ::shutdown(fd_, how);
}

int InetSocket::descriptor() { return fd_; }

}  // namespace corvane
