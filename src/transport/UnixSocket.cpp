#include "transport/UnixSocket.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane {

using endpoint_io::no_descriptor;
using endpoint_io::not_implemented;

namespace {

// The directory part of a socket path ("." for a bare name).
String directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return String(".");
  if (slash == path) return String("/");
  return String(path, static_cast<size_t>(slash - path));
}

// True when every user may write to the path's directory and it has no sticky bit:
// anyone could then remove the socket and put their own in its place.
bool unsafe_directory(const char* path, mode_t* mode = nullptr) {
  struct stat st;
  if (::stat(directory_of(path).c_str(), &st) != 0) return false;  // bind will say
  if (mode != nullptr) *mode = st.st_mode;
  return (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// The socket path of a local address, or -1 (errno) when it has none.
int path_of(const void* address, int length, sockaddr_un* out) {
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
  int n = length - 2;
  if (n > static_cast<int>(sizeof local->name)) n = sizeof local->name;
  std::memcpy(name, local->name, static_cast<size_t>(n));
  name[n] = '\0';
  std::memset(out, 0, sizeof *out);
  out->sun_family = AF_UNIX;
  return local_socket_path(name, out->sun_path, sizeof out->sun_path);
}

}  // namespace

UnixSocket::UnixSocket() = default;
UnixSocket::UnixSocket(int fd) : fd_(fd) {}
UnixSocket::~UnixSocket() { close(); }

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
  if (path_of(address, length, &sa) < 0) return -1;
  if (unsafe_directory(sa.sun_path)) {
    errno = EPERM;
    return -1;
  }
  if (open_socket() < 0) return -1;
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    if (errno != EADDRINUSE || attempt > 0) {
      int saved = errno;
      close();
      errno = saved;
      return -1;
    }
    // The name exists. Another user's socket or any other file is never touched.
    // When a server answers on it (or its backlog is full), it is in use; when it is
    // our socket and nobody answers on it (a daemon that died), it is stale: remove
    // it. The probe does not block on a full backlog.
    struct stat st;
    int refusal = 0;
    if (::lstat(sa.sun_path, &st) == 0) {
      if (!S_ISSOCK(st.st_mode))
        refusal = ENOTSOCK;
      else if (st.st_uid != ::geteuid())
        refusal = EPERM;
    }
    if (refusal != 0) {
      close();
      errno = refusal;
      return -1;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool answered =
        probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    int probe_errno = errno;
    if (probe >= 0) ::close(probe);
    bool stale = !answered && probe_errno == ECONNREFUSED && ::lstat(sa.sun_path, &st) == 0 &&
                 S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
    if (!stale || ::unlink(sa.sun_path) != 0) {
      close();
      errno = EADDRINUSE;
      return -1;
    }
  }
  // Group and mode before anyone can connect (listen comes later).
  struct stat st;
  if ((group_ >= 0 &&
       ::lchown(sa.sun_path, static_cast<uid_t>(-1), static_cast<gid_t>(group_)) != 0) ||
      ::chmod(sa.sun_path, static_cast<mode_t>(mode_ & 07777)) != 0 ||
      ::lstat(sa.sun_path, &st) != 0) {
    int saved = errno;
    ::unlink(sa.sun_path);
    close();
    errno = saved;
    return -1;
  }
  bound_path_ = sa.sun_path;
  bound_dev_ = st.st_dev;
  bound_ino_ = st.st_ino;
  return 0;
}

int UnixSocket::listen(int backlog) {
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
  close();
  errno = saved;
  return -1;
}

int UnixSocket::read(void* buffer, int size) {
  int n = recv(buffer, size, 0);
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
  return endpoint_io::recv_some(fd_, buffer, size, flags);
}

int UnixSocket::write(const void* buffer, int length) {
  if (fd_ < 0) return no_descriptor();
  return endpoint_io::write_all(fd_, buffer, length, true);
}

int UnixSocket::shutdown(int) { return 0; }

void UnixSocket::forget_file() {
  if (bound_path_.empty()) return;
  struct stat st;
  if (::lstat(bound_path_.c_str(), &st) == 0 && st.st_dev == bound_dev_ && st.st_ino == bound_ino_)
    ::unlink(bound_path_.c_str());
  bound_path_.clear();
}

int UnixSocket::close() {
  if (fd_ < 0) return 0;
  forget_file();
  int rc = ::close(fd_);
  fd_ = -1;
  listening_ = 0;
  return rc;
}

int UnixSocket::descriptor() { return fd_; }

// ---- Local endpoint names --------------------------------------------------------

String default_local_name() {
  static const char kName[] = "zilk_corvane";
  const char* tmp = std::getenv("TMP");
  if (tmp == nullptr) return String(kName);
  size_t n = std::strcspn(tmp, ";");
  // The name must fit the 104-byte field of the local address with its NUL.
  if (n == 0 || n + 1 + sizeof kName - 1 > 103) return String(kName);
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
  bool absolute = name[0] == '/' || name[0] == '\\';
  size_t total = n + (absolute ? 0 : sizeof kDir - 1);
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

String local_name_refusal(const char* name, int err) {
  char path[sizeof(sockaddr_un::sun_path)];
  if ((err != EPERM && err != ENOTSOCK) || local_socket_path(name, path, sizeof path) != 0)
    return String();
  mode_t mode = 0;
  if (err == EPERM && unsafe_directory(path, &mode))
    return String::format(
        "is in a directory that every user may write to (mode %04o, no sticky bit)",
        static_cast<unsigned>(mode & 07777));
  struct stat st;
  if (::lstat(path, &st) != 0) return String();
  if (!S_ISSOCK(st.st_mode)) return String("is not a socket");
  if (st.st_uid != ::geteuid())
    return String::format("belongs to another user (uid %u)", static_cast<unsigned>(st.st_uid));
  return String();
}

}  // namespace corvane
