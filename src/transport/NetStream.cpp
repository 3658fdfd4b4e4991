// Endpoints on Linux. InetSocket and FileStream are thin wrappers over their
// descriptors; UnixSocket is an AF_UNIX stream socket whose path comes from
// local_socket_path(). The address-carrying wrappers keep the last address used.
#include "transport/NetStream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int not_implemented() {
  errno = ENOSYS;
  return -1;
}

// UnixSocket::read recognises a closed endpoint by this ENOENT and prints no error for it.
int no_descriptor() {
  errno = ENOENT;
  return -1;
}

// Lets small writes go out without waiting for earlier ones to be acknowledged. The result is
// ignored, as the socket works without the option.
void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Writes all of length bytes, retrying after a signal or a partial write.
int write_all(int fd, const void* buffer, int length, bool socket) {
  const char* p = static_cast<const char*>(buffer);
  int left = length;
  while (left > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. Plain write has no such flag and send works on sockets alone, hence
    // the two branches.
    ssize_t n = socket ? ::send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL)
                       : ::write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Also reached after part of the data went out; the caller learns of the failure but not how
      // much was written.
      return -1;
    }
    // With length 10 and a first call that takes 6 bytes, p moves on by 6 and left becomes 4 for
    // the next round.
    p += n;
    left -= static_cast<int>(n);
  }
  return length;
}

// Returns what one successful call delivers, which may be less than size; 0 from a stream means
// that the peer has finished sending. A negative size is taken as 0, because the cast would make
// it huge.
int recv_some(int fd, void* buffer, int size, int flags) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, static_cast<size_t>(size < 0 ? 0 : size), flags);
    if (n >= 0 || errno != EINTR) return static_cast<int>(n);
  }
}

// The socket path of a local address, or -1 (errno) when it has none.
int path_of(const void* address, int length, sockaddr_un* out) {
  // The family fills the first two bytes, so anything shorter cannot even be classified.
  if (address == nullptr || length < 2) {
    errno = EINVAL;
    return -1;
  }
  const auto* local = static_cast<const LocalAddress*>(address);
  if (local->family != 1) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  char name[sizeof local->name + 1];
  // The name need not end in a NUL, so its size comes from length: 7 gives 5 name bytes. The clamp
  // keeps the copy inside the field, and name has one byte more for the terminator. A NUL within
  // those bytes ends the name earlier.
  int n = length - 2;
  if (n > static_cast<int>(sizeof local->name)) n = sizeof local->name;
  std::memcpy(name, local->name, static_cast<size_t>(n));
  name[n] = '\0';
  std::memset(out, 0, sizeof *out);
  out->sun_family = AF_UNIX;
  return local_socket_path(name, out->sun_path, sizeof out->sun_path);
}

}  // namespace

// ---- Socket: every operation unimplemented ------------------------------------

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
int Socket::descriptor() { return -1; }
Socket::~Socket() = default;

Socket* new_socket(int family, int type, int protocol) {
  // A UnixSocket starts without a descriptor and opens one in bind or connect_local; type and
  // protocol are not used for it. The caller owns the returned object in both cases.
  if (family != AF_INET) return new (std::nothrow) UnixSocket();
  // Close-on-exec keeps the descriptor out of programs that this process starts.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return nullptr;
  if (type == SOCK_STREAM) set_nodelay(fd);
  auto* s = new (std::nothrow) InetSocket(fd);
  if (s == nullptr) {
    ::close(fd);
    // Set after the close, which may change errno itself.
    errno = ENOMEM;
  }
  return s;
}

// ---- InetSocket ------------------------------------------------------------------

InetSocket::InetSocket(int fd) : fd_(fd) {}
InetSocket::~InetSocket() { close(); }

int InetSocket::listen(int backlog) {
  if (fd_ < 0) return no_descriptor();
  // A backlog of -1 asks for the longest queue; Linux cuts the value down to its own limit.
  return ::listen(fd_, backlog == -1 ? INT_MAX : backlog);
}

Socket* InetSocket::accept(void* address, int* length) {
  if (fd_ < 0) {
    errno = ENOENT;
    return nullptr;
  }
  // length works both ways: the room at address on entry, the size of the peer's address on
  // return. Without it the kernel is given no length pointer.
  socklen_t n = length ? static_cast<socklen_t>(*length) : 0;
  int fd = ::accept4(fd_, static_cast<sockaddr*>(address), length ? &n : nullptr,
                     SOCK_CLOEXEC);
  // An interrupted accept also ends here, with errno EINTR; it is not repeated.
  if (fd < 0) return nullptr;
  if (length) *length = static_cast<int>(n);
  set_nodelay(fd);  // only stream sockets accept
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
  // Cleared even when the close failed: Linux has released the number by then, and a second close
  // could hit a descriptor opened since. It also makes a repeated close, such as the destructor's,
  // return 0.
  fd_ = -1;
  return rc;
}

int InetSocket::read(void* buffer, int size) { return recv(buffer, size, 0); }

int InetSocket::write(const void* buffer, int length) {
  if (fd_ < 0) return no_descriptor();
  return write_all(fd_, buffer, length, true);
}

int InetSocket::bind(const void* address, int length) {
  if (fd_ < 0) return no_descriptor();
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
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
    // Waits without a time limit, and again after each further signal. Calling connect a second
    // time would report EALREADY instead of the outcome.
    while ((rc = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    if (rc < 0) return -1;
    // Being writable says only that the attempt is over. SO_ERROR tells how it ended: 0 for
    // connected, or a code such as ECONNREFUSED, which is passed on through errno.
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
  return recv_some(fd_, buffer, size, flags);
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

// ---- UnixSocket ------------------------------------------------------------------

UnixSocket::UnixSocket() = default;
// Takes over a descriptor that accept has already connected. No bound_path_ is set, so closing
// this object leaves the listener's file alone.
UnixSocket::UnixSocket(int fd) : fd_(fd) {}
UnixSocket::~UnixSocket() { close(); }

// Does nothing when a descriptor exists; callers that need a new one check fd_ first.
int UnixSocket::open_socket() {
  if (fd_ >= 0) return 0;
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd_ < 0 ? -1 : 0;
}

int UnixSocket::bind(const void* address, int length) {
  if (fd_ >= 0) {
    errno = EADDRINUSE;
    return -1;
  }
  sockaddr_un sa;
  // The path is checked before the socket is opened, so a bad name leaves no descriptor behind.
  if (path_of(address, length, &sa) < 0 || open_socket() < 0) return -1;
  // At most two tries: the first may find a stale file and remove it, the second binds. If the
  // name is taken again by then, another process was faster and the call fails.
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    if (errno != EADDRINUSE || attempt > 0) {
      // Kept because close may change errno, and the caller should see why bind failed.
      int saved = errno;
      close();
      errno = saved;
      return -1;
    }
    // The name exists. When a server answers on it (or its backlog is full), it
    // is in use; when it is a socket nobody answers on (a daemon that died), it is
    // stale: remove it. The probe does not block on a full backlog.
    struct stat st;
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // Taken before the probe is closed, since the decision below depends on the error of the
    // connect.
    int probe_errno = errno;
    if (probe >= 0) ::close(probe);
    // Each condition guards against removing something else: a refused connection means no
    // listener, lstat looks at the name itself and not at a link's target, and the file must be a
    // socket owned by the effective user.
    bool stale = !answered && probe_errno == ECONNREFUSED && ::lstat(sa.sun_path, &st) == 0 &&
                 S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
    if (!stale || ::unlink(sa.sun_path) != 0) {
      close();
      errno = EADDRINUSE;
      return -1;
    }
  }
  // Owner only, before anyone can connect (listen comes later).
  struct stat st;
  // bind creates the file with a mode that depends on the umask; this sets it to 0600. The lstat
  // then fetches the identity that forget_file compares later.
  if (::chmod(sa.sun_path, S_IRUSR | S_IWUSR) != 0 || ::lstat(sa.sun_path, &st) != 0) {
    int saved = errno;
    ::unlink(sa.sun_path);
    // bound_path_ is still empty, so close would not remove the file; that is why it is unlinked
    // separately just before.
    close();
    errno = saved;
    return -1;
  }
  bound_path_ = sa.sun_path;
  // Device and inode together identify the file itself, whereas the path could later name a
  // different one.
  bound_dev_ = st.st_dev;
  bound_ino_ = st.st_ino;
  return 0;
}

int UnixSocket::listen(int backlog) {
  // A successful bind must come first. A socket from accept or connect_local has a descriptor but
  // no bound path and is refused here as well.
  if (fd_ < 0 || bound_path_.empty()) return not_implemented();
  if (::listen(fd_, backlog == -1 ? INT_MAX : backlog) != 0) return -1;
  listening_ = 1;
  return 0;
}

Socket* UnixSocket::accept(void* address, int* length) {
  if (fd_ < 0) {
    errno = EBADF;
    return nullptr;
  }
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  (void)address;  // the caller's address keeps the listening name
  (void)length;
  // The new object owns the connected descriptor, and the caller owns the object.
  auto* s = new (std::nothrow) UnixSocket(fd);
  if (s == nullptr) {
    ::close(fd);
    errno = ENOMEM;
  }
  return s;
}

int UnixSocket::connect_local(const void* address, int length) {
  if (fd_ >= 0) {
    errno = EADDRINUSE;
    return -1;
  }
  sockaddr_un sa;
  if (path_of(address, length, &sa) < 0 || open_socket() < 0) return -1;
  for (;;) {
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    if (errno != EINTR) break;
  }
  int saved = errno;
  // Brings fd_ back to -1, so the same object can try again; with the descriptor left open, the
  // next call would stop at EADDRINUSE.
  close();
  errno = saved;
  return -1;
}

int UnixSocket::read(void* buffer, int size) {
  int n = recv(buffer, size, 0);
  // ENOENT is the mark of an endpoint without a descriptor and is passed on quietly. Other errors
  // are printed, with errno kept over the output calls.
  if (n < 0 && errno != ENOENT) {
    int saved = errno;
    std::printf("UnixSocket::read error %d\n", saved);
    std::fflush(stdout);
    errno = saved;
  }
  return n;
}

int UnixSocket::recv(void* buffer, int size, int flags) {
  if (fd_ < 0) return no_descriptor();
  return recv_some(fd_, buffer, size, flags);
}

int UnixSocket::write(const void* buffer, int length) {
  if (fd_ < 0) return no_descriptor();
  return write_all(fd_, buffer, length, true);
}

int UnixSocket::shutdown(int) { return 0; }

void UnixSocket::forget_file() {
  if (bound_path_.empty()) return;
  struct stat st;
  // Another server may have replaced the file under the same name. Only when device and inode
  // still match is it the one that bind created, and only then is it removed.
  if (::lstat(bound_path_.c_str(), &st) == 0 && st.st_dev == bound_dev_ &&
      st.st_ino == bound_ino_)
    ::unlink(bound_path_.c_str());
  bound_path_.clear();
}

int UnixSocket::close() {
  if (fd_ < 0) return 0;
  // The file is removed while the socket is still open: the open socket holds on to its inode, so
  // the number cannot meanwhile belong to a new file.
  forget_file();
  int rc = ::close(fd_);
  fd_ = -1;
  listening_ = 0;
  return rc;
}

int UnixSocket::descriptor() { return fd_; }

// ---- FileStream ------------------------------------------------------------------

FileStream* FileStream::open(const char* path, int flags, int permission) {
  int fd;
  // Opening can block, for example on a FIFO, and a signal then interrupts it; that is no reason
  // to fail.
  do {
    fd = ::open(path, flags | O_CLOEXEC, permission);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  auto* f = new (std::nothrow) FileStream(fd);
  if (f == nullptr) {
    ::close(fd);
    errno = ENOMEM;
  }
  return f;
}

// The permission of 0 matters only if flags ask for the file to be created.
FileStream* FileStream::open_read(const char* path, int flags) { return open(path, flags, 0); }

FileStream* FileStream::open_write(const char* path, int permission) {
  // An existing file is emptied but keeps its mode; permission, reduced by the umask, applies to a
  // new file.
  return open(path, O_CREAT | O_TRUNC | O_WRONLY, permission);
}

FileStream::FileStream(int fd) : fd_(fd) {}
FileStream::~FileStream() { close(); }

int FileStream::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

// Returns 0 at the end of the file, and possibly fewer bytes than size before that.
int FileStream::read(void* buffer, int size) {
  if (fd_ < 0) return no_descriptor();
  for (;;) {
    ssize_t n = ::read(fd_, buffer, static_cast<size_t>(size < 0 ? 0 : size));
    if (n >= 0 || errno != EINTR) return static_cast<int>(n);
  }
}

int FileStream::write(const void* buffer, int length) {
  if (fd_ < 0) return no_descriptor();
  return write_all(fd_, buffer, length, false);
}

int FileStream::sync() {
  // Flushes the stdio output streams of the whole process, not just this file; data written
  // through this class goes straight to the descriptor and has no such buffer.
  if (std::fflush(nullptr) != 0) return -1;
  // EINVAL comes from descriptors that cannot be synced, such as pipes, and counts as success. A
  // closed stream skips this step and returns 0.
  if (fd_ >= 0 && ::fsync(fd_) != 0 && errno != EINVAL) return -1;
  return 0;
}

int FileStream::descriptor() { return fd_; }

// ---- SocketStream ------------------------------------------------------------------

SocketStream::SocketStream(Socket* endpoint, int family, int type, int protocol)
    : endpoint_(endpoint), family_(family), type_(type), protocol_(protocol) {}

// The stream owns its endpoint; deleting it closes the descriptor through the endpoint's
// destructor.
SocketStream::~SocketStream() { delete endpoint_; }

// Takes ownership of the new endpoint and closes the old one. The argument must not be the
// endpoint already held, which is deleted first.
void SocketStream::replace_endpoint(Socket* endpoint) {
  delete endpoint_;
  endpoint_ = endpoint;
}

// Expands to several statements ending in a return, so it has to be the whole body of a method
// returning int. accept returns a pointer and therefore spells out the same check.
#define FORWARD(call)            \
  if (endpoint_ == nullptr) {    \
    errno = ENOENT;              \
    return -1;                   \
  }                              \
  return endpoint_->call

int SocketStream::listen(int backlog) { FORWARD(listen(backlog)); }
Socket* SocketStream::accept(void* address, int* length) {
  if (endpoint_ == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  return endpoint_->accept(address, length);
}
int SocketStream::close() { FORWARD(close()); }
int SocketStream::read(void* buffer, int size) { FORWARD(read(buffer, size)); }
int SocketStream::write(const void* buffer, int length) { FORWARD(write(buffer, length)); }
int SocketStream::bind(const void* address, int length) { FORWARD(bind(address, length)); }
int SocketStream::connect_local(const void* address, int length) {
  FORWARD(connect_local(address, length));
}
int SocketStream::connect(const void* address, int length) { FORWARD(connect(address, length)); }
int SocketStream::recv(void* buffer, int size, int flags) { FORWARD(recv(buffer, size, flags)); }
int SocketStream::recvfrom(void* buffer, int size, int flags, void* address, int* length) {
  FORWARD(recvfrom(buffer, size, flags, address, length));
}
int SocketStream::send(const void* buffer, int length, int flags) {
  FORWARD(send(buffer, length, flags));
}
int SocketStream::sendto(const void* buffer, int length, int flags, const void* address,
                         int address_length) {
  FORWARD(sendto(buffer, length, flags, address, address_length));
}
int SocketStream::setsockopt(int level, int option, const void* value, int length) {
  FORWARD(setsockopt(level, option, value, length));
}
int SocketStream::shutdown(int how) { FORWARD(shutdown(how)); }
int SocketStream::sync() { FORWARD(sync()); }
int SocketStream::descriptor() { return endpoint_ ? endpoint_->descriptor() : -1; }

#undef FORWARD

// ---- InetStream ------------------------------------------------------------------

InetStream::InetStream(Socket* endpoint, int type, int protocol)
    : SocketStream(endpoint, AF_INET, type, protocol) {}

InetStream* InetStream::create(int type, int protocol) {
  Socket* endpoint = new_socket(AF_INET, type, protocol);
  if (endpoint == nullptr) return nullptr;
  auto* s = new (std::nothrow) InetStream(endpoint, type, protocol);
  if (s == nullptr) {
    // The stream that would have owned the endpoint does not exist, so it is released here.
    delete endpoint;
    errno = ENOMEM;
  }
  return s;
}

// The general listen, accept and connect calls are switched off at this level; listen_on,
// accept_stream, connect_addr and connect_to take their place and keep address_ up to date.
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
  // A short address is filled up with zeros and a long one is cut, because the endpoint is given
  // the full size of address_ whatever length was.
  std::memset(&address_, 0, sizeof address_);
  std::memcpy(&address_, address,
              static_cast<size_t>(length < static_cast<int>(sizeof address_) ? length
                                                                              : sizeof address_));
  return endpoint_->bind(&address_, sizeof address_);
}

int InetStream::bind_port(int port, const char* service) {
  if (endpoint_ == nullptr) return no_descriptor();
  // A service name found in the services database overrides port; otherwise port stays as passed.
  if (service != nullptr) port = service_port(port, service, type_);
  std::memset(&address_, 0, sizeof address_);
  address_.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free one, which local_port can then report.
  address_.sin_port = htons(static_cast<uint16_t>(port));
  address_.sin_addr.s_addr = htonl(INADDR_ANY);
  return endpoint_->bind(&address_, sizeof address_) == 0 ? 0 : -1;
}

int InetStream::listen_on(int port, const char* service, int backlog) {
  if (bind_port(port, service) != 0) return -1;
  return endpoint_->listen(backlog);
}

InetStream* InetStream::accept_stream() {
  if (endpoint_ == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  // accept overwrites address_ with the peer's address, so afterwards the listener holds the
  // address of its latest client, and the new stream gets a copy of it below.
  int length = sizeof address_;
  Socket* accepted = endpoint_->accept(&address_, &length);
  if (accepted == nullptr) return nullptr;
  auto* s = new (std::nothrow) InetStream(accepted, type_, protocol_);
  if (s == nullptr) {
    delete accepted;
    errno = ENOMEM;
    return nullptr;
  }
  s->family_ = family_;
  s->address_ = address_;
  return s;
}

int InetStream::connect_addr(uint32_t ip, int family, int port) {
  if (endpoint_ == nullptr) return no_descriptor();
  int one = 1;
  // With keepalive the kernel probes an idle connection, so a vanished peer is noticed in time. A
  // failure to set it does not stop the connect.
  endpoint_->setsockopt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  std::memset(&address_, 0, sizeof address_);
  address_.sin_family = static_cast<sa_family_t>(family);
  address_.sin_port = htons(static_cast<uint16_t>(port));
  // ip must already be in network byte order, unlike port, which is converted here.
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
  // A numeric address goes straight to connect_addr without asking the resolver; one that yields
  // no value fails with EINVAL.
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
  // No service is passed, as the port was settled above and connect_addr fills it in.
  int rc = ::getaddrinfo(host, nullptr, &hints, &answer);
  if (rc != 0) {
    // getaddrinfo reports through its own codes and sets errno only for EAI_SYSTEM, so the others
    // are mapped to one errno value.
    if (rc != EAI_SYSTEM) errno = EHOSTUNREACH;
    return -1;
  }
  int result = -1;
  bool first = true;
  // Tries the addresses in the resolver's order until one connects. With two addresses and the
  // first refused, the second gets a new endpoint, and its success makes the result 0.
  for (addrinfo* a = answer; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    if (!first) {
      // A socket whose connect failed is not reliably reusable: take a fresh one.
      Socket* fresh = new_socket(AF_INET, type_, protocol_);
      // The old endpoint is still in place then, and errno tells why no new socket could be made.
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
  // Holds the error of the last failed attempt over freeaddrinfo, which may change errno.
  int saved = errno;
  ::freeaddrinfo(answer);
  // Still first means that the answer held no IPv4 address and nothing was tried, so errno would
  // say nothing useful.
  if (first) saved = EHOSTUNREACH;
  errno = saved;
  return result;
}

// Asks the kernel instead of reading address_, which may hold port 0 or, after a connect or
// accept, the peer's address.
int InetStream::local_port() {
  int fd = descriptor();
  if (fd < 0) return -1;
  sockaddr_in sa{};
  socklen_t n = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) != 0) return -1;
  return ntohs(sa.sin_port);
}

// ---- UnixStream ------------------------------------------------------------------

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
    delete endpoint;
    errno = ENOMEM;
  }
  return s;
}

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
  // A null name leaves the field all zeros, and local_socket_path later rejects the empty name
  // with EINVAL.
  if (name == nullptr) return;
  size_t n = std::strlen(name);
  // A longer name is cut to the field, which then has no terminating NUL; path_of adds one to its
  // own copy.
  std::memcpy(address_.name, name, n < sizeof address_.name ? n : sizeof address_.name);
}

int UnixStream::listen_on(const char* name, int backlog) {
  if (endpoint_ == nullptr) return no_descriptor();
  set_name(name);
  // The full size is passed; the zeros after the name mark its end when path_of reads it.
  if (endpoint_->bind(&address_, sizeof address_) != 0) return -1;
  bound_ = 1;
  return endpoint_->listen(backlog);
}

int UnixStream::connect_to(const char* name) {
  if (endpoint_ == nullptr) return no_descriptor();
  set_name(name);
  size_t n = name ? std::strlen(name) : 0;
  if (n > sizeof address_.name) n = sizeof address_.name;
  // The 2 stands for the family bytes: the name abc gives length 5, from which path_of gets back 3
  // name bytes.
  return endpoint_->connect_local(&address_, static_cast<int>(n + 2));
}

UnixStream* UnixStream::accept_stream() {
  if (endpoint_ == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  // UnixSocket::accept leaves the address untouched, so the new stream's copy below carries the
  // listener's own name.
  int length = sizeof address_;
  Socket* accepted = endpoint_->accept(&address_, &length);
  if (accepted == nullptr) return nullptr;
  auto* s = new (std::nothrow) UnixStream(accepted, type_, protocol_);
  if (s == nullptr) {
    delete accepted;
    errno = ENOMEM;
    return nullptr;
  }
  s->family_ = family_;
  s->address_ = address_;
  return s;
}

// ---- Address utilities -----------------------------------------------------------

int service_port(int port, const char* service, int type) {
  // Without a service name, or when the lookup fails, the given port is the answer, so callers
  // need no error path.
  if (service == nullptr || *service == '\0') return port;
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  // Type 1 is SOCK_STREAM on Linux and selects tcp; other types look up udp. The _r variant writes
  // into the local buffer, so threads do not share a result.
  if (::getservbyname_r(service, type == 1 ? "tcp" : "udp", &entry, buffer, sizeof buffer,
                        &found) != 0 ||
      found == nullptr)
    return port;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

String default_local_name() {
  static const char kName[] = "zilk_corvane";
  const char* tmp = std::getenv("TMP");
  if (tmp == nullptr) return String(kName);
  // TMP may be a list separated by semicolons; the first entry counts, and an empty one falls back
  // to the bare name.
  size_t n = std::strcspn(tmp, ";");
  // The name must fit the 104-byte field of the local address with its NUL.
  if (n == 0 || n + 1 + sizeof kName - 1 > 103) return String(kName);
  // The fixed name has 12 characters, so a directory of up to 90 fits: 90 + 1 + 12 = 103, plus the
  // NUL makes 104. The backslash added next becomes a slash in local_socket_path.
  String name(tmp, n);
  name += '\\';
  name += kName;
  return name;
}

int local_socket_path(const char* name, char* path, int size) {
  if (name == nullptr || *name == '\0' || path == nullptr || size <= 0) {
    errno = EINVAL;
    return -1;
  }
  static const char kDir[] = "/tmp/";
  size_t n = std::strlen(name);
  // Either kind of slash at the start marks a full path; other names are placed in the fixed
  // directory.
  bool absolute = name[0] == '/' || name[0] == '\\';
  // For the name abc this is 3 + 5 = 8, and 9 bytes with the NUL.
  size_t total = n + (absolute ? 0 : sizeof kDir - 1);
  // Checked against the socket address as well, so a larger buffer does not let through a path
  // that bind could not take. Nothing is written to path before this point.
  if (total + 1 > static_cast<size_t>(size) || total + 1 > sizeof(sockaddr_un::sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char* p = path;
  if (!absolute) p = ::stpcpy(p, kDir);
  for (size_t i = 0; i < n; ++i) *p++ = name[i] == '\\' ? '/' : name[i];
  *p = '\0';
  return 0;
}
