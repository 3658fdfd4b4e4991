// ServiceNotify: readiness and status messages to a service manager.
//
// A service manager that waits for the daemon to say it is ready (a unit of
// Type=notify) names a datagram socket in the environment variable NOTIFY_SOCKET:
// an absolute path, or an abstract socket name written with a leading '@'. Each
// message is one datagram of newline-separated assignments: "READY=1" once the
// daemon serves, "STATUS=..." lines a manager shows to the operator, "STOPPING=1"
// when the shutdown starts. Without the variable every send does nothing.
//
// The protocol is a single sendto() of a short text, stable for many years; it is
// written here rather than taken from libsystemd so that the daemon keeps libtirpc
// as its only runtime library.
//
// Thread safety: open() is called on the main thread before other threads send;
// send() is safe from any thread (one sendto per message on a descriptor that stays
// open for the process's life). Failures are return values; nothing is logged here.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

namespace corvane {

class ServiceNotifier {
 public:
  ServiceNotifier() = default;
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // The socket address a NOTIFY_SOCKET value names: "/path" or "@abstract" (the '@'
  // becomes the leading NUL of an abstract name). False for null, an empty value, any
  // other form (a relative path, "vsock:...") or a name too long for the address.
  static bool address_of(const char* value, sockaddr_un* address, socklen_t* length);

  // Uses the socket the value names (see address_of); false, and inactive, when the
  // value names none or no datagram socket could be made (errno set).
  bool open(const char* value);
  // open(getenv("NOTIFY_SOCKET")).
  bool open_from_environment();
  bool active() const { return fd_ >= 0; }

  // Sends message as one datagram. False when inactive or the send failed (errno).
  bool send(const char* message);
  // send() of a printf-formatted message (at most 1023 characters; longer ones are cut).
  bool sendf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

// The daemon's notifier: one per process, inactive until opened.
ServiceNotifier& service_notifier();

}  // namespace corvane
