#include "transport/InetStream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <new>
#include <sys/socket.h>

#include "transport/NetStream.h"
#include "util/Domain.h"

namespace corvane {

using endpoint_io::no_descriptor;
using endpoint_io::not_implemented;

InetStream::InetStream(Socket* endpoint, int type, int protocol)
    : SocketStream(endpoint, AF_INET, type, protocol) {}

InetStream* InetStream::create(int type, int protocol) {
  Socket* endpoint = new_socket(AF_INET, type, protocol);
  if (endpoint == nullptr) return nullptr;
  auto* s = new (std::nothrow) InetStream(endpoint, type, protocol);
  if (s == nullptr) {
    delete endpoint;
    errno = ENOMEM;
  }
  return s;
}

int InetStream::listen(int) { return not_implemented(); }
Socket* InetStream::accept(void*, int*) {
  errno = ENOSYS;
  return nullptr;
}
int InetStream::connect_local(const void*, int) { return not_implemented(); }
int InetStream::connect(const void*, int) { return not_implemented(); }

int InetStream::bind(const void* address, int length) {
  if (endpoint_ == nullptr) return no_descriptor();
  if (address == nullptr || length < 0) {
    errno = EINVAL;
    return -1;
  }
  std::memset(&address_, 0, sizeof address_);
  std::memcpy(
      &address_, address,
      static_cast<size_t>(length < static_cast<int>(sizeof address_) ? length : sizeof address_));
  return endpoint_->bind(&address_, sizeof address_);
}

int InetStream::bind_port(int port, const char* service) {
  if (endpoint_ == nullptr) return no_descriptor();
  if (service != nullptr) port = service_port(port, service, type_);
  std::memset(&address_, 0, sizeof address_);
  address_.sin_family = AF_INET;
  address_.sin_port = htons(static_cast<uint16_t>(port));
  address_.sin_addr.s_addr = htonl(INADDR_ANY);
  return endpoint_->bind(&address_, sizeof address_) == 0 ? 0 : -1;
}

int InetStream::listen_on(int port, const char* service, int backlog) {
  if (bind_port(port, service) != 0) return -1;
  return endpoint_->listen(backlog);
}

int InetStream::listen_at(uint32_t ip, int port, int backlog) {
  if (endpoint_ == nullptr) return no_descriptor();
  std::memset(&address_, 0, sizeof address_);
  address_.sin_family = AF_INET;
  address_.sin_port = htons(static_cast<uint16_t>(port));
  address_.sin_addr.s_addr = ip;
  if (endpoint_->bind(&address_, sizeof address_) != 0) return -1;
  return endpoint_->listen(backlog);
}

InetStream* InetStream::accept_stream() { return accept_as<InetStream>(InetAddress{}); }

int InetStream::connect_addr(uint32_t ip, int family, int port) {
  if (endpoint_ == nullptr) return no_descriptor();
  int one = 1;
  endpoint_->setsockopt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  std::memset(&address_, 0, sizeof address_);
  address_.sin_family = static_cast<sa_family_t>(family);
  address_.sin_port = htons(static_cast<uint16_t>(port));
  address_.sin_addr.s_addr = ip;
  return endpoint_->connect(&address_, sizeof address_);
}

int InetStream::connect_to(const char* host, const char* service, int port) {
  if (endpoint_ == nullptr) return no_descriptor();
  if (host == nullptr) {
    errno = EINVAL;
    return -1;
  }
  port = service_port(port, service, type_);
  if (is_inet_address(host)) {
    uint32_t ip = 0;
    if (!inet_address_value(host, &ip)) {
      errno = EINVAL;
      return -1;
    }
    return connect_addr(ip, AF_INET, port);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = type_;
  addrinfo* answer = nullptr;
  int rc = ::getaddrinfo(host, nullptr, &hints, &answer);
  if (rc != 0) {
    if (rc != EAI_SYSTEM) errno = EHOSTUNREACH;
    return -1;
  }
  int result = -1;
  bool first = true;
  for (addrinfo* a = answer; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    if (!first) {
      // A socket whose connect failed is not reliably reusable: take a fresh one.
      Socket* fresh = new_socket(AF_INET, type_, protocol_);
      if (fresh == nullptr) break;
      replace_endpoint(fresh);
    }
    first = false;
    uint32_t ip = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    if (connect_addr(ip, AF_INET, port) == 0) {
      result = 0;
      break;
    }
  }
  int saved = errno;
  ::freeaddrinfo(answer);
  if (first) saved = EHOSTUNREACH;
  errno = saved;
  return result;
}

int InetStream::local_port() {
  int fd = descriptor();
  if (fd < 0) return -1;
  sockaddr_in sa{};
  socklen_t n = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) != 0) return -1;
  return ntohs(sa.sin_port);
}

int service_port(int port, const char* service, int type) {
  if (service == nullptr || *service == '\0') return port;
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  if (::getservbyname_r(service, type == 1 ? "tcp" : "udp", &entry, buffer, sizeof buffer,
                        &found) != 0 ||
      found == nullptr)
    return port;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace corvane
