/*
 * Turns a socket name into a Unix datagram address once, then sends each message there with
 * sendto(). open() fills address_ and length_ before it makes the socket. fd_ alone tells whether
 * sending is possible, so send() and sendf() return false while it is -1.
 */
#include "daemon/ServiceNotify.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane {

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

bool ServiceNotifier::address_of(const char* value, sockaddr_un* address, socklen_t* length) {
  if (value == nullptr || (value[0] != '/' && value[0] != '@') || value[1] == '\0') return false;
  size_t n = std::strlen(value);
  // A path needs its terminating NUL; an abstract name is exactly its bytes.
  if (n > sizeof address->sun_path - (value[0] == '/' ? 1 : 0)) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, value, n);
  // The '@' is counted in n and its slot becomes the leading NUL: "@abc" gives the path offset
  // plus 4, while "/abc" gives the offset plus 5 for its terminator.
  if (value[0] == '@') address->sun_path[0] = '\0';
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (value[0] == '/' ? 1 : 0));
  return true;
}

bool ServiceNotifier::open(const char* value) {
  // The old socket goes first, so a refused value leaves the notifier inactive.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!address_of(value, &address_, &length_)) {
    errno = EINVAL;
    return false;
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0;
}

bool ServiceNotifier::open_from_environment() { return open(std::getenv("NOTIFY_SOCKET")); }

bool ServiceNotifier::send(const char* message) {
  if (fd_ < 0 || message == nullptr) return false;
  size_t n = std::strlen(message);
  for (;;) {
    ssize_t sent = ::sendto(fd_, message, n, MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&address_), length_);
    if (sent >= 0) return static_cast<size_t>(sent) == n;
    if (errno != EINTR) return false;
  }
}

bool ServiceNotifier::sendf(const char* format, ...) {
  if (fd_ < 0) return false;
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A result of 1024 or more only means that the text was cut; it is still terminated and gets
  // sent.
  if (n < 0) return false;
  return send(text);
}

ServiceNotifier& service_notifier() {
  // Never destroyed: threads may still send while the process ends.
  static ServiceNotifier* notifier = new ServiceNotifier;
  return *notifier;
}

}  // namespace corvane
