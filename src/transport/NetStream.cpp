// The factory of raw endpoints; the endpoint classes are in their own files (see
// NetStream.h).
#include "transport/NetStream.h"

#include <cerrno>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane {

Socket* new_socket(int family, int type, int protocol) {
  if (family != AF_INET) return new (std::nothrow) UnixSocket();
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return nullptr;
  if (type == SOCK_STREAM) endpoint_io::set_nodelay(fd);
  auto* s = new (std::nothrow) InetSocket(fd);
  if (s == nullptr) {
    ::close(fd);
    errno = ENOMEM;
  }
  return s;
}

}  // namespace corvane
