/*
 * Gives local stream endpoints an interface based on names instead of raw addresses. A server goes
 * from create() through listen_on() to accept_stream(), a client from create() to connect_to().
 * Both store the name in address_ and pass that to the owned endpoint, which does the system
 * calls.
 */
#include "transport/UnixStream.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>

#include "transport/NetStream.h"

namespace corvane {

using endpoint_io::no_descriptor;
using endpoint_io::not_implemented;

UnixStream::UnixStream(Socket* endpoint, int type, int protocol)
    : SocketStream(endpoint, AF_UNIX, type, protocol) {}

UnixStream* UnixStream::create(int type, int protocol) {
  Socket* endpoint = new_socket(AF_UNIX, type, protocol);
  if (endpoint == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* s = new (std::nothrow) UnixStream(endpoint, type, protocol);
  if (s == nullptr) {
    // No stream has taken ownership yet, so the endpoint must be deleted here.
    delete endpoint;
    errno = ENOMEM;
  }
  return s;
}

// The address-based calls are refused, so address_ is set through set_name() alone.
int UnixStream::listen(int) { return not_implemented(); }
Socket* UnixStream::accept(void*, int*) {
  errno = ENOSYS;
  return nullptr;
}
int UnixStream::bind(const void*, int) { return not_implemented(); }
int UnixStream::connect_local(const void*, int) { return not_implemented(); }
int UnixStream::connect(const void*, int) { return not_implemented(); }

void UnixStream::set_name(const char* name) {
  std::memset(&address_, 0, sizeof address_);
  address_.family = 1;
  if (name == nullptr) return;
  size_t n = std::strlen(name);
  // A name of 104 or more characters is cut and fills the field without a NUL, so readers must
  // bound it by the field size.
  std::memcpy(address_.name, name, n < sizeof address_.name ? n : sizeof address_.name);
}

int UnixStream::listen_on(const char* name, int backlog, int mode, int group) {
  if (endpoint_ == nullptr) return no_descriptor();
  // Must precede bind, which applies the mode and group to the new socket file.
  if (auto* local = dynamic_cast<UnixSocket*>(endpoint_)) local->set_access(mode, group);
  set_name(name);
  if (endpoint_->bind(&address_, sizeof address_) != 0) return -1;
  bound_ = 1;
  return endpoint_->listen(backlog);
}

int UnixStream::connect_to(const char* name) {
  if (endpoint_ == nullptr) return no_descriptor();
  set_name(name);
  size_t n = name ? std::strlen(name) : 0;
  if (n > sizeof address_.name) n = sizeof address_.name;
  // The 2 covers the length and family bytes: "zilk_corvane" has 12 characters, giving 14. A null
  // name gives 2, which UnixSocket rejects with EINVAL.
  return endpoint_->connect_local(&address_, static_cast<int>(n + 2));
}

void UnixStream::remove_name() {
  if (auto* local = dynamic_cast<UnixSocket*>(endpoint_)) local->unlink_name();
}

// address_ is passed by value, and UnixSocket's accept leaves it unchanged, so the accepted stream
// carries the listening name.
UnixStream* UnixStream::accept_stream() { return accept_as<UnixStream>(address_); }

}  // namespace corvane
